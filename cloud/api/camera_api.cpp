// The camera side's cloud API calls, posted with the API key and the device id.
#include "cloud/api/camera_api.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/api/signed_post.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"

namespace {

// Turns each cloud call into an API name, a version and a JSON body, and hands them to
// iot_httpc_common_post_simple, whose result goes back to the caller. The public functions check
// their arguments first, with -2 for a bad one; then post_obj sends a body built here, post_msg
// sends the caller's text, and calls without a body post directly. post_obj takes over its body
// and deletes it on each path, so callers must not use it again. The length it passes covers the
// zero-filled tail: {"type":1} has 10 characters and goes out as 40 bytes.
int post_obj(const char* api, const char* ver, cJSON* body, cJSON** result) {
  char* txt = cJSON_PrintUnformatted(body);
  cJSON_Delete(body);
  if (!txt) {
    PR_ERR("Malloc Fail.");
    return -3;
  }
  size_t n = std::strlen(txt);
  std::vector<char> buf(n + 30, '\0');
  std::memcpy(buf.data(), txt, n);
  cJSON_free(txt);
  return iot_httpc_common_post_simple(api, ver, buf.data(), static_cast<uint32_t>(buf.size()),
                                      result);
}

// A caller's message becomes the body, copied into its length plus 30.
int post_msg(const char* api, const char* ver, const char* msg, cJSON** result) {
  // Needs a non-null message, which each caller checks beforehand. The size passed on includes the
  // zero tail, so 20 characters are posted as 50 bytes.
  size_t n = std::strlen(msg);
  std::vector<char> buf(n + 30, '\0');
  std::memcpy(buf.data(), msg, n);
  return iot_httpc_common_post_simple(api, ver, buf.data(), static_cast<uint32_t>(buf.size()),
                                      result);
}

// Returns from the function that uses it, so it has to stand before any cJSON object is created,
// or that object would leak. The do/while makes it a single statement, usable after an if without
// braces.
#define CHECK_ARG(x, name)        \
  do {                            \
    if (!(x)) {                   \
      PR_ERR("%s is null", name); \
      return -2;                  \
    }                             \
  } while (0)

// The storage-configuration queries: one member in the body, their version.
int post_storage_query(const char* member, const char* value, const char* ver, cJSON** result) {
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, member, value);
  return post_obj("vexo.device.storage.config.get", ver, b, result);
}

// A report whose reply's result is not used, though the caller must give a place for it.
int post_report(const char* api, const char* ver, const char* msg, cJSON** result) {
  CHECK_ARG(msg, "msg");
  CHECK_ARG(result, "result");
  // Passes null in place of the caller's pointer, so *result is left as it was and must not be
  // read as a reply.
  return post_msg(api, ver, msg, nullptr);
}

}  // namespace

int http_ipc_p2p_cfg_get(int type, cJSON** result) {
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddNumberToObject(b, "type", type);
  return post_obj("vexo.device.ipc.p2p.config.get", "2.0", b, result);
}

int http_ipc_p2p_passwd_update(const char* passwd, cJSON** result) {
  CHECK_ARG(passwd, "p2p_passwd");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "password", passwd);
  return post_obj("vexo.device.ipc.password.update", "1.0", b, result);
}

int httpc_ipc_cloud_storage_event_notify_v10(const char* dev_id, int kind, const char* msg,
                                             cJSON** result) {
  static const char* const kApis[] = {"vexo.device.ipc.media.storage.notify.upload.start",
                                      "vexo.device.ipc.media.storage.notify.upload.stop",
                                      "vexo.device.ipc.media.storage.report.event"};
  // Must come before kApis is indexed: 0 is the upload start, 1 the stop and 2 the event report.
  if (kind < 0 || kind > 2) return -2;
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(msg, "cloud_msg");
  CHECK_ARG(result, "result");
  return post_msg(kApis[kind], "1.0", msg, result);
}

int http_ipc_cloud_storage_event_notify(int kind, const char* msg, cJSON** result) {
  char id[26];
  // Fills in this device's own id, so callers of the shorter form need not know it.
  gw_get_dev_id_copy(id);
  return httpc_ipc_cloud_storage_event_notify_v10(id, kind, msg, result);
}

int http_ipc_get_motion_storage_config(cJSON** result) {
  return post_storage_query("type", "Motion", "3.1", result);
}

int http_ipc_ai_face_storage_config_get(cJSON** result) {
  return post_storage_query("type", "FaceDetect", "3.1", result);
}

int httpc_ipc_storage_config_get_v2(int kind, cJSON** result) {
  static const char* const kTypes[] = {"HumanDetect", "Preset"};
  // Guards the table below: 0 asks for "HumanDetect", 1 for "Preset", and anything else is refused
  // before a body is built.
  if (kind < 0 || kind > 1) return -2;
  return post_storage_query("type", kTypes[kind], "2.1", result);
}

