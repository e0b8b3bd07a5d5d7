/*
 * Brings up the cloud side of the application and keeps the settings and callbacks it runs on. A
 * detached thread fills the settings and media records, creates the ring buffers, starts the SDK,
 * and then waits until the network status callback reports MQTT online. After that it starts
 * stream storage, peer-to-peer, cloud storage and video messages, which read the records filled
 * earlier. Frame readers and provisioning are entered from other code; provisioning is refused
 * until the SDK has started.
 */
#include "app/cloud/cloud_main.h"

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/doorbell/doorbell_msg.h"
#include "app/dp/data_points.h"
#include "app/p2p/p2p_events.h"
#include "app/system/system_control.h"
#include "camera/cloud_storage/cloud_storage.h"
#include "camera/encryptor/aes_cbc.h"
#include "camera/facade/ipc_sdk.h"
#include "camera/facade/ipc_service.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/skills/skills.h"
#include "camera/video_msg/video_msg.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/sdk/iot_log_attr.h"
#include "core/config/config_parse.h"
#include "core/config/device_cipher.h"
#include "core/config/device_files.h"
#include "core/device_state.h"
#include "core/settings/app_settings.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

// Cleared and refilled by VEXO_APP_Init_SDK; the cloud main thread reads the card directory and
// the user limit from it afterwards.
CLOUD_INFO_S gCloudInfo;
// Indexed by channel number: 0 and 1 are video, 9 is audio. It must be filled before the ring
// buffers are created, since a channel that is not enabled here gets none.
IPC_AV_INFO_S gMediaInfo;
std::atomic<int32_t> gLiveClarity{0};
char gStreamStorageDev[16];
char gDemoDir[5];

namespace {

constexpr const char* kStorageDir = "/DeviceInfo/vexo/";
constexpr const char* kUpgradePath = "/dev/KP318ZT_APP.bin";
constexpr const char* kSdDir = "/mnt/sdcard/";
// Its 16 characters and the terminator exactly fill product_key in the settings record; a longer
// key would be cut.
constexpr const char* kProductKey = "kq7rvmzd2xwpa4tc";
constexpr const char* kDefaultUuid = "vexo5a21c7d9e04b3f68";
constexpr const char* kDefaultAuthKey = "Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N";
constexpr int kMaxP2pUsers = 6;

// Set only after every enabled channel has its buffer, so a failed attempt can be repeated.
std::atomic<int32_t> g_ring_created{0};
std::atomic<int32_t> g_p2p_started{0};
// Set once the SDK has started: provisioning before that would race the cloud side's own start.
std::atomic<int32_t> g_sdk_started{0};

// Texts cut to the record's fixed, NUL-terminated widths.
void copy_text(char* dst, size_t cap, const char* src) {
  // A null source gives an empty text, and the capacity passed is the whole array, terminator
  // included.
  CopyUtf8Cut(dst, static_cast<int>(cap), src ? src : "");
}

// The cloud's secrets never reach the console: say whether a value is there and how long it is.
void log_secret(const char* name, const char* value) {
  std::printf("%s is set (%zu characters)\n", name, std::strlen(value));
}

// Fills the transfer layer's rev_cb slot, where this application has nothing to do.
void empty_rev_cb(void) {}

// The device starts an unprovisioned gateway with its access point; developers can start it with
// sniffer provisioning instead ("0", the automatic mode) to try smart provisioning.
WIFI_INIT_MODE_E start_mode(void) {
  const char* v = std::getenv("GW_WIFI_INIT_MODE");
  // Only the exact text "0" selects the automatic mode; an unset variable is null and must be
  // ruled out before strcmp.
  return v && std::strcmp(v, "0") == 0 ? WIFI_INIT_AUTO : WIFI_INIT_AP;
}

// This hook and the uninit hook have no work of their own and just report success to cloud
// storage.
int storage_init_hook(void) {
  return 0;
}
int storage_encrypt_hook(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                         const uint8_t* key, const uint8_t* iv) {
  // AES-128 in CBC mode needs a key and an IV of 16 bytes each. The output pointers are handed
  // straight on, so the caller provides the room.
  return OpensslAES_CBC128_encrypt(in, len, out, out_len, key, iv);
}
int storage_uninit_hook(void) {
  return 0;
}

// The SDK's reset slot returns a word; the system's reset never comes back.
int reset_cb(int type) {
  IPC_APP_Reset_System(type);
  return 0;
}

// The getters' results are dropped: they are called for what they do inside. Sensitivity is the
// exception, its value being read and then set again.
void load_media_settings(void) {
  IPC_APP_get_alarm_onoff();
  IPC_APP_get_sd_record_onoff();
  IPC_APP_get_human_filter();
  IPC_APP_get_alarm_zone_onoff();
  IPC_APP_get_alarm_zone_draw();
  IPC_APP_get_night_mode();
  IPC_APP_get_watermark_onoff();
  IPC_APP_set_alarm_sensitivity(IPC_APP_get_alarm_sensitivity());
}

// The order matters: the SDK start fills the records that the later services take their settings
// from, and those services wait for MQTT. This function never returns.
void CloudMainThread(void) {
  WriteFwConf();
  copy_text(gDemoDir, sizeof gDemoDir, ".");
  char token[30] = {0};
  VEXO_APP_Init_SDK(1, token);
  load_media_settings();
  while (gMqttOnline.load() != 1) sleep(1);
  // Reached once MQTT has come up for the first time, checked once a second. A later loss of the
  // connection does not bring the thread back to the wait.
  LoadChannelConf();
  VEXO_APP_Init_Stream_Storage(gCloudInfo.sd_dir);
  VEXO_APP_Init_P2P(static_cast<uint32_t>(gCloudInfo.max_p2p_users));
  ReportInitialDpStatus();
  VEXO_APP_Init_Cloud_Storage();
  VEXO_APP_Init_Video_Msg();
  IPC_APP_Sync_Utc_Time();
  vexo_ipc_upload_skills();
  // Without its thread no motion alarm goes up; the rest of the cloud side works on.
  plat::thread_start_detached("thread_md_proc", thread_md_proc, nullptr);
  // The start-up work is done; the thread just stays alive.
  for (;;) sleep(10);
}

}  // namespace

