/*
 * Turns an event's type and codec into a small JSON text, writes it to the card, and reads it back
 * with defaults for what is missing. Writing goes from info_text through the file table's fopen,
 * fwrite and fsync; reading goes from __get_info into info_parse, which works on a bounded buffer
 * without a terminator.
 */
#include "camera/stream_storage/ss_info.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "camera/stream_storage/ss_file_ops.h"

namespace camera::ss {
namespace {

// A member as a u32, when it is a number that fits.
bool member_u32(const cJSON* root, const char* name, uint32_t* out) {
  const cJSON* item = cJSON_GetObjectItem(root, name);
  // A missing member gives NULL, for which cJSON_IsNumber is false.
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // Written as a negated range so that NaN fails too; converting a double outside the range to
  // uint32_t would be undefined. A fraction is cut, 2.7 giving 2.
  if (!(v >= 0.0 && v <= 4294967295.0)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

char* info_text(uint32_t event_type, uint32_t codec) {
  cJSON* root = cJSON_CreateObject();
  if (!root) return nullptr;
  cJSON_AddNumberToObject(root, "version", 1);
  cJSON_AddNumberToObject(root, "eventType", event_type);
  cJSON_AddNumberToObject(root, "codec", codec);
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  return text;
}

int info_parse(const char* text, size_t len, SsInfo* out) {
  *out = SsInfo{};
  cJSON* root = text ? cJSON_ParseWithLength(text, len) : nullptr;
  if (!cJSON_IsObject(root)) {
    // cJSON_Delete accepts NULL, so a failed parse and a parsed array or number share this exit.
    cJSON_Delete(root);
    PR_ERR("info parse failed");
    return -1;
  }
  if (!member_u32(root, "eventType", &out->event_type)) PR_ERR("eventtype parse failed");
  member_u32(root, "version", &out->version);
  if (!member_u32(root, "codec", &out->codec)) std::printf("cJsonCodec is NULL\n");
  cJSON_Delete(root);
  return 0;
}

int info_write(const char* event_dir, uint32_t event_type, uint32_t codec) {
  char path[128];
  if (std::snprintf(path, sizeof path, "%s/.info", event_dir) >= static_cast<int>(sizeof path))
    return -1;
  PR_DEBUG("type[%u] version[%d]", event_type, 1);
  char* text = info_text(event_type, codec);
  if (!text) {
    PR_ERR("create cJSON failed");
    return -1;
  }
  PR_DEBUG("cjsonStr [%s]", text);
  const FileOps& ops = file_ops();
  FILE* f = ops.fopen(path, "wb+");
  if (!f) {
    PR_ERR("info %s open failed", path);
    cJSON_free(text);
    return -1;
  }
  const size_t n = std::strlen(text);
  const bool ok = ops.fwrite(text, 1, n, f) == n;
  ops.fsync(f);
  std::fclose(f);
  cJSON_free(text);
  return ok ? 0 : -1;
}

}  // namespace camera::ss

int __get_info(const char* path, uint32_t* version, uint32_t* event_type, uint32_t* codec) {
  FILE* f = path ? camera::ss::file_ops().fopen(path, "rb") : nullptr;
  if (!f) {
    PR_ERR("info %s open failed", path ? path : "(null)");
    return -1;
  }
  std::vector<char> buf(camera::ss::kInfoReadMax);
  const size_t n = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  camera::ss::SsInfo info;
  // The result is not looked at: a file that opens but holds no JSON object still returns 0 and
  // hands out the defaults 1, 0 and 2.
  camera::ss::info_parse(buf.data(), n, &info);
  if (version) *version = info.version;
  if (event_type) *event_type = info.event_type;
  if (codec) *codec = info.codec;
  return 0;
}
