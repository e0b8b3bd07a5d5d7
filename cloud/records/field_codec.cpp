// Serialiser of the typed records: a field table to a flat JSON object text and back.
#include <cjson/cJSON.h>
#include <mbedtls/base64.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_records.h"

namespace {

// Strings are JSON-escaped on write: a quote or backslash from the cloud or the app must not
// make the record unparsable (which would read as zeroed and factory-reset the device).
// Ordinary text comes out byte-identical to the unescaped form, so old records still load.
void append_json_string(std::string* out, const char* s) {
  // cJSON supplies the surrounding quotes as well as the escapes. If it runs out of memory, null
  // keeps the object parsable, and __qz_deserialize reads that as an empty field.
  cJSON* item = cJSON_CreateString(s);
  char* txt = item ? cJSON_PrintUnformatted(item) : nullptr;
  if (txt)
    out->append(txt);
  else
    out->append("null");
  cJSON_free(txt);
  cJSON_Delete(item);
}

// Bounds are inclusive and NaN fails the comparisons. A fraction inside the range passes and is
// truncated by the caller's cast, 12.7 to 12.
bool in_range(double v, double lo, double hi) {
  return v >= lo && v <= hi && std::isfinite(v);
}

}  // namespace

// Builds the object in table order and hands out a malloc'd copy that the caller releases with
// free. Names go in unescaped, so they must be plain text. The type tag decides how many bytes are
// read behind data, so tag and variable must agree in width. On error *out stays untouched.
int __qz_serialize(const DB_FIELD_S* tbl, uint32_t cnt, char** out, uint32_t* out_len) {
  if (!tbl || !out || !out_len) return -2;
  std::string s = "{";
  char num[32];
  for (uint32_t i = 0; i < cnt; ++i) {
    const DB_FIELD_S& f = tbl[i];
    s += '"';
    s += f.name;
    s += "\":";
    switch (f.type) {
      case DB_INT8:
        std::snprintf(num, sizeof(num), "%d", *static_cast<const int8_t*>(f.data));
        s += num;
        break;
      case DB_UINT8:
        std::snprintf(num, sizeof(num), "%u", *static_cast<const uint8_t*>(f.data));
        s += num;
        break;
      case DB_INT16:
        std::snprintf(num, sizeof(num), "%d", *static_cast<const int16_t*>(f.data));
        s += num;
        break;
      case DB_UINT16:
        std::snprintf(num, sizeof(num), "%u", *static_cast<const uint16_t*>(f.data));
        s += num;
        break;
      case DB_INT32:
        std::snprintf(num, sizeof(num), "%d", *static_cast<const int32_t*>(f.data));
        s += num;
        break;
      case DB_BOOL:
        s += *static_cast<const uint32_t*>(f.data) ? "true" : "false";
        break;
      case DB_STRING: {
        const char* str = static_cast<const char*>(f.data);
        // A field filled to its full width has no NUL, so the length is bounded by f.len and the
        // copy supplies the terminator.
        size_t n = strnlen(str, f.len);
        if (n == 0) {
          s += "null";
        } else {
          std::string bounded(str, n);
          append_json_string(&s, bounded.c_str());
        }
        break;
      }
      case DB_BYTES: {
        if (f.len == 0) {
          s += "null";
          break;
        }
        // Base64 turns 3 bytes into 4 characters, rounding up: 16 bytes give 4 * 6 = 24, plus 1
        // for the NUL that mbedtls writes.
        std::vector<unsigned char> b64(4 * ((f.len + 2) / 3) + 1);
        size_t olen = 0;
        mbedtls_base64_encode(b64.data(), b64.size(), &olen,
                              static_cast<const unsigned char*>(f.data), f.len);
        s += '"';
        s.append(reinterpret_cast<char*>(b64.data()), olen);
        s += '"';
        break;
      }
      default:
        PR_ERR("type invalid %d", f.type);
        return -1;
    }
    s += ',';
  }
  // Overwrites the last comma, giving {"abi":1,"tp":2 }. Without fields there is no comma, and the
  // opening brace must survive.
  if (cnt > 0) s.back() = ' ';
  s += '}';
  char* buf = static_cast<char*>(std::malloc(s.size() + 1));
  if (!buf) {
    PR_ERR("maloc fails %zu", s.size());
    return -3;
  }
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';  // not part of the stored value; handy for callers that print it
  *out = buf;
  *out_len = static_cast<uint32_t>(s.size());
  return 0;
}

