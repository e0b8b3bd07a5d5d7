// Fuzzes what cloud recording takes from the cloud: the start notice's answer (needUpdate and the
// key), the store mode of the configuration, and the storage orders of MQTT 300 and event
// triggers of MQTT 307 through their handlers into the recorder's hooks and event list.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "camera/cloud_storage/cs_internal.h"
#include "camera/mqtt/camera_protocols.h"

namespace {

// The trigger task's checks and listing, run in place (the real hook starts a task per message).
void event_cb(const char* action, int duration, const char* ext) {
  bool pic = false, record = false;
  if (camera::cs::check_iot_event(action, duration, ext, &pic, &record) == 0 && record)
    __add_event_to_list(2, 1000, 1000 + (uint32_t)duration, ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  camera::cs::CLOUD_STORAGE_CTX_S& c = camera::cs::ctx();
  c.inited = 1;
  c.enable = 1;
  vexo_ipc_set_cloud_storage_order_cb(__cloud_storage_order_change_callback);
  vexo_ipc_set_cloud_storage_event_cb(event_cb);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (cJSON* reply = cJSON_Parse(text.c_str())) {
    uint8_t key[16] = {};
    camera::cs::parse_start_reply(reply, key);
    cJSON* mode = cJSON_GetObjectItem(reply, "mode");
    camera::cs::store_type_of_mode(cJSON_IsString(mode) ? mode->valuestring : nullptr);
    cJSON_Delete(reply);
  }
  for (const char* proto : {"300", "307"}) {
    const std::string msg =
        std::string("{\"protocol\":") + proto + ",\"t\":1,\"data\":" + text + "}";
    cJSON* root = cJSON_Parse(msg.c_str());
    if (!root) continue;
    if (proto[2] == '0')
      vexo_ipc_cloud_storage_order_request_parse(root);
    else
      vexo_ipc_cloud_storage_event_request_parse(root);
    cJSON_Delete(root);
  }
  __reset_event_list();
  return 0;
}
