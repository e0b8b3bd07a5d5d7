// Handlers of the camera's MQTT protocols: each takes its message apart and hands the fields to
// the hook that the module owning the feature set. The handlers decide nothing themselves.
#include "camera/mqtt/camera_protocols.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/sdk/iot_log_attr.h"

namespace {

// Beyond a missing member, this result covers an unknown stream protocol, an unknown sync action,
// a failed print in the 304, 307, 308 and Wi-Fi migration handlers, and an empty Wi-Fi migration
// slot. The 307 handler has its own code for an empty slot; the other handlers return 0 there.
constexpr int kMissing = -2;
constexpr int kNoMessage = -1;
constexpr int kNoEventHook = -2005;

struct Registration {
  int32_t protocol;
  MQ_PRO_HANDLE_CB handler;
  // Used as the format string itself, so it must hold exactly two %d, error first. A registration
  // of protocol 302 failing with -1 logs "err: -1, id: 302".
  const char* failure;  // log line of a failed registration (error, protocol)
};

// Registered in this order; the Wi-Fi migration handler is left out.
const Registration kRegistrations[] = {
    {PRO_IPC_EXT_STREAM, vexo_ipc_3rd_party_streaming_parse,
     "iot_mqc_app_register_cb err err:%d id:%d"},
    {PRO_IPC_CLOUD_STORAGE, vexo_ipc_cloud_storage_order_request_parse,
     "iot_mqc_app_register_cb err err:%d id:%d"},
    {PRO_IPC_CLOUD_EVENT, vexo_ipc_cloud_storage_event_request_parse,
     "iot_mqc_app_register_cb err err:%d id:%d"},
    {PRO_IPC_AI_SYNC, vexo_ipc_local_ai_data_sync_parse,
     "iot_mqc_app_register_cb err err:%d id:%d"},
    {PRO_IPC_DOORBELL, vexo_ipc_doorbell_status_parse, "iot_mqc_app_register_cb err err:%d id:%d"},
    {PRO_IPC_P2P_SIGNAL, vexo_ipc_rtc_msg_parse, "err: %d, id: %d"},
    {PRO_IPC_MOTO, vexo_ipc_moto_msg_parse, "err: %d, id: %d"},
};

// The ten hook slots, empty at start, each set by its own setter (four are never set in this
// system, so they stay apart from the tables filled in one registration). Set at start-up by
// their owners and read on the MQTT receiving thread.
struct IPC_MQT_HOOKS_S {
  std::atomic<IPC_ECHO_SHOW_CB> echo_show{nullptr};
  std::atomic<IPC_CLOUD_STORAGE_ORDER_CB> storage_order{nullptr};
  std::atomic<IPC_CLOUD_STORAGE_EVENT_CB> storage_event{nullptr};
  std::atomic<IPC_CHROMECAST_CB> chromecast{nullptr};
  std::atomic<IPC_DOORBELL_STATUS_CB> doorbell_status{nullptr};
  std::atomic<IPC_RTC_MSG_CB> rtc_msg{nullptr};
  std::atomic<IPC_AI_DETECT_STORAGE_CB> ai_detect_storage{nullptr};
  std::atomic<IPC_LOCAL_AI_DATA_SYNC_CB> local_ai_data_sync{nullptr};
  std::atomic<IPC_WIFI_MIGRATE_CB> wifi_migrate{nullptr};
  std::atomic<IPC_MOTO_MSG_CB> moto_msg{nullptr};
};
// Each handler loads its slot once into a local, then tests and calls that copy, so a setter
// emptying the slot in between cannot lead to a null call. A function already loaded may still run
// just after it was replaced, so it has to stay callable.
IPC_MQT_HOOKS_S g_hooks;

// Printed texts come from cJSON's allocator and must go back through cJSON_free, not delete.
// unique_ptr skips the deleter for null, so a failed print can be held and tested like any other
// result.
struct JsonTextFree {
  void operator()(char* p) const { cJSON_free(p); }
};
using JsonText = std::unique_ptr<char, JsonTextFree>;

// Member look-ups ignore case; a text member that is not a string counts as missing.
cJSON* member(const cJSON* obj, const char* name) {
  // The object check accepts null and keeps arrays out, so look-ups can be chained:
  // member(member(root, "data"), "data") gives null when either level is missing. The node found
  // still belongs to the message tree.
  return cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
}
// The result points into the message and is valid only as long as the tree is, so a hook that
// wants to keep such a text must copy it. An empty string counts as present.
const char* text_of(const cJSON* obj, const char* name) {
  cJSON* m = member(obj, name);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// Copies at most cap - 1 characters and leaves the rest of the field NUL.
void copy_field(char* dst, size_t cap, const char* src) {
  // snprintf writes a single NUL after the text; the rest of the field is NUL only because the
  // caller passes a zeroed one. A 40-character text for a 33-byte field keeps its first 32
  // characters. src must not be null.
  std::snprintf(dst, cap, "%s", src);
}

}  // namespace

extern "C" {

// Hooks may be set before or after this call, since handlers look at their slot only when a
// message arrives. One that finds it empty logs the fact and drops the message.
int iot_register_extra_mqt_cb(void) {
  for (const Registration& r : kRegistrations) {
    const int err = iot_mqc_app_register_cb(r.protocol, r.handler);
    if (err != 0) PR_ERR(r.failure, err, static_cast<int>(r.protocol));
  }
  PR_DEBUG("iot_register_extra_mqt_cb done");
  return 0;
}

void vexo_ipc_set_echo_show_cb(IPC_ECHO_SHOW_CB cb) {
  g_hooks.echo_show.store(cb);
}
void vexo_ipc_set_cloud_storage_order_cb(IPC_CLOUD_STORAGE_ORDER_CB cb) {
  g_hooks.storage_order.store(cb);
}
void vexo_ipc_set_cloud_storage_event_cb(IPC_CLOUD_STORAGE_EVENT_CB cb) {
  g_hooks.storage_event.store(cb);
}
void vexo_ipc_set_chromecast_cb(IPC_CHROMECAST_CB cb) {
  g_hooks.chromecast.store(cb);
}
void vexo_ipc_set_doorbell_status_cb(IPC_DOORBELL_STATUS_CB cb) {
  g_hooks.doorbell_status.store(cb);
}
void vexo_ipc_set_rtc_msg_cb(IPC_RTC_MSG_CB cb) {
  g_hooks.rtc_msg.store(cb);
}
// Protocol 300 reads this slot for "ai" and "aiAbort" and the storage order slot for "abort" and
// "store", so either hook can be present without the other.
void vexo_ipc_set_ai_detect_storage_cb(IPC_AI_DETECT_STORAGE_CB cb) {
  g_hooks.ai_detect_storage.store(cb);
}
void vexo_ipc_set_local_ai_data_sync_cb(IPC_LOCAL_AI_DATA_SYNC_CB cb) {
  g_hooks.local_ai_data_sync.store(cb);
}
void vexo_ipc_set_wifi_migrate_cb(IPC_WIFI_MIGRATE_CB cb) {
  g_hooks.wifi_migrate.store(cb);
}
void vexo_ipc_set_moto_msg_cb(IPC_MOTO_MSG_CB cb) {
  g_hooks.moto_msg.store(cb);
}

// Protocol 301: a third-party stream's URL for EchoShow (RTSP) or ChromeCast (RTMP).
int vexo_ipc_3rd_party_streaming_parse(cJSON* root_json) {
  cJSON* data = member(root_json, "data");
  const char* protocol = text_of(data, "protocol");
  const char* url = text_of(data, "url");
  if (!protocol || !url) {
    PR_ERR("data, protocol or url is null");
    return kMissing;
  }
  // Values are compared with case, unlike member names: "echoshow" falls through to the unknown
  // protocol branch and returns -2.
  if (std::strcmp(protocol, "EchoShow") == 0) {
    PR_DEBUG("===============rtsp url:%s\n", url);
    if (IPC_ECHO_SHOW_CB cb = g_hooks.echo_show.load())
      cb(url);
    else
      PR_ERR("echo show callback is not registered");
    // An empty slot also ends here: the message itself was well formed, so the result is 0 and
    // only the log shows that nobody took the URL.
    return 0;
  }
  if (std::strcmp(protocol, "ChromeCast") == 0) {
    PR_DEBUG("===============rtmp url:%s", url);
    if (IPC_CHROMECAST_CB cb = g_hooks.chromecast.load())
      cb(url);
    else
      PR_ERR("chromecast callback is not registered");
    return 0;
  }
  PR_ERR("unknown protocol:%s", protocol);
  return kMissing;
}

// Protocol 300: cloud storage orders ("abort", "store") and AI detect storage ("ai", "aiAbort").
int vexo_ipc_cloud_storage_order_request_parse(cJSON* root_json) {
  cJSON* data = member(root_json, "data");
  const char* action = text_of(data, "action");
  if (!action) {
    PR_ERR("data or action is null");
    return kMissing;
  }
  PR_DEBUG("get cloud storage req");
  PR_DEBUG("action:%s\n", action);
  // Both lambdas capture nothing and read their slot when called, so only the hook that the action
  // needs has to be set.
  auto order = [](const char* act, const char* mode) {
    if (IPC_CLOUD_STORAGE_ORDER_CB cb = g_hooks.storage_order.load())
      cb(act, mode);
    else
      PR_ERR("cloud storage callback is not registered");
  };
  auto ai = [](const char* act, const char* mode) {
    if (IPC_AI_DETECT_STORAGE_CB cb = g_hooks.ai_detect_storage.load())
      cb(act, mode);
    else
      PR_ERR("ai_detect_storage_cb callback is not registered");
  };
  if (std::strcmp(action, "abort") == 0) {
    // The mode is fixed here; a "storeMode" sent along with "abort" is not looked at.
    order("abort", "max");
  } else if (std::strcmp(action, "store") == 0) {
    const char* mode = text_of(data, "storeMode");
    // A "storeMode" that is missing or not a string, such as the number 5, becomes "max" instead
    // of failing the order.
    if (!mode) mode = "max";
    PR_DEBUG("storeMode:%s\n", mode);
    order("store", mode);
  } else if (std::strcmp(action, "ai") == 0) {
    const char* mode = text_of(data, "mode");
    if (!mode) mode = "pic";
    PR_DEBUG("aiMode:%s\n", mode);
    ai("ai", mode);
  } else if (std::strcmp(action, "aiAbort") == 0) {
    const char* mode = text_of(data, "mode");
    if (!mode) mode = "";
    PR_DEBUG("aiAbortMode:%s\n", mode);
    ai("aiAbort", mode);
  }
  // An action that matches none of the four also gets here: no hook runs and the result is 0,
  // whereas the 304 handler answers an unknown action with -2.
  return 0;
}

// Protocol 307: a cloud storage event triggered remotely.
int vexo_ipc_cloud_storage_event_request_parse(cJSON* root_json) {
  PR_DEBUG("cloud storage event remote trigger");
  // The slot is checked before the message, so a malformed message without a hook gives -2005 and
  // not -2.
  IPC_CLOUD_STORAGE_EVENT_CB cb = g_hooks.storage_event.load();
  if (!cb) {
    PR_ERR("cloud storage event callback is not registered");
    return kNoEventHook;
  }
  cJSON* data = member(root_json, "data");
  if (!cJSON_IsObject(data)) {
    PR_ERR("data null");
    return kMissing;
  }
  const char* action = text_of(data, "action");
  if (!action) {
    PR_ERR("action null");
    return kMissing;
  }
  cJSON* duration = member(data, "duration");
  // A duration sent as text, such as "10", is refused. cJSON's valueint drops a fraction, so 12.7
  // reaches the hook as 12.
  if (!cJSON_IsNumber(duration)) {
    PR_ERR("duration null");
    return kMissing;
  }
  cJSON* ext = member(data, "ext");
  // Only presence counts: "ext" may be of any JSON type, and a literal null is a node too, printed
  // as the text null.
  if (!ext) {
    PR_ERR("ext null");
    return kMissing;
  }
  JsonText ext_text(cJSON_PrintUnformatted(ext));
  if (!ext_text) {
    PR_ERR("ext null");
    return kMissing;
  }
  PR_DEBUG("action:%s, duration:%d\n", action, duration->valueint);
  // action lives in the message and the ext text is freed when this handler returns, so the hook
  // must copy what it keeps.
  cb(action, duration->valueint, ext_text.get());
  return 0;
}

// Protocol 304: the known-faces list changed ("add", "delete" with "faceIds", or "update").
int vexo_ipc_local_ai_data_sync_parse(cJSON* root_json) {
  cJSON* data = member(root_json, "data");
  const char* action = text_of(data, "action");
  if (!action) {
    PR_ERR("data or action is null");
    return kMissing;
  }
  // Checked before "faceIds" is printed: that text is handed over to the hook, and without one
  // nobody would free it. An unknown action with an empty slot therefore returns 0, not -2.
  IPC_LOCAL_AI_DATA_SYNC_CB cb = g_hooks.local_ai_data_sync.load();
  if (!cb) {
    PR_ERR("local ai data sync callback is not registered");
    return 0;
  }
  PR_DEBUG("action:%s\n", action);
  if (std::strcmp(action, "add") == 0 || std::strcmp(action, "delete") == 0) {
    cJSON* ids = member(data, "faceIds");
    // A plain pointer instead of JsonText, because ownership leaves this function; a JsonText
    // would free the text a second time after the hook did.
    char* text = ids ? cJSON_Print(ids) : nullptr;
    if (!text) {
      PR_ERR("faceIds is null");
      return kMissing;
    }
    cb(action, text);  // the hook owns the text
    return 0;
  }
  if (std::strcmp(action, "update") == 0) {
    cb("update", nullptr);
    return 0;
  }
  PR_ERR("unknown action:%s", action);
  return kMissing;
}

// Protocol 308: the phone's answer to a doorbell call.
int vexo_ipc_doorbell_status_parse(cJSON* root_json) {
  PR_DEBUG("doorbell_status changed trigger");
  cJSON* data = member(root_json, "data");
  const char* type = text_of(data, "type");
  if (!type) {
    PR_ERR("data or type is null");
    return kMissing;
  }
  IPC_DOORBELL_STATUS_CB cb = g_hooks.doorbell_status.load();
  if (!cb) {
    PR_ERR("doorbell status callback is not registered");
    return 0;
  }
  // Other types are ignored with 0 before "event" is looked for, so they need not carry one.
  if (std::strcmp(type, "ac_doorbell") != 0) return 0;
  // The event sits one level deeper: {"data":{"type":"ac_doorbell","data":{"event":"cancel"}}}
  // gives "cancel", while the hook's second argument is the whole outer "data" object, type
  // included.
  const char* event = text_of(member(data, "data"), "event");
  if (!event) {
    PR_ERR("event is null");
    return kMissing;
  }
  JsonText text(cJSON_PrintUnformatted(data));
  if (!text) return kMissing;
  PR_DEBUG("event:%s, data:%s\n", event, text.get());
  cb(event, text.get());
  return 0;
}

// Protocol 302: signaling for the peer-to-peer side.
int vexo_ipc_rtc_msg_parse(cJSON* root_json) {
  if (!root_json) {
    PR_ERR("root_json is null");
    return kNoMessage;
  }
  cJSON* data = member(root_json, "data");
  if (!data) {
    PR_ERR("data failed");
    return kNoMessage;
  }
  JsonText text(cJSON_PrintUnformatted(data));
  if (!text) return 0;
  // The length leaves out the closing NUL. The text is freed on return, so a hook that queues the
  // message has to copy it.
  if (IPC_RTC_MSG_CB cb = g_hooks.rtc_msg.load())
    cb(vexo_iot_get_gw_id(), text.get(), static_cast<uint32_t>(std::strlen(text.get())));
  return 0;
}

// Protocol 312: a message of the low-power ("moto") channel.
int vexo_ipc_moto_msg_parse(cJSON* root_json) {
  if (!root_json) {
    PR_ERR("root_json is null");
    return kNoMessage;
  }
  cJSON* data = member(root_json, "data");
  if (!data) {
    PR_ERR("data failed");
    return kNoMessage;
  }
  // The hook gets the node itself, still linked into root_json, not a printed text as in 302.
  // Deleting it there would leave the message with a dangling child.
  if (IPC_MOTO_MSG_CB cb = g_hooks.moto_msg.load()) cb(data);
  return 0;
}

// Wi-Fi migration: "wifiInfo", "wifiList" or "wifiConnect" with the router's credentials.
int vexo_ipc_wifi_migrate_parse(cJSON* root_json) {
  PR_DEBUG("wifi migrate trigger");
  cJSON* data = member(root_json, "data");
  if (!data) {
    PR_ERR("data_json is null");
    return kMissing;
  }
  const char* req = text_of(data, "reqType");
  if (!req) {
    PR_ERR("reqType_json is null");
    return kMissing;
  }
  const char* tid = text_of(data, "tId");
  if (!tid) {
    PR_ERR("tid_json is null");
    return kMissing;
  }
  IPC_WIFI_MIGRATE_CB cb = g_hooks.wifi_migrate.load();
  if (!cb) {
    PR_ERR("wifi migrate callback is not registered");
    return kMissing;
  }
  PR_DEBUG("reqType:%s", req);
  // Zeroing supplies the NUL padding that copy_field relies on, and leaves ssid, pwd and iv empty
  // for the list and info requests, which do not fill them.
  WIFI_MIGRATE_S info{};
  cJSON* inner = member(data, "data");
  const char* dev_id = text_of(inner, "devId");
  WIFI_MIGRATE_REQ_E kind;
  if (std::strcmp(req, "wifiList") == 0 || std::strcmp(req, "wifiInfo") == 0) {
    if (!dev_id) {
      PR_ERR("devId_json is null");
      return kMissing;
    }
    kind = std::strcmp(req, "wifiList") == 0 ? E_WIFI_MIGRATE_LIST : E_WIFI_MIGRATE_INFO;
  } else if (std::strcmp(req, "wifiConnect") == 0) {
    const char* ssid = text_of(inner, "ssid");
    const char* pwd = text_of(inner, "pwd");
    const char* iv = text_of(inner, "iv");
    if (!dev_id || !ssid || !pwd || !iv) {
      PR_ERR("devId or ssid or passwd iv is null");
      return kMissing;
    }
    copy_field(info.ssid, sizeof info.ssid, ssid);
    copy_field(info.pwd, sizeof info.pwd, pwd);
    copy_field(info.iv, sizeof info.iv, iv);
    kind = E_WIFI_MIGRATE_CONNECT;
  } else {
    // An unknown request type is ignored with 0, but only after "tId" and the hook were found;
    // without either it returns -2.
    return 0;
  }
  // Each branch that gets this far has checked dev_id, so it cannot be null here.
  copy_field(info.devId, sizeof info.devId, dev_id);
  copy_field(info.tId, sizeof info.tId, tid);
  JsonText text(cJSON_PrintUnformatted(data));
  if (!text) {
    PR_ERR("data_string is null");
    return kMissing;
  }
  if (kind == E_WIFI_MIGRATE_CONNECT) {
    // The request carries the router's password: only a tag of it, and not the request text.
    PR_DEBUG("devId:%s, ssid:%s, pwd:%s, iv:%s", info.devId, info.ssid,
             sdk_secret_tag(info.pwd).c_str(), info.iv);
  } else {
    PR_DEBUG("devId:%s, data:%s", info.devId, text.get());
  }
  // info is passed by value, so the hook owns its copy and may keep it after the message is gone.
  cb(kind, info);
  return 0;
}

}  // extern "C"
