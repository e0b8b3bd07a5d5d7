// A picture POSTed to an AI detection server: headers from the caller's signing values, the
// reply read whole and its "result" handed back.
#include "cloud/upload/ai_server_post.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "cloud/api/signed_post.h"
#include "cloud/http/http_driver.h"
#include "cloud/port/sdk_port.h"

namespace {

// One request's borrowed pointers, kept on the stack of post_data_to_ai_server. The driver gets it
// twice, as the header callback's data and as the response's user_data, so it must live until the
// post returns.
struct AiPost {
  uint64_t time_ms;
  const char* gw_id;
  const char* sign_method;
  const char* sign;
  const char* session_id;
  const char* detect_type;
  cJSON** result;
};

// A null value sends no header, and a time of 0 is turned into null so that "t" is left out as
// well. The result is 0 even when nothing could be added.
int add_ai_headers(HTTP_SESSION_S* s, void* data) {
  const auto* p = static_cast<const AiPost*>(data);
  if (!s || !p) return 0;
  const std::string t = std::to_string(p->time_ms);
  const struct {
    const char* name;
    const char* value;
  } headers[] = {
      {"gw_id", p->gw_id}, {"sign_method", p->sign_method}, {"t", p->time_ms ? t.c_str() : nullptr},
      {"sign", p->sign},   {"SessionId", p->session_id},    {"detect_type", p->detect_type}};
  for (const auto& h : headers)
    if (h.value) http_add_header(s, h.name, h.value);
  return 0;
}

// The buffer is sized from the announced length, so a chunked reply, which has none, is refused
// first. A length of 0 passes the range check, skips the loop and ends as -802, because empty text
// is not JSON.
int read_reply(HTTP_INF_RESP_S* resp) {
  auto* p = static_cast<AiPost*>(resp->user_data);
  if (resp->chunked) {
    PR_ERR("chunked err");
    return -1;
  }
  const int32_t size = resp->content_length;
  if (size < 0 || size > CLOUD_REPLY_MAX) {
    PR_ERR("http rev data fail.%d", -918);
    return -918;
  }
  PR_DEBUG("Malloc Buffer Size:%d", size);
  std::string text(static_cast<size_t>(size), '\0');
  int32_t got = 0;
  while (got < size) {
    int n = resp->read(resp->session, reinterpret_cast<uint8_t*>(text.data()) + got, size - got);
    if (n <= 0) {
      // The body ended (or the server closed) before its announced length: a short reply.
      const int code = n == 0 || n == -12 ? -932 : -918;
      PR_ERR("http rev data fail.%d", code);
      return code;
    }
    got += n;
  }
  PR_DEBUG("####post result:%s", text.c_str());
  cJSON* root = cJSON_Parse(text.c_str());
  if (!root) {
    PR_ERR("json parse fail. Rev:%.64s", text.c_str());
    return -802;
  }
  // Detaching moves the item out of the tree, so deleting root does not free it and the caller
  // must cJSON_Delete it. A reply without "result" sets *result to NULL and still returns 0.
  if (p->result) *p->result = cJSON_DetachItemFromObject(root, "result");
  cJSON_Delete(root);
  return 0;
}

}  // namespace

int post_data_to_ai_server(const char* url, uint64_t time_ms, const char* gw_id,
                           const char* sign_method, const char* sign, const char* session_id,
                           const char* detect_type, const uint8_t* data, uint32_t len,
                           cJSON** result) {
  // "pic_stop" is the one detect type that may come without a picture.
  const bool stop = detect_type && std::strcmp(detect_type, "pic_stop") == 0;
  if (!url || !gw_id || !sign || !sign_method || !detect_type || (!stop && (!data || !len))) {
    PR_ERR("input is invalid");
    return -2;
  }
  AiPost p{time_ms, gw_id, sign_method, sign, session_id, detect_type, result};
  // A null data pointer forces the length to 0, whatever len says.
  int r =
      http_inf_client_post(url, read_reply, data, data ? len : 0, add_ai_headers, &p, nullptr, &p);
  if (r != 0) PR_ERR("Post Data Return Fail.%d", r);
  return r;
}
