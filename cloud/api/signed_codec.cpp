// Wire codec of the signed cloud API: query signature, encrypted form body, reply check and decode.
#include <cjson/cJSON.h>
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/api/signed_post.h"
#include "cloud/port/sdk_port.h"

namespace {

// Turns request parameters and JSON into the signed, encrypted form the cloud expects, and turns
// replies back into cJSON. A request is signed by cloud_sign_params and its body encrypted by
// cloud_encrypt_form. A reply goes through cloud_decode_reply, which checks the signature,
// decrypts the inner object, and then either detaches its result or maps its error code to a
// number. cloud_encode_reply builds a reply that this decoder accepts. Both directions use the
// same key text, whole in the signatures and as 16 bytes for AES.
struct ErrMap {
  const char* code;
  int ret;
};

// Cloud error codes, matched without regard to letter case, first match wins.
const ErrMap kReplyErr[] = {
    {"DEV_ID_ILLEGAL", -946},
    {"DEVICE_HAS_RESET_FACTORY", -947},
    {"GATEWAY_NOT_EXISTS", -927},
    {"DEVICE_ALREADY_BIND", -949},
};
// Searched after kReplyErr when a reply is decoded, so DEVICE_ALREADY_BIND gives -949 there. A
// direct call of __httpc_parse_err_code gives -1 for the same code.
const ErrMap kCommonErr[] = {
    {"REMOTE_API_RUN_UNKNOW_FAILED", -2006},
    {"DEVICE_REMOVED", -2007},
    {"API_OR_API_VERSION_WRONG", -948},
    {"GATEWAY_NOT_EXISTS", -927},
    {"DEVICE_ALREADY_BIND", -1},
    {"signature error", -2008},
    {"DEVICE_IS_NOT_WRONG", -2009},
    {"WORK_NO_ALREADY_EXIST", -2010},
};
const char* const kStorageErr[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                   "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};

// Signatures are written with lowercase digits and the encrypted form with uppercase ones. The
// signature check compares bytes, so the case matters.
const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void md5_hex(const std::string& s, char out[33]) {
  uint8_t d[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHexLower[d[i] >> 4];
    out[2 * i + 1] = kHexLower[d[i] & 15];
  }
  out[32] = '\0';
}

// Looks at all n bytes even after a difference, so the time taken does not show where the strings
// part. Both must hold at least n bytes.
bool const_time_eq(const char* a, const char* b, size_t n) {
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Works on whole 16-byte blocks, so len must be a multiple of 16. The callers pass the same buffer
// as in and out. Stops at the first error and returns the mbedtls code, 0 on success.
int aes_ecb(const uint8_t key[16], int mode, const uint8_t* in, size_t len, uint8_t* out) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int r = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, key, 128)
                                      : mbedtls_aes_setkey_dec(&aes, key, 128);
  for (size_t off = 0; r == 0 && off < len; off += 16)
    r = mbedtls_aes_crypt_ecb(&aes, mode, in + off, out + off);
  mbedtls_aes_free(&aes);
  return r;
}

}  // namespace

// Uses the first 16 bytes of the key and fills a shorter one with zeros: a 10-character key is
// followed by 6 zero bytes. A null key gives 16 zero bytes.
void cloud_aes_key16(const char* key, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (!key) return;
  size_t n = std::strlen(key);
  std::memcpy(out, key, n < 16 ? n : 16);
}

// Collects the parameters that are present and leaves signing to cloud_sign_params. Null optional
// fields are left out altogether, which changes the signature compared with sending them empty.
int cloud_sign_query(const CLOUD_QUERY_S* q, const char* key, std::string* query) {
  if (!q || !q->api || !key || !query) return -2;
  std::vector<std::string> params;
  char t[16];
  std::snprintf(t, sizeof(t), "%u", q->t);
  params.push_back(std::string("a=") + q->api);
  if (q->dev_id) params.push_back(std::string("devId=") + q->dev_id);
  params.push_back("et=1");
  if (q->other) params.push_back(std::string("other=") + q->other);
  params.push_back(std::string("t=") + t);
  if (q->uuid) params.push_back(std::string("uuid=") + q->uuid);
  if (q->version) params.push_back(std::string("v=") + q->version);
  return cloud_sign_params(&params, key, query);
}

