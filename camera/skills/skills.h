// The device's capability document (skills), built and uploaded to the cloud.
#pragma once

extern "C" {

// Builds {"sdk_version":..., the enabled skills, "video_num":n} and uploads it; no result.
void vexo_ipc_upload_skills(void);

// Records one capability (id 0..9; value points to a u32, to a text for id 6); 0.
int vexo_ipc_skill_enable(int id, void* value);

}  // extern "C"
