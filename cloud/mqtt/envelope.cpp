/*
 * Turns JSON text into encrypted frames for MQTT or the LAN and opens received ones again. Packing
 * picks a variant from destination and version, builds the plain text, encrypts it and adds a
 * header; parsing undoes this and hands back a NUL-terminated string. The signed variant carries
 * Base64 text after an MD5 signature, the CRC variant raw ciphertext after a binary header. Both
 * directions share the variant choice, key check and signature, so a format change must reach
 * both.
 */
#include "cloud/mqtt/envelope.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mem/mem_pool.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_view.h"
#include "platform/byte_order.h"

// The cloud peer mandates AES-128-ECB under the local key with an unkeyed CRC (or an MD5
// signature for the dormant 2.1/3.1 family). That gives no integrity against someone who holds
// the key and allows block cut-and-paste; it cannot change without breaking the cloud peer.

namespace {

enum Variant { V_NONE, V_SIGNED, V_CRC };

const size_t kCrcHead = 15;     // ver(3) crc(4) seq(4) src(4)
const size_t kSignedHead = 19;  // ver(3) sig(16)

// Versions are tied to their destination: "2.2" selects the CRC variant for MQTT but V_NONE for
// the LAN, and both callers refuse V_NONE before they look at the key.
Variant variant_of(int32_t src, const char* ver) {
  if (src == PACK_SRC_MQTT) {
    if (!strcmp(ver, "2.1")) return V_SIGNED;
    if (!strcmp(ver, "2.2")) return V_CRC;
  } else {
    if (!strcmp(ver, "3.1")) return V_SIGNED;
    if (!strcmp(ver, "3.2") || !strcmp(ver, "3.3")) return V_CRC;
  }
  return V_NONE;
}

// Copies exactly 16 bytes and no terminator, so the result is a cipher key, not a string. The rest
// of a longer key is ignored here, though signature() still hashes the full text.
bool key16(const char* lckey, uint8_t key[16]) {
  if (!lckey || strlen(lckey) < 16) return false;
  memcpy(key, lckey, 16);
  return true;
}

std::string signature(const std::string& b64, int32_t src, const char* ver, const char* lckey) {
  std::string s =
      "data=" + b64 + "||" + (src == PACK_SRC_MQTT ? "pv=" : "lpv=") + ver + "||" + lckey;
  return sdk_md5_mid16(s);
}

// Plain text of each variant. The LAN variants insert "t" (and "s") into the caller's object.
int plain_text(int32_t src, Variant v, const char* data, int32_t pro, uint32_t num, uint32_t t,
               std::string& out) {
  char tail[64];
  // data goes in unquoted, so it must already be a JSON value: pro 5, t 100 and data {"a":1} give
  // {"protocol":5,"t":100,"data":{"a":1}}. The signed variant adds num as "s"; the CRC variant
  // carries it in the header instead.
  if (src == PACK_SRC_MQTT) {
    char head[64];
    snprintf(head, sizeof head, "{\"protocol\":%d,\"t\":%d,\"data\":", pro, (int)t);
    out = std::string(head) + data;
    if (v == V_SIGNED) {
      snprintf(tail, sizeof tail, ",\"s\":%d}", (int)num);
      out += tail;
    } else {
      out += "}";
    }
    return 0;
  }
  // The new fields are spliced in before the last brace, and whatever follows that brace is
  // dropped: {"a":1} with t 100 becomes {"a":1,"t":100}.
  const char* last = strrchr(data, '}');
  if (!last) {
    PR_ERR("Find last } fails %d", -1);
    return -1;
  }
  out.assign(data, last - data);
  if (v == V_SIGNED)
    snprintf(tail, sizeof tail, ",\"t\":%d,\"s\":%d}", (int)t, (int)num);
  else
    snprintf(tail, sizeof tail, ",\"t\":%d}", (int)t);
  out += tail;
  return 0;
}

uint8_t* dup_bytes(const std::string& s, bool nul) {
  // The extra byte for an empty string keeps the request above zero, so a null result can be read
  // as a failed allocation.
  uint8_t* p = static_cast<uint8_t*>(Malloc(s.size() + (nul ? 1 : 0) + (s.empty() ? 1 : 0)));
  if (!p) return nullptr;
  memcpy(p, s.data(), s.size());
  if (nul) p[s.size()] = 0;
  return p;
}

// Cuts the decrypted text of the CRC family right after its last '}' (removes the padding).
int cut_after_brace(const std::string& pt, char** out) {
  size_t pos = pt.rfind('}');
  if (pos == std::string::npos) {
    PR_ERR("find last } fails %d", -1);
    return -1;
  }
  std::string s = pt.substr(0, pos + 1);
  // The caller gets a C string without a length, so an embedded NUL would silently shorten the
  // text; it is refused instead.
  if (s.find('\0') != std::string::npos) {
    PR_ERR("decrypted text holds a NUL");
    return -1;
  }
  *out = (char*)dup_bytes(s, true);
  return *out ? 0 : -3;
}

}  // namespace