int httpc_ipc_ai_storage_config_get_v2(cJSON** result) {
  return post_storage_query("type", "Ai", "2.1", result);
}

int httpc_ipc_get_self_oss_info_v10(int flag, cJSON** result) {
  // Only 1 counts as yes; 2 or -1 send "false". The value travels as a JSON string, not as a
  // boolean.
  return post_storage_query("withVideoDataStorage", flag == 1 ? "true" : "false", "1.1", result);
}

int httpc_ipc_oss_storage_cfg_get_v10(const char* body, cJSON** result) {
  CHECK_ARG(result, "result");
  // Not the API of the storage queries above: this name has an extra "ipc" part.
  const char* api = "vexo.device.ipc.storage.config.get";
  // The body is optional here. A null one is posted as no body with length 0, since post_msg would
  // run strlen on it.
  return body ? post_msg(api, "1.0", body, result)
              : iot_httpc_common_post_simple(api, "1.0", nullptr, 0, result);
}

int httpc_ipc_ai_config_get_v1(cJSON** result) {
  CHECK_ARG(result, "result");
  return iot_httpc_common_post_simple("vexo.device.ai.config.get", "1.0", nullptr, 0, result);
}

// Calls the same API as the v1 function, but version 2.0 takes the type in a body where 1.0 sends
// none.
int httpc_ipc_ai_config_get_v2(int type, cJSON** result) {
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddNumberToObject(b, "type", type);
  return post_obj("vexo.device.ai.config.get", "2.0", b, result);
}

int httpc_ipc_ai_detect_msg_report_v1(const char* msg, cJSON** result) {
  return post_report("vexo.device.ai.detect.result.report", "1.0", msg, result);
}

int httpc_ipc_ai_face_all_get_v2(cJSON** result) {
  CHECK_ARG(result, "result");
  char id[26];
  gw_get_dev_id_copy(id);
  cJSON* b = cJSON_CreateObject();
  // This number is a member of the body, apart from the API version given to post_obj; both have
  // to be kept in step by hand.
  cJSON_AddNumberToObject(b, "v", 2);
  // cJSON makes its own copy of the string, so the body does not depend on the local array.
  cJSON_AddStringToObject(b, "devId", id);
  return post_obj("vexo.device.ai.face.aquaintance.sample.get", "2.0", b, result);
}

int httpc_ipc_ai_face_signed_report_v2(const char* msg, cJSON** result) {
  return post_report("vexo.device.ai.face.report", "2.0", msg, result);
}

// Unlike the two reports that go through post_report, this one passes result on, so the caller can
// read the cloud's reply.
int httpc_ipc_ai_new_face_report_v2(const char* msg, cJSON** result) {
  CHECK_ARG(msg, "msg");
  CHECK_ARG(result, "result");
  return post_msg("vexo.device.ai.face.new.stranger.report", "2.0", msg, result);
}

// Kind 0 ignores msg, which may then be null; 1 and 2 require it. Another kind posts nothing,
// returns 0 and leaves *result untouched, so callers should set it to null beforehand.
int http_ipc_ai_face_op(int kind, const char* msg, cJSON** result) {
  switch (kind) {
    case 0:
      return httpc_ipc_ai_face_all_get_v2(result);
    case 1:
      return httpc_ipc_ai_face_signed_report_v2(msg, result);
    case 2:
      return httpc_ipc_ai_new_face_report_v2(msg, result);
    default:
      return 0;
  }
}

int httpc_ipc_preset_set(int kind, const char* msg, cJSON** result) {
  // Name and version are kept in pairs because they differ: adding a point uses 2.0, deleting and
  // listing use 1.0.
  static const struct {
    const char* api;
    const char* ver;
  } kPreset[] = {{"vexo.device.ipc.memory.point.add", "2.0"},
                 {"vexo.device.ipc.memory.point.delete", "1.0"},
                 {"vexo.device.ipc.memory.point.list", "1.0"}};
  // Has to precede the debug line as well, which already indexes the table.
  if (kind < 0 || kind > 2) return -2;
  PR_DEBUG("interface %s", kPreset[kind].api);
  CHECK_ARG(msg, "preset_msg");
  CHECK_ARG(result, "result");
  return post_msg(kPreset[kind].api, kPreset[kind].ver, msg, result);
}

// The caller chooses API, version and body, and all three must be given. Unlike most calls here,
// result is not checked and is passed on as it is.
int http_gw_ipc_custom_msg(const char* api, const char* ver, const char* body, cJSON** result) {
  if (!api || !ver || !body) {
    PR_ERR("NULL input");
    return -2;
  }
  return post_msg(api, ver, body, result);
}
