// The application's side of the cloud SDK: the cloud main thread, the SDK start-up record, the
// media description, the ring-buffer channels and the services started once MQTT is up.
#pragma once
#include <atomic>
#include <cstdint>

#include "app/cloud/media_glue.h"
#include "camera/av_info/media_desc.h"
#include "p2p/transfer/transfer.h"

// The application's own cloud settings (one static record, filled by VEXO_APP_Init_SDK).
typedef struct {
  char storage_dir[65];   // where the SDK keeps its key-value store
  char upgrade_path[65];  // image written by the upgrade callback
  char sd_dir[65];        // SD-card directory
  char product_key[17];
  char uuid[26];
  char auth_key[59];
  char fw_version[23];
  int32_t max_p2p_users;
} CLOUD_INFO_S;
static_assert(sizeof(CLOUD_INFO_S) == 324, "the cloud settings record is 324 bytes");

extern CLOUD_INFO_S gCloudInfo;
extern IPC_AV_INFO_S gMediaInfo;
// Transfer glue: live clarity, set and read by the session events.
extern std::atomic<int32_t> gLiveClarity;
// Resource folder of the demo feeders ("." once the cloud main thread runs).
extern char gDemoDir[5];
// "/dev/mmcblk0p1" once stream storage is started (shared with the SD-card part).
extern char gStreamStorageDev[16];

// 0, or -1 when no thread can be had.
int StartCloudMainThread(void);
int VEXO_APP_Init_SDK(int mode, const char* token);
void VEXO_APP_net_status_cb(uint8_t status);
void WriteFwConf(void);

// Identity from "device.conf", else "device.bin", else the built-in defaults (each logged).
void LoadCloudIdentity(char uuid[26], char auth_key[59]);

void VEXO_APP_Set_Media_Info(void);
int VEXO_APP_Init_Ring_Buffer(void);
int VEXO_APP_Get_Pre_Frame(int channel, int slot, uint32_t frames_back, PUT_FRAME_S* out);
int VEXO_APP_Get_Frame(int channel, int slot, int wait, PUT_FRAME_S* out);

int VEXO_APP_Init_Stream_Storage(const char* dir);
int VEXO_APP_Init_P2P(uint32_t max_users);
void VEXO_APP_talk_audio_cb(TRANSFER_AUDIO_FRAME_S* frame, int client);
int VEXO_APP_Init_Cloud_Storage(void);
int VEXO_APP_Init_Video_Msg(void);

// Router and token handed over by provisioning (on this host: the board's control socket).
// 0, -2 for a missing or malformed token or an SSID (password) over 32 (64) characters, -3 while
// the cloud side is still starting, or the cloud layer's error.
int CloudUserConfig(const char* ssid, const char* password, const char* token);
// 0 unregistered, 1 registered, 2 activated.
int CloudActiveStat(void);
