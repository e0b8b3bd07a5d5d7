// Hands the cloud connection the camera services' functions for the calls it makes up into them.
#pragma once

extern "C" {

// Registers the table of cloud/hooks/camera_hooks.h; the application's start-up calls it before
// the camera SDK starts. 0.
int camera_reg_cloud_hooks(void);

}  // extern "C"