int StartCloudMainThread(void) {
  return plat::thread_start_detached("cloud main", CloudMainThread);
}

void WriteFwConf(void) {
  WriteFwVersion();
}

// The two arrays must have exactly the sizes shown, since the copies are bounded by 26 and 59. If
// the configuration file can be opened, the binary file is not consulted, even when a value is
// missing: each missing value is replaced by its own default.
void LoadCloudIdentity(char uuid[26], char auth_key[59]) {
  char value[128];
  if (FILE* f = std::fopen(plat::device_path(DEVICE_CONF_PATH).c_str(), "r")) {
    // The open is only a test that the file is there; GetConfigValue is given the path and does
    // its own reading.
    std::fclose(f);
    if (GetConfigValue(DEVICE_CONF_PATH, "Vexo", "UUID", value, sizeof value) != -1)
      copy_text(uuid, 26, value);
    else
      copy_text(uuid, 26, kDefaultUuid);
    if (GetConfigValue(DEVICE_CONF_PATH, "Vexo", "AUTHKEY", value, sizeof value) != -1)
      copy_text(auth_key, 59, value);
    else
      copy_text(auth_key, 59, kDefaultAuthKey);
  } else if (ReadDeviceBin(uuid, 26, auth_key, 59) != 0) {
    // No credentials file, or one that is short or does not decrypt.
    copy_text(uuid, 26, kDefaultUuid);
    // Both values are written, so nothing a failed read may have left in either array survives.
    copy_text(auth_key, 59, kDefaultAuthKey);
  }
  std::printf("UUID is %s\n", uuid);
  log_secret("AUTHKEY", auth_key);
}

