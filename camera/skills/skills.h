// The device's capability document (skills): what each camera module announces, uploaded once.
#pragma once

#include <cstdint>

extern "C" {

typedef enum {
  E_IPC_SKILL_CLOUD_STORAGE = 0,
  E_IPC_SKILL_WEBRTC = 1,
  E_IPC_SKILL_LOWPOWER = 2,
  E_IPC_SKILL_AIDETECT = 3,
  E_IPC_SKILL_LOCALSTG = 4,
  E_IPC_SKILL_CLOUDGW = 5,
  E_IPC_SKILL_RAW = 6,  // further JSON members as text, at most 512 characters
  E_IPC_SKILL_DOORBELL_STORAGE = 7,
  E_IPC_SKILL_P2P = 8,
  E_IPC_SKILL_PX = 9,
  E_IPC_SKILL_MAX = 10,
} IPC_SKILL_E;

// Records a skill: value points to a u32 (0 withdraws it), for E_IPC_SKILL_RAW to a text. 0; an
// unknown id is only logged (0); -2 for no value or a raw text over 512 characters.
int vexo_ipc_skill_enable(IPC_SKILL_E skill, const void* value);

// Builds the document and uploads it to the cloud; abandoned (logged) when it does not fit.
void vexo_ipc_upload_skills(void);

// Appends len bytes of text to buf (1024 bytes) at *used; -2 when the result would reach 1024.
int __fill_skills(const char* text, uint32_t len, char* buf, uint32_t* used);

}  // extern "C"
