// Signed and encrypted cloud API request: sorted signed query, AES body, reply check and decode.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct cJSON;

int __iot_common_post(const char* url, const char* api, const char* version, const char* uuid,
                      const char* key, const char* dev_id, char* body, uint32_t body_size,
                      const char* other, struct cJSON** result);
int httpc_common_post(const char* api, const char* version, const char* uuid, const char* dev_id,
                      const char* body, const char* other, struct cJSON** result);
int httpc_common_post_simple(const char* api, const char* version, const char* uuid,
                             const char* dev_id, char* body, uint32_t body_size, const char* other,
                             struct cJSON** result);
int iot_httpc_common_post_simple(const char* api, const char* version, char* body,
                                 uint32_t body_size, struct cJSON** result);
int iot_httpc_common_post(const char* api, const char* version, const char* body,
                          struct cJSON** result);
// Signed calls made so far to one API (attempts, whatever their outcome); for diagnostics and
// tests.
uint32_t cloud_api_calls(const char* api);
const char* http_url(void);
const char* http_active_url(void);
int __httpc_parse_err_code(const char* code);
int __httpc_parse_storage_err_code(const char* code);

// ---- codec (no I/O): what crosses the wire, used by the poster, tests, fuzzing and benchmarks
// ----
typedef struct {
  const char* api;
  const char* version;  // NULL: no "v"
  const char* uuid;
  const char* dev_id;
  const char* other;
  uint32_t t;
} CLOUD_QUERY_S;

// Builds "a=..&devId=..&et=1&other=..&t=..&uuid=..&v=..&sign=<md5>" (sorted by name), without the
// base.
int cloud_sign_query(const CLOUD_QUERY_S* q, const char* key, std::string* query);
// Sorts name=value strings by name and appends the sign (the query text without the base URL).
int cloud_sign_params(std::vector<std::string>* params, const char* key, std::string* query);
// Appends ,"t":<t> into the JSON text (or makes {"t":<t>}) and returns "data=" + HEX(AES-ECB(key16,
// json)).
int cloud_encrypt_form(const char* json, uint32_t t, const char* key, std::string* form);
// Checks sign, decrypts and maps errors. tls_verified: unsigned ("e":false) replies are refused
// otherwise. *server_t gets the time to take (only from signed replies), *has_t whether there was
// one.
int cloud_decode_reply(const char* text, size_t len, const char* key, int tls_verified,
                       struct cJSON** result, uint32_t* server_t, int* has_t);
// Reply signature: hex of bytes 4..11 of md5("result=<b64>||t=<t>||<key>").
void cloud_reply_sign(const char* b64, int64_t t, const char* key, char out[17]);
// The cloud's side of a reply (tests, benchmarks, fuzz seeds): signed, encrypted form.
int cloud_encode_reply(const char* inner, int64_t t, const char* key, std::string* out);
// AES-128-ECB key: the first 16 bytes of the key text, zero-padded.
void cloud_aes_key16(const char* key, uint8_t out[16]);
// Bodies of signed replies are capped at this size.
#define CLOUD_REPLY_MAX (1024 * 1024)