int VEXO_APP_Init_SDK(int mode, const char* token) {
  (void)mode;
  std::printf("Dbg:SDK Version:%s\r\n\r\n", vexo_ipc_get_sdk_version_string());
  // Clears the record first, so that repeated calls start from the same state and unused bytes are
  // zero.
  std::memset(&gCloudInfo, 0, sizeof gCloudInfo);
  copy_text(gCloudInfo.storage_dir, sizeof gCloudInfo.storage_dir, kStorageDir);
  copy_text(gCloudInfo.upgrade_path, sizeof gCloudInfo.upgrade_path, kUpgradePath);
  copy_text(gCloudInfo.sd_dir, sizeof gCloudInfo.sd_dir, kSdDir);
  copy_text(gCloudInfo.product_key, sizeof gCloudInfo.product_key, kProductKey);
  LoadCloudIdentity(gCloudInfo.uuid, gCloudInfo.auth_key);
  copy_text(gCloudInfo.fw_version, sizeof gCloudInfo.fw_version, FW_VERSION);
  gCloudInfo.max_p2p_users = kMaxP2pUsers;

  // Has to come before the ring buffers, which take their channels and rates from it, and both
  // before the SDK starts and its callbacks can arrive.
  VEXO_APP_Set_Media_Info();
  VEXO_APP_Init_Ring_Buffer();
  SetLedByEvent(0);

  IPC_SDK_INIT_PARAM_S p;
  // Slots not assigned below stay zero or null.
  std::memset(&p, 0, sizeof p);
  copy_text(p.storage_path, sizeof p.storage_path, gCloudInfo.storage_dir);
  copy_text(p.product_key, sizeof p.product_key, gCloudInfo.product_key);
  copy_text(p.uuid, sizeof p.uuid, gCloudInfo.uuid);
  copy_text(p.auth_key, sizeof p.auth_key, gCloudInfo.auth_key);
  copy_text(p.firmware_version, sizeof p.firmware_version, gCloudInfo.fw_version);
  copy_text(p.app_name, sizeof p.app_name, "vexo_ipc");
  p.dev_obj_dp_cb = dp_cmd_dispatch;
  // No handler is registered for raw data points; object data points and queries go to the two
  // dispatchers.
  p.dev_raw_dp_cb = nullptr;
  p.dev_dp_query_cb = dp_query_dispatch;
  p.status_cb = VEXO_APP_net_status_cb;
  p.gw_ug_cb = IPC_APP_Upgrade_Info;
  p.gw_reset_cb = reset_cb;
  p.gw_restart_req_cb = IPC_APP_Restart_Request;
  vexo_ipc_init_sdk(&p);
  vexo_ipc_start_sdk(start_mode(), token);
  // From here CloudUserConfig stops answering -3. It is set after the start call has returned, so
  // provisioning cannot overtake it.
  g_sdk_started = 1;
  vexo_ipc_set_log_level(0, "./vexolog");
  return 0;
}

// Called by the SDK with its status number. Only 7 and 12 are acted on; other values are just
// logged.
void VEXO_APP_net_status_cb(uint8_t status) {
  std::printf("Dbg:Net status change to:%d\r\n", status);
  if (status == 7) {
    SetLedByEvent(4);
    std::printf("Dbg:mqtt is online\r\n\r");
    // Releases the wait in CloudMainThread. Status 12 leaves it set, so it says that MQTT has been
    // up, not that it is up now.
    gMqttOnline = 1;
  } else if (status == 12) {
    std::printf("Dbg:\r\n----mqtt is offline\r\n\r");
  }
}

void VEXO_APP_Set_Media_Info(void) {
  std::memset(&gMediaInfo, 0, sizeof gMediaInfo);
  const uint32_t rates[2] = {1024, 512}, widths[2] = {1280, 640}, heights[2] = {720, 360};
  for (int ch = 0; ch < 2; ++ch) {
    gMediaInfo.channel_enable[ch] = 1;
    gMediaInfo.video_codec[ch] = 2;
    gMediaInfo.video_fps[ch] = 25;
    gMediaInfo.video_gop[ch] = 25;
    gMediaInfo.video_bitrate[ch] = rates[ch];
    gMediaInfo.video_width[ch] = widths[ch];
    gMediaInfo.video_height[ch] = heights[ch];
    gMediaInfo.video_freq[ch] = 90000;
  }
  gMediaInfo.channel_enable[9] = 1;
  gMediaInfo.audio_codec[9] = 101;
  // 25 frames a second of 8000 Hz, 16-bit audio make 320 samples, or 640 bytes, per frame.
  gMediaInfo.audio_fps[9] = 25;
  gMediaInfo.audio_sample[9] = 8000;
  gMediaInfo.audio_databits[9] = 16;
  gMediaInfo.audio_channel[9] = 0;
}

