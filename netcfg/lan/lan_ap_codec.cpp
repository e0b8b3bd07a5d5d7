/*
 * Turns one access-point provisioning datagram into an SSID, password and token. The frame is
 * opened first, its JSON text is then taken as sent or decrypted by frame type, and the members
 * are read and measured last. A failure at any step drops the whole datagram with -1.
 */
#include "netcfg/lan/lan_ap_codec.h"

#include <cjson/cJSON.h>

#include <memory>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "netcfg/lan/lan_frame.h"

namespace netcfg {
namespace {

constexpr size_t kSsidMax = 32, kPasswdMax = 64, kTokenMax = 16;

struct JsonFree {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// The frame's JSON text: as sent (fr_type 1) or decrypted (fr_type 20).
int json_text(const LAN_FRAME_S& f, const uint8_t key[16], std::string* text) {
  if (f.fr_type == FRM_AP_CFG_PLAIN) {
    text->assign(reinterpret_cast<const char*>(f.data), f.data_len);
    return 0;
  }
  if (f.fr_type != FRM_AP_CFG_ENC) {
    PR_ERR("Frame Type Cannot Parse:%u", f.fr_type);
    return -1;
  }
  char* plain = nullptr;
  // The decrypted text is a heap string that has to go back through Free once copied.
  if (__lan_parse_data(f.data, f.data_len, key, &plain) != 0) return -1;
  text->assign(plain);
  Free(plain);
  return 0;
}

// A missing member and one that is not a string both give null. The pointer belongs to the JSON
// tree and dies with it.
const char* str_member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItem(o, name);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

}  // namespace

int lan_ap_datagram_parse(const uint8_t* buf, size_t n, const uint8_t key[16], LanApResult* out) {
  LAN_FRAME_S f;
  if (!out || lan_frame_open_datagram(buf, n, LAN_AP_DATAGRAM_MAX, &f) != 0) return -1;
  std::string text;
  if (json_text(f, key, &text) != 0) return -1;
  // The text holds the router password and the token: only its length is logged.
  PR_DEBUG("Rev Data: %zu bytes", text.size());
  std::unique_ptr<cJSON, JsonFree> root(cJSON_ParseWithLength(text.data(), text.size()));
  // cJSON also accepts a bare number or array, which has no members to read.
  if (!root || !cJSON_IsObject(root.get())) {
    PR_ERR("cJSON_Parse error: %zu bytes", text.size());
    return -1;
  }
  const char* ssid = str_member(root.get(), "ssid");
  const char* token = str_member(root.get(), "token");
  if (!ssid || !token) {
    PR_ERR("data format error: ssid or token missing");
    return -1;
  }
  const char* passwd = str_member(root.get(), "passwd");
  // Copied because root frees its strings on return. The sizes are checked only afterwards, so
  // after -1 out may hold refused values and must not be used.
  out->ssid = ssid;
  out->token = token;
  out->passwd = passwd ? passwd : "";
  if (out->ssid.size() > kSsidMax || out->token.size() > kTokenMax ||
      out->passwd.size() > kPasswdMax) {
    PR_ERR("data format error: ssid %zu, token %zu, passwd %zu bytes (at most 32, 16, 64)",
           out->ssid.size(), out->token.size(), out->passwd.size());
    return -1;
  }
  PR_NOTICE("Parse ssid:%s token:%zu chars passwd:%s", out->ssid.c_str(), out->token.size(),
            out->passwd.empty() ? "none" : "set");
  return 0;
}

}  // namespace netcfg
