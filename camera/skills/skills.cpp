// The capability document: each camera module records its skill at start; the application
// uploads the document once, after the modules are up.
#include "camera/skills/skills.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "cloud/api/cloud_api.h"

namespace {

constexpr uint32_t kDocSize = 1024;
constexpr size_t kRawMax = 512;
constexpr const char* kSdkVersion = "4.8.10";

// The members in the order the cloud reads them.
struct Member {
  IPC_SKILL_E id;
  const char* key;
};
constexpr Member kOrder[] = {
    {E_SKILL_AI_DETECT, "aiDetect"},
    {E_SKILL_CLOUD_GW, "cloudGW"},
    {E_SKILL_CLOUD_STORAGE, "cloudStorage"},
    {E_SKILL_DOORBELL_STORAGE, "doorbellStorage"},
    {E_SKILL_LOCAL_STORAGE, "localStorage"},
    {E_SKILL_LOWPOWER, "lowPower"},
    {E_SKILL_WEBRTC, "webrtc"},
    {E_SKILL_P2P, "p2p"},
    {E_SKILL_PX, "px"},
};

// Modules record their skills from their own threads at start-up.
struct Skills {
  std::mutex mu;
  uint32_t value[E_SKILL_MAX] = {};
  std::string raw;
};
Skills& skills() {
  static Skills s;
  return s;
}

// The document travels as a JSON string inside the upload: quotation marks (and backslashes)
// carry a backslash, which also sets how much of the 1024 bytes a piece takes.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
std::string unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// The escaped document, or "" when a piece does not fit.
std::string build_document() {
  char buf[kDocSize] = {};
  uint32_t used = 0;
  auto fill = [&](const std::string& piece) {
    return __fill_skills(piece.c_str(), static_cast<uint32_t>(piece.size()), buf, &used) == 0;
  };
  uint32_t value[E_SKILL_MAX];
  std::string raw;
  {
    std::lock_guard lock(skills().mu);
    std::memcpy(value, skills().value, sizeof value);
    raw = skills().raw;
  }
  bool ok = fill(escaped(std::string("{\"sdk_version\":\"") + kSdkVersion + "\""));
  for (const Member& m : kOrder) {
    if (ok && value[m.id] != 0)
      ok = fill(escaped(",\"" + std::string(m.key) + "\":" + std::to_string(value[m.id])));
  }
  ok =
      ok && fill(escaped(",\"video_num\":" + std::to_string(vexo_ipc_ring_buffer_get_video_num())));
  // The raw text arrives escaped already (its writer embeds it in this string): taken as it is.
  if (ok && !raw.empty()) ok = fill(",") && fill(raw);
  ok = ok && fill("}");
  return ok ? std::string(buf, used) : std::string();
}

}  // namespace

extern "C" int __fill_skills(const char* text, uint32_t len, char* buf, uint32_t* used) {
  if (!text || !buf || !used || *used >= kDocSize || len >= kDocSize - *used) {
    PR_ERR("skill buf is not enough\n");
    return -2;
  }
  std::memcpy(buf + *used, text, len);
  *used += len;
  buf[*used] = '\0';
  return 0;
}

extern "C" int vexo_ipc_skill_enable(IPC_SKILL_E skill, void* value) {
  if (skill < 0 || skill >= E_SKILL_MAX) {
    PR_ERR("unknown skill(%d)\n", static_cast<int>(skill));
    return 0;
  }
  if (!value) {
    PR_ERR("skill(%d) without value", static_cast<int>(skill));
    return -2;
  }
  std::lock_guard lock(skills().mu);
  if (skill == E_SKILL_CLOUD_GW_RAW) {
    const char* text = static_cast<const char*>(value);
    if (strnlen(text, kRawMax + 1) > kRawMax) {
      PR_ERR("skill raw text over %zu characters refused", kRawMax);
      return -2;
    }
    skills().raw = text;
  } else {
    std::memcpy(&skills().value[skill], value, sizeof(uint32_t));
  }
  return 0;
}

extern "C" void vexo_ipc_upload_skills(void) {
  const std::string doc = build_document();
  if (doc.empty()) return;  // already logged: nothing half-built goes to the cloud
  PR_DEBUG("upload data: %s", doc.c_str());
  // The cloud call escapes its JSON string itself: it gets the document as plain JSON, so the
  // body carries exactly the escaped text built here.
  const int r = http_dev_update_skill(nullptr, unescaped(doc).c_str());
  if (r != 0) PR_ERR("http_dev_update_skill err:%d", r);
}