// Creates one buffer for each enabled channel and does so once; a repeated call returns 0 without
// touching them. The first failure ends it with -3.
int VEXO_APP_Init_Ring_Buffer(void) {
  if (g_ring_created.load() == 1) {
    std::printf("Dbg:The Ring Buffer Is Already Inited\r\n");
    return 0;
  }
  for (int ch = 0; ch < IPC_AV_CHANNEL_NUM; ++ch) {
    std::printf("Dbg:init ring buffer Channel:%d Enable:%u\r\n", ch, gMediaInfo.channel_enable[ch]);
    if (gMediaInfo.channel_enable[ch] != 1) continue;
    int r;
    if (ch == 9) {
      std::printf("Dbg:audio_sample %u, audio_databits %u, audio_fps %u\r\n",
                  gMediaInfo.audio_sample[9], gMediaInfo.audio_databits[9],
                  gMediaInfo.audio_fps[9]);
      // The audio rate is worked out from the format: 8000 * 16 / 1024 = 125, the counterpart of
      // the 1024 and 512 given for video.
      r = vexo_ipc_ring_buffer_init(
          9, gMediaInfo.audio_sample[9] * gMediaInfo.audio_databits[9] / 1024,
          gMediaInfo.audio_fps[9], 0, nullptr);
    } else {
      // Only the two video channels carry bit rates; any other enabled channel has none.
      const uint32_t rate = ch < IPC_AV_VIDEO_CHANNEL_NUM ? gMediaInfo.video_bitrate[ch] : 0;
      const uint32_t fps = ch < IPC_AV_VIDEO_CHANNEL_NUM ? gMediaInfo.video_fps[ch] : 0;
      std::printf("Dbg:video_bitrate %u, video_fps %u\r\n", rate, fps);
      r = vexo_ipc_ring_buffer_init(ch, rate, fps, 0, nullptr);
    }
    if (r != 0) {
      std::printf("Err:init ring buffer fails. %d %d\r\n", ch, r);
      return -3;
    }
    std::printf("Dbg:init ring buffer success. channel:%d\r\n", ch);
  }
  g_ring_created = 1;
  return 0;
}

namespace {
// Copies the description of a frame, not its bytes: out->data points to the same memory as the
// node, so the reader depends on the ring buffer keeping it.
void copy_node(const RING_BUFFER_NODE_S* node, PUT_FRAME_S* out) {
  out->type = static_cast<uint32_t>(node->type.load());
  out->data = node->data.load();
  out->size = node->size.load();
  out->pts = node->pts.load();
  out->ts = node->timestamp.load();
}
}  // namespace

// Fetches the frame lying frames_back behind for this reader. Every channel other than 0 and 1 is
// treated as audio here. Returns -2 for a null target and -1 when there is no such frame.
int VEXO_APP_Get_Pre_Frame(int channel, int slot, uint32_t frames_back, PUT_FRAME_S* out) {
  if (!out) {
    std::printf("Err:input is null\r\n");
    return -2;
  }
  RING_BUFFER_NODE_S* node =
      (channel == 0 || channel == 1)
          ? vexo_ipc_ring_buffer_get_pre_video_frame(channel, slot, frames_back)
          : vexo_ipc_ring_buffer_get_pre_audio_frame(channel, slot, frames_back);
  if (!node) {
    std::printf("Err:Fail to re-locate for user %d backward %u frames, channel %d\r\n", slot,
                frames_back, channel);
    return -1;
  }
  copy_node(node, out);
  return 0;
}

// Takes the next frame for a reader. With wait 0 it tries once; otherwise it blocks until a frame
// arrives, with no time limit. The result -2003 stands both for an unknown channel and for no
// frame yet.
int VEXO_APP_Get_Frame(int channel, int slot, int wait, PUT_FRAME_S* out) {
  if (!out) {
    std::printf("Err:input is null\r\n");
    return -2;
  }
  for (;;) {
    RING_BUFFER_NODE_S* node = nullptr;
    if (channel == 0 || channel == 1)
      node = vexo_ipc_ring_buffer_get_video_frame(channel, slot, 0);
    else if (channel == 9)
      node = vexo_ipc_ring_buffer_get_audio_frame(channel, slot, 0);
    else
      return -2003;
    if (node) {
      copy_node(node, out);
      return 0;
    }
    if (wait == 0) return -2003;
    // Ten milliseconds between tries: at 25 frames a second a new frame is due every 40 ms, so
    // about four tries cover the gap.
    usleep(10 * 1000);
  }
}