int envelope_pack(int32_t src, const char* ver, const char* lckey, const char* data, int32_t pro,
                  uint32_t num, uint32_t t, uint8_t** out, uint32_t* out_len) {
  if (!data || !out || !out_len || !ver) {
    PR_ERR("Invalid Param");
    return -2;
  }
  if (src != PACK_SRC_LAN && src != PACK_SRC_MQTT) {
    PR_ERR("Invlaid Cmd:%d", src);
    return -1;
  }
  Variant v = variant_of(src, ver);
  if (v == V_NONE) {
    PR_ERR(src == PACK_SRC_MQTT ? "Data To MQTT But No Match Parse %s"
                                : "Data To LAN But No Match Parse %s",
           ver);
    return -1;
  }
  uint8_t key[16];
  if (!key16(lckey, key)) {
    PR_ERR("local key not set");
    return -1;
  }
  std::string pt, ct;
  int rc = plain_text(src, v, data, pro, num, t, pt);
  if (rc) return rc;
  if (sdk_aes128_ecb_encrypt(key, (const uint8_t*)pt.data(), pt.size(), ct) != 0) {
    PR_ERR("aes128_ecb_encode error:%d", -1);
    return -1;
  }
  std::string frame;
  if (v == V_SIGNED) {
    std::string b64 = sdk_base64_encode((const uint8_t*)ct.data(), ct.size());
    frame = std::string(ver, 3) + signature(b64, src, ver, lckey) + b64;
    *out = dup_bytes(frame, true);
  } else {
    // The 15 header bytes start as zeros, so a LAN frame keeps a zero CRC field. For MQTT the CRC
    // covers everything from byte 7 on and must be computed after num, the source and the
    // ciphertext are in place: 32 ciphertext bytes make a 47-byte frame, of which 40 are covered.
    frame.assign(kCrcHead, '\0');
    memcpy(&frame[0], ver, 3);
    plat::put_be32((uint8_t*)&frame[7], num);
    plat::put_be32((uint8_t*)&frame[11], 1);
    frame += ct;
    if (src == PACK_SRC_MQTT)
      plat::put_be32((uint8_t*)&frame[3],
                     sdk_crc32((const uint8_t*)frame.data() + 7, frame.size() - 7));
    *out = dup_bytes(frame, false);
  }
  if (!*out) return -3;
  *out_len = (uint32_t)frame.size();
  return 0;
}

int envelope_parse(int32_t src, const char* ver, const char* lckey, const uint8_t* data,
                   uint32_t len, char** out) {
  // Fifteen bytes is the least that lets the CRC branch read its whole header, whose last field
  // ends at byte 14.
  if (!data || len <= 14 || !out || !ver) {
    PR_ERR("data is NULL OR Len Invalid %d", (int)len);
    return -2;
  }
  *out = nullptr;
  if (src != PACK_SRC_LAN && src != PACK_SRC_MQTT) {
    PR_ERR("Invlaid Cmd:%d", src);
    return -1;
  }
  Variant v = variant_of(src, ver);
  if (v == V_NONE) {
    PR_ERR(src == PACK_SRC_MQTT ? "Data From MQTT But No Match Parse %s"
                                : "Data From LAN But No Match Parse %s",
           ver);
    return -1;
  }
  uint8_t key[16];
  if (!key16(lckey, key)) {
    PR_ERR("local key not set");
    return -1;
  }
  std::string pt;
  if (v == V_SIGNED) {
    // Signature (16) and at least one Base64 quantum (4) must be present.
    if (len < kSignedHead + 4) {
      PR_ERR("data is NULL OR Len Invalid %d", (int)len);
      return -2;
    }
    const char* b64 = (const char*)data + kSignedHead;
    // Stops at a NUL or at the frame's end, so a terminator sent along stays out of both the
    // decoding and the signature.
    size_t b64len = strnlen(b64, len - kSignedHead);
    std::string sig((const char*)data + 3, 16), raw;
    if (sdk_base64_decode(b64, b64len, raw) != 0 ||
        sdk_aes128_ecb_decrypt_raw(key, (const uint8_t*)raw.data(), raw.size(), pt) != 0) {
      PR_ERR("aes128_ecb_decode error:%d", -1);
      return -1;
    }
    // The signature covers the Base64 text as received, not the plain text; pt is handed out only
    // once it matches.
    std::string calc = signature(std::string(b64, b64len), src, ver, lckey);
    if (calc != sig) {
      PR_ERR("md5 check not match %s-%s", sig.c_str(), calc.c_str());
      return -1;
    }
    // The signed family hands the text back whole, its padding after the JSON (every reader
    // parses it as JSON, which stops at the end of the value).
    *out = (char*)dup_bytes(pt, true);
    return *out ? 0 : -3;
  } else {
    uint32_t seq = plat::get_be32(data + 7), from = plat::get_be32(data + 11);
    int rc = mqc_check_pcmcd_seq(from, seq);
    if (rc) {
      PR_ERR("pcmcd check fails. %d %d", (int)from, (int)seq);
      return rc;
    }
    if (src == PACK_SRC_MQTT) {
      uint32_t want = plat::get_be32(data + 3), got = sdk_crc32(data + 7, len - 7);
      if (want != got) {
        PR_ERR("crc check fails %x %x", want, got);
        return OPRT_ENVELOPE_CRC;
      }
    }
    if (sdk_aes128_ecb_decrypt_raw(key, data + kCrcHead, len - kCrcHead, pt) != 0) {
      PR_ERR("aes128_ecb_decode error:%d", -1);
      return -1;
    }
  }
  // Only the CRC variant gets here. A payload without a closing brace still fails with -1, even
  // when its CRC matched.
  return cut_after_brace(pt, out);
}

int pack_data_with_cmd(int32_t src, const char* data, int32_t pro, uint32_t num, uint8_t** out,
                       uint32_t* out_len) {
  GW_VIEW_S g = gw_view_get();
  return envelope_pack(src, src == PACK_SRC_MQTT ? g.pv : g.lpv, g.local_key, data, pro, num,
                       sdk_time_s(), out, out_len);
}

int parse_data_with_cmd(int32_t src, const uint8_t* data, uint32_t len, char** out) {
  GW_VIEW_S g = gw_view_get();
  return envelope_parse(src, src == PACK_SRC_MQTT ? g.pv : g.lpv, g.local_key, data, len, out);
}
