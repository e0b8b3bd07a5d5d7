// Weak, recording stand-ins for the camera services' calls until their real definitions land.
#include <cstring>

#include "camera/cloud_storage/cloud_storage.h"
#include "camera/encryptor/aes_cbc.h"
#include "camera/facade/ipc_sdk.h"
#include "camera/facade/ipc_service.h"
#include "camera/mqtt/camera_protocols.h"
#include "camera/notify/notify.h"
#include "camera/skills/skills.h"
#include "camera/video_msg/video_msg.h"
#include "fake_calls.h"

#define WEAK extern "C" __attribute__((weak))

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt,
        std::vector<std::string> texts = {}) {
  fake_calls().record(name, std::move(args), std::move(texts));
  return fake_calls().result(name, dflt);
}
}  // namespace

// Notifications.
WEAK int notify_log_seq_init(void) {
  return rec("notify_log_seq_init", {}, 0);
}
WEAK void vexo_ipc_upload_skills(void) {
  fake_calls().record("vexo_ipc_upload_skills");
}

WEAK int vexo_ipc_skill_enable(IPC_SKILL_E skill, void*) {
  return rec("vexo_ipc_skill_enable", {static_cast<int>(skill)}, 0);
}

// Notifications.
WEAK int vexo_ipc_notify_door_bell_press_generic(int kind, const char* pic, uint32_t size,
                                                 int type) {
  return rec("vexo_ipc_notify_door_bell_press_generic", {kind, fake_ptr(pic), size, type}, 0);
}
WEAK int vexo_ipc_notify_motion_detect(const char* pic, uint32_t size, int type) {
  return rec("vexo_ipc_notify_motion_detect", {fake_ptr(pic), size, type}, 0);
}
WEAK int vexo_ipc_notify_with_event(const char* data, uint32_t size, IPC_NOTIFY_CONTENT_TYPE_E type,
                                    IPC_NOTIFY_EVENT_E event) {
  return rec("vexo_ipc_notify_with_event", {fake_ptr(data), size, type, event}, 0);
}

// Time, upgrade, low power, provisioning shortcut.
WEAK int vexo_ipc_get_service_time_force(int32_t* time_utc, int32_t* time_zone) {
  // No cloud time without the camera services: callers go on without setting the clock.
  return rec("vexo_ipc_get_service_time_force", {fake_ptr(time_utc), fake_ptr(time_zone)}, -1);
}
WEAK int vexo_ipc_check_in_dls(uint32_t time_utc, int32_t* is_dls) {
  if (!is_dls) return rec("vexo_ipc_check_in_dls", {time_utc, 0}, -2);
  *is_dls = 0;
  return rec("vexo_ipc_check_in_dls", {time_utc, fake_ptr(is_dls)}, 0);
}
WEAK int vexo_ipc_upgrade_start(const FW_UG_S* fw, IPC_UPGRADE_DATA_CB data_cb,
                                IPC_UPGRADE_FINISH_CB fin_cb, void* pri_data) {
  return rec("vexo_ipc_upgrade_start",
             {fake_ptr(fw), fake_ptr(reinterpret_cast<void*>(data_cb)),
              fake_ptr(reinterpret_cast<void*>(fin_cb)), fake_ptr(pri_data)},
             0);
}
WEAK int vexo_ipc_upgrade_progress_report(uint32_t percent) {
  return rec("vexo_ipc_upgrade_progress_report", {percent}, percent > 100 ? -1 : 0);
}
WEAK int vexo_ipc_book_wakeup_topic(void) {
  return rec("vexo_ipc_book_wakeup_topic", {}, 0);
}
WEAK int vexo_ipc_get_wakeup_data(uint8_t* buf, uint32_t* p_len) {
  if (!buf || !p_len || *p_len < 9) return rec("vexo_ipc_get_wakeup_data", {fake_ptr(buf)}, -2);
  std::memset(buf, 0, 9);
  *p_len = 9;
  return rec("vexo_ipc_get_wakeup_data", {fake_ptr(buf)}, 0);
}
WEAK int vexo_ipc_get_mqtt_socket_fd(void) {
  return rec("vexo_ipc_get_mqtt_socket_fd", {}, -1);
}
WEAK int vexo_ipc_direct_connect(const char* p_str, int source) {
  return rec("vexo_ipc_direct_connect", {source}, source != 0 ? -2 : 0, {fake_text(p_str)});
}

// Cloud storage and its cipher.
WEAK int vexo_ipc_cloud_storage_init(IPC_AV_INFO_S* av, CLOUD_STORAGE_OPS_S* ops) {
  if (!av || !ops) return rec("vexo_ipc_cloud_storage_init", {fake_ptr(av), fake_ptr(ops)}, -2);
  int r = rec("vexo_ipc_cloud_storage_init", {fake_ptr(av), fake_ptr(ops), av->video_bitrate[0]},
              av->video_bitrate[0] > 2048 ? -2 : 0);
  if (r == 0 && ops->init) ops->init();  // the real module calls the init hook once
  return r;
}
WEAK int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                                   const uint8_t* key, const uint8_t* iv) {
  if (!in || !out || !out_len || !key || !iv) return rec("OpensslAES_CBC128_encrypt", {len}, -2);
  // Not a cipher: copies and pads so that lengths match what callers expect.
  uint32_t pad = 16 - len % 16;
  std::memcpy(out, in, len);
  std::memset(out + len, static_cast<int>(pad), pad);
  *out_len = len + pad;
  return rec("OpensslAES_CBC128_encrypt", {len}, 0);
}
WEAK int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                                   const uint8_t* key, const uint8_t* iv) {
  if (!in || !out || !out_len || !key || !iv || len == 0 || len % 16)
    return rec("OpensslAES_CBC128_decrypt", {len}, -2);
  std::memcpy(out, in, len);
  uint8_t pad = out[len - 1];
  if (pad < 1 || pad > 16) return rec("OpensslAES_CBC128_decrypt", {len}, -1);
  *out_len = len - pad;
  return rec("OpensslAES_CBC128_decrypt", {len}, 0);
}

// Doorbell video messages.
WEAK int vexo_ipc_video_msg_init(IPC_AV_INFO_S* av, VIDEO_MSG_TYPE_E type, int secs) {
  return rec("vexo_ipc_video_msg_init", {fake_ptr(av), type, secs}, av ? 0 : -2);
}
WEAK int vexo_ipc_leave_video_msg(const char* pic, uint32_t len) {
  return rec("vexo_ipc_leave_video_msg", {fake_ptr(pic), len}, -1);
}

// MQTT protocol handlers.
WEAK int iot_register_extra_mqt_cb(void) {
  return rec("iot_register_extra_mqt_cb", {}, 0);
}
WEAK void vexo_ipc_set_moto_msg_cb(IPC_MOTO_MSG_CB cb) {
  fake_calls().record("vexo_ipc_set_moto_msg_cb", {fake_ptr(reinterpret_cast<void*>(cb))});
}