int VEXO_APP_Init_Stream_Storage(const char* dir) {
  (void)dir;
  // Only the partition's device name is recorded, and the directory argument has no effect. The 14
  // characters and the terminator fit the 16-byte array.
  copy_text(gStreamStorageDev, sizeof gStreamStorageDev, "/dev/mmcblk0p1");
  return 0;
}

int VEXO_APP_Init_P2P(uint32_t max_users) {
  // The exchange tests and sets in one step, so of two callers at the same moment just one goes
  // on. A later call returns 0 and its max_users is ignored.
  if (g_p2p_started.exchange(1) == 1) {
    std::printf("Dbg:P2P Is Already Inited\r\n");
    return 0;
  }
  std::printf("Dbg:Init P2P With Max Users:%u\r\n", max_users);
  P2P_TRANSFER_INIT_S p;
  std::memset(&p, 0, sizeof p);
  p.rev_cb = empty_rev_cb;
  p.on_recv_audio_cb = VEXO_APP_talk_audio_cb;
  // Describes the sound clients send for the speaker, which is separate from the channel 9
  // description in av_info.
  p.speaker_codec = 105;
  p.speaker_sample = 8000;
  p.speaker_databits = 16;
  p.speaker_channel = 0;
  p.on_event_cb = __VEXO_APP_p2p_event_cb;
  p.max_client_num = max_users;
  // Copied by value, so the media description must be complete by now; later changes to gMediaInfo
  // do not reach this record.
  p.av_info = gMediaInfo;
  p.defLiveMode = 0;
  vexo_ipc_tranfser_init(&p);
  return 0;
}

void VEXO_APP_talk_audio_cb(TRANSFER_AUDIO_FRAME_S* frame, int client) {
  (void)client;
  // A frame without data is dropped before it reaches the player. The client number is not used,
  // so sound from every client goes to the same player.
  if (!frame || !frame->p_audio_buf) return;
  PlayTalkAudio(frame->p_audio_buf, frame->buf_len);
}

int VEXO_APP_Init_Cloud_Storage(void) {
  // Static because its address is handed to cloud storage and must stay valid after this function
  // returns.
  static CLOUD_STORAGE_OPS_S ops{storage_init_hook, storage_encrypt_hook, nullptr,
                                 storage_uninit_hook};
  // The cloud's event triggers take the picture the doorbell push takes.
  vexo_ipc_cloud_storage_set_snapshot_cb(IPC_APP_get_snapshot);
  vexo_ipc_cloud_storage_init(&gMediaInfo, &ops);
  return 0;
}

int VEXO_APP_Init_Video_Msg(void) {
  // Registered before the start, so that the first doorbell action already finds its handler.
  vexo_ipc_video_msg_set_doorbell_action_cb(doorbell_msg_action);
  vexo_ipc_video_msg_init(&gMediaInfo, static_cast<VIDEO_MSG_TYPE_E>(0), 10);
  return 0;
}

// A null password is accepted, and is what the provisioning command passes for "-". The texts are
// checked before the start flag, so a 13-character token gives -2 even while the cloud side is
// still starting.
int CloudUserConfig(const char* ssid, const char* password, const char* token) {
  // A binding token is 14 letters and digits (region, token, region key).
  if (!ssid || !*ssid || !token || std::strlen(token) != 14) return -2;
  // The work-state record keeps at most 32 characters of SSID and 64 of password and would cut a
  // longer one silently: the device would then look for a router that is not there.
  if (std::strlen(ssid) > 32 || (password && std::strlen(password) > 64)) return -2;
  // The cast matters: isalnum is undefined for negative values, which a plain char can have for
  // bytes above 127.
  for (const char* c = token; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c))) return -2;
  // Reached only with well-formed input, so -3 tells the caller that the same request can be
  // repeated later.
  if (g_sdk_started.load() != 1) return -3;
  return vexo_iot_gw_wifi_user_cfg(ssid, password, token);
}

int CloudActiveStat(void) {
  return vexo_iot_get_active_stat();
}