// Sorts the caller's list in place. With "t=5", "a=x" and key "K" it signs "a=x||t=5||K" and
// returns "a=x&t=5&sign=" followed by 32 hex digits.
int cloud_sign_params(std::vector<std::string>* params_in, const char* key, std::string* query) {
  if (!params_in || params_in->empty() || !key || !query) return -2;
  std::vector<std::string>& params = *params_in;
  // Sorted by name as bytes; the value does not take part in the order.
  std::stable_sort(params.begin(), params.end(), [](const std::string& x, const std::string& y) {
    // Comparing whole strings would give another order: '1' sorts before '=', so "a1=..." would
    // come ahead of "a=...".
    return x.substr(0, x.find('=')) < y.substr(0, y.find('='));
  });
  std::string sign_src;
  query->clear();
  for (const auto& p : params) {
    sign_src += p;
    sign_src += "||";
    *query += p;
    *query += '&';
  }
  // The key enters the hashed text but not the query.
  sign_src += key;
  char sign[33];
  md5_hex(sign_src, sign);
  *query += "sign=";
  *query += sign;
  return 0;
}

// Puts the time into the JSON as its last member before encrypting: {"a":1} with t 5 becomes
// {"a":1,"t":5}, and a null json becomes {"t":5}. The form is the hex of the cipher text after
// "data=".
int cloud_encrypt_form(const char* json, uint32_t t, const char* key, std::string* form) {
  if (!key || !form) return -2;
  std::string text;
  char tm[32];
  std::snprintf(tm, sizeof(tm), "\"t\":%u}", t);
  if (!json) {
    text = std::string("{") + tm;
  } else {
    // Cuts at the last closing brace, so whatever follows it is dropped. Text without a brace is
    // refused with -2.
    const char* last = std::strrchr(json, '}');
    if (!last) return -2;
    text.assign(json, static_cast<size_t>(last - json));
    // An empty object gets the time member alone, never "{,".
    size_t open = text.find('{');
    bool empty = open != std::string::npos &&
                 text.find_first_not_of(" \t\r\n", open + 1) == std::string::npos;
    text += empty ? "" : ",";
    text += tm;
  }
  uint8_t k[16];
  cloud_aes_key16(key, k);
  // Padding adds 1 to 16 bytes, each holding the number added. A text of 7 bytes gets nine bytes
  // of value 9; one of 16 bytes grows to 32, so the last byte is a pad length in either case.
  size_t plen = (text.size() / 16 + 1) * 16;
  std::vector<uint8_t> buf(plen);
  std::memcpy(buf.data(), text.data(), text.size());
  std::memset(buf.data() + text.size(), static_cast<int>(plen - text.size()), plen - text.size());
  if (aes_ecb(k, MBEDTLS_AES_ENCRYPT, buf.data(), plen, buf.data()) != 0) {
    PR_ERR("AES Post Data Fail.");
    return -2;
  }
  form->assign("data=");
  form->reserve(5 + 2 * plen);
  for (uint8_t b : buf) {
    form->push_back(kHexUpper[b >> 4]);
    form->push_back(kHexUpper[b & 15]);
  }
  return 0;
}

// Takes bytes 4 to 11 of the MD5, giving 16 hex digits rather than 32. The time is narrowed to int
// before printing, and cloud_encode_reply prints it the same way, so the signed text and the sent
// text agree.
void cloud_reply_sign(const char* b64, int64_t t, const char* key, char out[17]) {
  char tbuf[24];
  std::snprintf(tbuf, sizeof(tbuf), "%d", static_cast<int>(t));
  std::string src = std::string("result=") + b64 + "||t=" + tbuf + "||" + (key ? key : "");
  uint8_t d[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(src.data()), src.size(), d);
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHexLower[d[4 + i] >> 4];
    out[2 * i + 1] = kHexLower[d[4 + i] & 15];
  }
  out[16] = '\0';
}

int __httpc_parse_err_code(const char* code) {
  if (!code) return -933;
  for (const auto& e : kCommonErr)
    if (strcasecmp(code, e.code) == 0) return e.ret;
  return -933;
}