// Looks members up by name, so their order is free and unlisted ones are ignored. text needs no
// NUL. A text that is not a JSON object leaves the fields untouched; a bad member stops the loop,
// and fields before it already hold new values. -803 means a wrong JSON kind, -1 a value that does
// not fit.
int __qz_deserialize(const char* text, uint32_t len, const DB_FIELD_S* tbl, uint32_t cnt) {
  if (!text || !tbl) return -2;
  cJSON* root = cJSON_ParseWithLength(text, len);
  if (!root || !cJSON_IsObject(root)) {
    PR_ERR("json parse fails");
    PR_ERR("deserial fails %d", -802);
    cJSON_Delete(root);
    return -802;
  }
  int ret = 0;
  for (uint32_t i = 0; i < cnt && ret == 0; ++i) {
    const DB_FIELD_S& f = tbl[i];
    // The lookup ignores case, so names in one table must differ in more than case.
    cJSON* m = cJSON_GetObjectItem(root, f.name);
    if (!m) {
      // An absent member clears its field.
      if (f.type == DB_STRING || f.type == DB_BYTES)
        std::memset(f.data, 0, f.len);
      else if (f.type == DB_INT8 || f.type == DB_UINT8)
        *static_cast<uint8_t*>(f.data) = 0;
      else if (f.type == DB_INT16 || f.type == DB_UINT16)
        *static_cast<uint16_t*>(f.data) = 0;
      else if (f.type == DB_INT32 || f.type == DB_BOOL)
        *static_cast<uint32_t*>(f.data) = 0;
      continue;
    }
    switch (f.type) {
      case DB_INT8:
      case DB_UINT8:
      case DB_INT16:
      case DB_UINT16:
      case DB_INT32: {
        if (!cJSON_IsNumber(m)) {
          ret = -803;
          break;
        }
        // valueint saturates, so 3000000000 would pass as 2147483647; valuedouble lets the range
        // check refuse it.
        double v = m->valuedouble;
        // An out-of-range value falls through to the last else: 300 for DB_UINT8 gives -1 and
        // leaves the field alone.
        if (f.type == DB_INT8 && in_range(v, -128, 127))
          *static_cast<int8_t*>(f.data) = static_cast<int8_t>(v);
        else if (f.type == DB_UINT8 && in_range(v, 0, 255))
          *static_cast<uint8_t*>(f.data) = static_cast<uint8_t>(v);
        else if (f.type == DB_INT16 && in_range(v, -32768, 32767))
          *static_cast<int16_t*>(f.data) = static_cast<int16_t>(v);
        else if (f.type == DB_UINT16 && in_range(v, 0, 65535))
          *static_cast<uint16_t*>(f.data) = static_cast<uint16_t>(v);
        else if (f.type == DB_INT32 && in_range(v, -2147483648.0, 2147483647.0))
          *static_cast<int32_t*>(f.data) = static_cast<int32_t>(v);
        else
          ret = -1;
        break;
      }
      case DB_BOOL:
        if (cJSON_IsBool(m))
          *static_cast<uint32_t*>(f.data) = cJSON_IsTrue(m) ? 1 : 0;
        else
          ret = -803;
        break;
      case DB_STRING:
        if (cJSON_IsNull(m)) {
          std::memset(f.data, 0, f.len);
        } else if (!cJSON_IsString(m)) {
          ret = -803;
        } else if (std::strlen(m->valuestring) + 1 > f.len) {
          // The NUL must fit as well: a 26-byte field takes 25 characters. Longer text is refused,
          // not cut.
          ret = -1;
        } else {
          // Clearing the full width removes the tail of a longer old value and provides the NUL.
          std::memset(f.data, 0, f.len);
          std::memcpy(f.data, m->valuestring, std::strlen(m->valuestring));
        }
        break;
      case DB_BYTES: {
        if (cJSON_IsNull(m)) {
          std::memset(f.data, 0, f.len);
          break;
        }
        if (!cJSON_IsString(m)) {
          ret = -803;
          break;
        }
        // Bounded by the field's width: a longer value is refused.
        size_t olen = 0;
        const char* t = m->valuestring;
        // Decoding into a separate buffer keeps the field intact on failure. Decoded data is
        // shorter than its text, so this size suffices.
        std::vector<unsigned char> tmp(std::strlen(t) + 1);
        if (mbedtls_base64_decode(tmp.data(), tmp.size(), &olen,
                                  reinterpret_cast<const unsigned char*>(t), std::strlen(t)) != 0 ||
            olen > f.len) {
          ret = -1;
          break;
        }
        std::memset(f.data, 0, f.len);
        std::memcpy(f.data, tmp.data(), olen);
        break;
      }
      default:
        PR_ERR("type invalid %d", f.type);
        ret = -1;
    }
  }
  cJSON_Delete(root);
  if (ret != 0) PR_ERR("deserial fails %d", ret);
  return ret;
}
