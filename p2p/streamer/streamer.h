// The cloud-gateway streamer: on the cloud's order it pushes live media, encrypted and signed,
// to a cloud media gateway over TCP and takes its commands and talk-back audio.
#pragma once

#include <cstdint>

#include "camera/av_info/media_desc.h"
#include "p2p/transfer/transfer.h"

typedef struct cJSON cJSON;

extern "C" {

typedef struct TStreamer {
  uint32_t inited;
  int (*SetMediaSetting)(const IPC_AV_INFO_S* av);
  int (*FillCloudGwSkills)(void);
  int (*SetServerAddr)(const char* host, uint32_t port);
  int (*StartStreaming)(void);
  int (*StopStreaming)(void);
  int (*PauseStreaming)(void);
  int (*ResumeStreaming)(void);
  void (*RegisterCallBack)(TRANSFER_EVENT_CB event_cb, TRANSFER_RECV_AUDIO_CB audio_cb);
  int (*SendMqttMessage)(cJSON* json);
} TStreamer;

// The one instance, made on the first call (thread "streamer" started); NULL when its buffers
// cannot be allocated.
TStreamer* GetTStreamerInstance(void);
// 0; out = 1 while a session is open or being opened.
int GetStreamingState(uint32_t* out);
// The moto module "wg": a start or stop order. 0 accepted or ignored; -2 malformed.
int ProcessMqttMessage(cJSON* msg);

typedef struct TPackager {
  uint32_t inited;
  void* a;
  void* b;
  int (*Pack)(void);
} TPackager;
TPackager* GetPackagerInstance(void* a, void* b);

// The instance's operations and the packager's, exported under their own names; the thread body
// of "streamer".
int SetMediaSetting(const IPC_AV_INFO_S* av);
int FillCloudGwSkills(void);
int StartStreaming(void);
int StopStreaming(void);
int PauseStreaming(void);
int ResumeStreaming(void);
void RegisterCallBack(TRANSFER_EVENT_CB event_cb, TRANSFER_RECV_AUDIO_CB audio_cb);
void ThreadStreaming(void);
int Pack(void);

}  // extern "C"

namespace gw::p2p {

// Where frames go for the host text "local" (a file instead of a server). Unset (the default)
// refuses "local": a cloud message then cannot make the device write a file.
void streamer_set_local_dump(const char* path);
// Test seams: the longest wait for the socket in one pass, and stopping the thread and
// forgetting the instance so the next GetTStreamerInstance starts afresh.
void streamer_set_poll_ms(uint32_t ms);
void streamer_reset_for_restart(void);

}  // namespace gw::p2p
