// The device's capability document (skills), built and uploaded to the cloud.
#pragma once

extern "C" {

typedef enum {
  E_SKILL_CLOUD_STORAGE = 0,
  E_SKILL_WEBRTC = 1,
  E_SKILL_LOWPOWER = 2,
  E_SKILL_AI_DETECT = 3,
  E_SKILL_LOCAL_STORAGE = 4,
  E_SKILL_CLOUD_GW = 5,
  E_SKILL_CLOUD_GW_RAW = 6,  // raw text of further members
  E_SKILL_DOORBELL_STORAGE = 7,
  E_SKILL_P2P = 8,
  E_SKILL_PX = 9,
} IPC_SKILL_E;

// Records a module's capability: a u32 value at value (0 removes it), for skill 6 a text. 0.
int vexo_ipc_skill_enable(IPC_SKILL_E skill, void* value);
// Builds {"sdk_version":..., the enabled skills, "video_num":n} and uploads it; no result.
void vexo_ipc_upload_skills(void);

}  // extern "C"
