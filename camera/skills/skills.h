// The device's capability document (skills): what each camera module announces, uploaded once.
#pragma once

#include <cstdint>

extern "C" {

typedef enum {
  E_SKILL_CLOUD_STORAGE = 0,
  E_SKILL_WEBRTC = 1,
  E_SKILL_LOWPOWER = 2,
  E_SKILL_AI_DETECT = 3,
  E_SKILL_LOCAL_STORAGE = 4,
  E_SKILL_CLOUD_GW = 5,
  E_SKILL_CLOUD_GW_RAW = 6,  // raw text of further members, at most 512 characters
  E_SKILL_DOORBELL_STORAGE = 7,
  E_SKILL_P2P = 8,
  E_SKILL_PX = 9,
  E_SKILL_MAX = 10,
} IPC_SKILL_E;

// Records a module's capability: a u32 value at value (0 removes it), for skill 6 a text. 0; an
// unknown id is only logged (0); -2 for no value or a raw text over 512 characters.
int vexo_ipc_skill_enable(IPC_SKILL_E skill, void* value);

// Builds the document and uploads it to the cloud; abandoned (logged) when it does not fit.
void vexo_ipc_upload_skills(void);

// Appends len bytes of text to buf (1024 bytes) at *used; -2 when the result would reach 1024.
int __fill_skills(const char* text, uint32_t len, char* buf, uint32_t* used);

}  // extern "C"
