// The device's capability document (skills), built and uploaded to the cloud.
#pragma once

extern "C" {

// Builds {"sdk_version":..., the enabled skills, "video_num":n} and uploads it; no result.
void vexo_ipc_upload_skills(void);

}  // extern "C"
