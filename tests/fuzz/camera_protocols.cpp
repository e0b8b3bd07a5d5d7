// Fuzzes the camera's MQTT protocol handlers: any JSON message to each of them, with every hook
// set (so that the texts handed on are built) and, for every other input, with none.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "camera/mqtt/camera_protocols.h"

namespace {

void url_cb(const char*) {}
void two_cb(const char*, const char*) {}
void event_cb(const char*, int, const char*) {}
int doorbell_cb(const char*, const char*) {
  return 0;
}
int rtc_cb(const char*, const char*, uint32_t) {
  return 0;
}
void sync_cb(const char*, char* ids) {
  cJSON_free(ids);  // the hook owns the text
}
void migrate_cb(WIFI_MIGRATE_REQ_E, WIFI_MIGRATE_S) {}
void moto_cb(cJSON*) {}

void set_hooks(bool on) {
  vexo_ipc_set_echo_show_cb(on ? url_cb : nullptr);
  vexo_ipc_set_chromecast_cb(on ? url_cb : nullptr);
  vexo_ipc_set_cloud_storage_order_cb(on ? two_cb : nullptr);
  vexo_ipc_set_cloud_storage_event_cb(on ? event_cb : nullptr);
  vexo_ipc_set_doorbell_status_cb(on ? doorbell_cb : nullptr);
  vexo_ipc_set_rtc_msg_cb(on ? rtc_cb : nullptr);
  vexo_ipc_set_ai_detect_storage_cb(on ? two_cb : nullptr);
  vexo_ipc_set_local_ai_data_sync_cb(on ? sync_cb : nullptr);
  vexo_ipc_set_wifi_migrate_cb(on ? migrate_cb : nullptr);
  vexo_ipc_set_moto_msg_cb(on ? moto_cb : nullptr);
}

int (*const kHandlers[])(cJSON*) = {
    vexo_ipc_3rd_party_streaming_parse,
    vexo_ipc_cloud_storage_order_request_parse,
    vexo_ipc_cloud_storage_event_request_parse,
    vexo_ipc_local_ai_data_sync_parse,
    vexo_ipc_doorbell_status_parse,
    vexo_ipc_rtc_msg_parse,
    vexo_ipc_moto_msg_parse,
    vexo_ipc_wifi_migrate_parse,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_hooks(size % 2 == 0);
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The input as a whole message, and as the "data" member of one.
  for (const std::string& t : {text, "{\"protocol\":300,\"t\":1,\"data\":" + text + "}"}) {
    cJSON* root = cJSON_Parse(t.c_str());
    if (!root) continue;
    for (auto* h : kHandlers) h(root);
    cJSON_Delete(root);
  }
  return 0;
}
