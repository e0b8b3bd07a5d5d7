// The WebRTC bridge: live media from the ring buffer into WebRTC sessions, talk-back out of them,
// control over moto MQTT.
#pragma once
#include <cstdint>

#include "p2p/transfer/transfer.h"

typedef struct cJSON cJSON;

extern "C" {

enum { WEBRTC_MAX_SESSIONS = 4, WEBRTC_CLOSE_REASON = 200, WEBRTC_CLIENT = 10, WEBRTC_KIND = 2 };

// Callbacks of the transfer module: the start check refuses a session with a non-zero answer.
typedef int (*WEBRTC_HOOK_CB)(void* user, int a, int b);
typedef struct WEBRTC_INIT_S {
  void* user;
  WEBRTC_HOOK_CB start_check;
  WEBRTC_HOOK_CB session_end;
} WEBRTC_INIT_S;

// A control command of the moto path, packed as on the wire of the SDK.
typedef struct __attribute__((packed)) WEBRTC_CTRL_S {
  char tid[33];
  char sub_dev_id[26];
  char sessionId[64];
  char type[64];
  uint8_t value;
} WEBRTC_CTRL_S;
static_assert(sizeof(WEBRTC_CTRL_S) == 188, "control record is 188 bytes");

int vexo_ipc_webrtc_init(const WEBRTC_INIT_S* init);
int vexo_ipc_webrtc_audio_init(TRANSFER_RECV_AUDIO_CB audio_cb, TRANSFER_EVENT_CB event_cb,
                               const IPC_AV_INFO_S* av);
int vexo_ipc_webrtc_create_session(int handle, const char* session_id);
void* vexo_ipc_webrtc_session_proc(void* slot);
void vexo_ipc_webrtc_parse(cJSON* root);
int vexo_ipc_webrtc_stop(void);
int vexo_ipc_webrtc_set_private_mode(int on);
int vexo_ipc_webrtc_alive_cnt(int* count);

// 0 when sig (len bytes) is Base64(HMAC-SHA256(key, msg)), else -1.
int vexo_p2p_rtc_auth_check(const char* key, const char* msg, const char* sig, int len);
int vexo_ipc_hmac_sha256(const char* msg, const char* key, uint8_t out[32]);

}  // extern "C"

// Bridge internals shared by its files.
int webRtc_set_audio(const WEBRTC_CTRL_S* ctrl);
int webRtc_set_callback(const WEBRTC_CTRL_S* ctrl);
int __webRtc_sessionId_2_channel(const char* session_id);