// The four storage order codes share -2002; everything else, null included, falls through to the
// common table.
int __httpc_parse_storage_err_code(const char* code) {
  if (code)
    for (const char* s : kStorageErr)
      if (strcasecmp(code, s) == 0) return -2002;
  return __httpc_parse_err_code(code);
}

namespace {

// Checks the outer signature and decrypts "result" into the inner object.
int decode_signed(cJSON* outer, const char* key, cJSON** inner) {
  cJSON* t = cJSON_GetObjectItem(outer, "t");
  // A time past 64 bits (1E700 reads as infinity) has no integer to sign.
  if (!cJSON_IsNumber(t) || !(t->valuedouble > -9.2e18 && t->valuedouble < 9.2e18)) {
    PR_ERR("json get t fail.");
    return -803;
  }
  cJSON* sign = cJSON_GetObjectItem(outer, "sign");
  if (!cJSON_IsString(sign)) {
    PR_ERR("json get sign fail.");
    return -803;
  }
  cJSON* res = cJSON_GetObjectItem(outer, "result");
  if (!cJSON_IsString(res)) {
    PR_ERR("json get result fail.");
    return -803;
  }
  char expect[17];
  cloud_reply_sign(res->valuestring, static_cast<int64_t>(t->valuedouble), key, expect);
  // The length test must come first, because the comparison reads 16 characters from both strings.
  // The signature is checked before anything is decoded or decrypted.
  if (std::strlen(sign->valuestring) != 16 || !const_time_eq(sign->valuestring, expect, 16)) {
    PR_DEBUG("sign is not right");
    return -1;
  }
  const char* b64 = res->valuestring;
  size_t b64len = std::strlen(b64);
  // Decoded base64 is shorter than its text, so this size is enough, and the extra byte keeps the
  // buffer non-empty for an empty result. Such a result is then refused by the rawlen test.
  std::vector<uint8_t> raw(b64len + 1);
  size_t rawlen = 0;
  if (mbedtls_base64_decode(raw.data(), raw.size(), &rawlen,
                            reinterpret_cast<const unsigned char*>(b64), b64len) != 0 ||
      rawlen == 0 || rawlen % 16 != 0) {
    PR_DEBUG("decode content fail. %d", -1);
    return -1;
  }
  uint8_t k[16];
  cloud_aes_key16(key, k);
  if (aes_ecb(k, MBEDTLS_AES_DECRYPT, raw.data(), rawlen, raw.data()) != 0) return -1;
  size_t plain = rawlen;
  uint8_t pad = raw[rawlen - 1];
  // The padding is removed only when all its bytes agree; otherwise the whole plain text goes to
  // the parser. rawlen is at least 16 here, so subtracting pad cannot wrap.
  if (pad >= 1 && pad <= 16) {
    bool ok = true;
    for (size_t i = rawlen - pad; i < rawlen; ++i) ok &= raw[i] == pad;
    if (ok) plain = rawlen - pad;
  }
  *inner = cJSON_ParseWithLength(reinterpret_cast<const char*>(raw.data()), plain);
  if (!*inner) {
    PR_DEBUG("decode content fail. %d", -1);
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0 on success and a negative code otherwise. The outputs are cleared first, so they are
// defined on failure too. has_t can be 1 together with an error, because the time is read before
// the success flag.
int cloud_decode_reply(const char* text, size_t len, const char* key, int tls_verified,
                       cJSON** result, uint32_t* server_t, int* has_t) {
  if (has_t) *has_t = 0;
  if (result) *result = nullptr;
  if (!text) return -802;
  cJSON* root = cJSON_ParseWithLength(text, len);
  if (!root || !cJSON_IsObject(root)) {
    PR_ERR("json parse fail. Rev len:%zu", len);
    cJSON_Delete(root);
    return -802;
  }
  cJSON* obj = root;
  cJSON* inner = nullptr;
  bool is_signed = true;
  // Only a literal false marks a reply as unsigned. A missing "e", or one with another value,
  // takes the signed path.
  cJSON* e = cJSON_GetObjectItem(root, "e");
  if (cJSON_IsFalse(e)) {
    // Unsigned replies are taken only over a verified TLS connection, and give no time.
    if (!tls_verified) {
      PR_ERR("unsigned reply refused outside verified TLS");
      cJSON_Delete(root);
      return -1;
    }
    PR_DEBUG("response has e:false,by pass decode");
    is_signed = false;
  } else {
    if (!key) {
      cJSON_Delete(root);
      return -2;
    }
    int r = decode_signed(root, key, &inner);
    if (r != 0) {
      cJSON_Delete(root);
      return r;
    }
    obj = inner;
  }
  int ret;
  cJSON* t = cJSON_GetObjectItem(obj, "t");
  // For a signed reply this is the time inside the decrypted object, not the outer one used for
  // the signature. The upper limit is 2^32, so the cast to uint32_t cannot overflow.
  if (is_signed && cJSON_IsNumber(t) && t->valuedouble >= 0 && t->valuedouble < 4294967296.0) {
    if (server_t) *server_t = static_cast<uint32_t>(t->valuedouble);
    if (has_t) *has_t = 1;
  }
  if (cJSON_IsTrue(cJSON_GetObjectItem(obj, "success"))) {
    // Detaching keeps the result alive after the tree is deleted below; the caller then owns it.
    // It is null when a successful reply has no "result".
    if (result) *result = cJSON_DetachItemFromObject(obj, "result");
    ret = 0;
  } else {
    cJSON* code = cJSON_GetObjectItem(obj, "errorCode");
    if (!cJSON_IsString(code)) {
      ret = -803;
    } else {
      PR_ERR("errorCode:%s", code->valuestring);
      // 1 means that no table has matched yet. kReplyErr is tried first, then EXPIRE, then the
      // common table, which replaces a remaining 1 by its code or by -933.
      ret = 1;
      for (const auto& m : kReplyErr)
        if (strcasecmp(code->valuestring, m.code) == 0) ret = m.ret;
      // EXPIRE with a text message is treated like DEVICE_HAS_RESET_FACTORY, -947. Without the
      // message the reply counts as malformed, -803.
      if (ret == 1 && strcasecmp(code->valuestring, "EXPIRE") == 0) {
        cJSON* msg = cJSON_GetObjectItem(obj, "errorMsg");
        if (cJSON_IsString(msg)) {
          PR_ERR("errorMsg:%s", msg->valuestring);
          ret = -947;
        } else {
          ret = -803;
        }
      }
      if (ret == 1) ret = __httpc_parse_err_code(code->valuestring);
      // An unknown code unactivates the device: believe it only from a signed reply.
      if (ret == -933 && !is_signed) ret = -1;
    }
  }
  // obj points to either inner or root and must not be deleted itself. inner is null for an
  // unsigned reply, which cJSON_Delete accepts.
  cJSON_Delete(inner);
  cJSON_Delete(root);
  return ret;
}

// Pads, encrypts and signs inner in the way decode_signed undoes. Returns -2 for a null argument
// and -1 when encryption or encoding fails.
int cloud_encode_reply(const char* inner, int64_t t, const char* key, std::string* out) {
  if (!inner || !key || !out) return -2;
  size_t n = std::strlen(inner);
  size_t plen = (n / 16 + 1) * 16;
  std::vector<uint8_t> buf(plen);
  std::memcpy(buf.data(), inner, n);
  std::memset(buf.data() + n, static_cast<int>(plen - n), plen - n);
  uint8_t k[16];
  cloud_aes_key16(key, k);
  if (aes_ecb(k, MBEDTLS_AES_ENCRYPT, buf.data(), plen, buf.data()) != 0) return -1;
  // Base64 needs 4 characters for each started group of 3 bytes plus a terminator: 16 bytes take
  // 25, and the buffer has 40.
  std::vector<unsigned char> b64(plen * 2 + 8);
  size_t olen = 0;
  if (mbedtls_base64_encode(b64.data(), b64.size(), &olen, buf.data(), plen) != 0) return -1;
  std::string b(reinterpret_cast<char*>(b64.data()), olen);
  char sign[17];
  cloud_reply_sign(b.c_str(), t, key, sign);
  char tb[24];
  std::snprintf(tb, sizeof(tb), "%d", static_cast<int>(t));
  *out = std::string("{\"result\":\"") + b + "\",\"t\":" + tb + ",\"sign\":\"" + sign +
         "\",\"e\":true}";
  return 0;
}
