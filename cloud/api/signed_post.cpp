// The signed POST every cloud API call goes through, and the reply handler it installs.
#include "cloud/api/signed_post.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/api/cloud_clock.h"
#include "cloud/http/http_driver.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/tls/tls_wrapper.h"

namespace {

// Sends a cloud request and feeds the reply to the codec. __iot_common_post builds the signed
// query and encrypted body, then calls the HTTP client with __httpc_gw_common_cb. That callback
// reads the body, decodes it and sets the cloud clock from a signed reply. The httpc_common_post
// and iot_httpc_common_post families lead into it and add the stored URL, key and, for the iot_
// ones, the device ID.
constexpr int kChunkStep = 30720;
constexpr int kReadPiece = 2048;

// Carries the key and the result pointer to the reply callback through resp->extra. Both are
// borrowed, and the object lives on the stack of __iot_common_post.
struct PostCtx {
  const char* key;
  cJSON** result;
};

// Collects the reply body: chunked in growing steps, or exactly Content-Length bytes.
int read_reply(HTTP_INF_RESP_S* resp, std::string* out) {
  if (resp->chunked) {
    out->reserve(kChunkStep);
    uint8_t piece[kReadPiece];
    for (;;) {
      int n = resp->read(resp->session, piece, kReadPiece);
      if (n < 1) break;
      // Tested before appending, so the collected body cannot pass CLOUD_REPLY_MAX even when the
      // total length is not known in advance.
      if (out->size() + static_cast<size_t>(n) > CLOUD_REPLY_MAX) {
        PR_ERR("reply larger than %d", CLOUD_REPLY_MAX);
        return -918;
      }
      // Asks for one more fixed step when the piece would fill the buffer, for example from 30720
      // to 61440 bytes.
      if (out->size() + static_cast<size_t>(n) >= out->capacity()) {
        out->reserve(out->capacity() + kChunkStep);
        PR_DEBUG("chunk_num.%zu", out->capacity() / kChunkStep);
      }
      out->append(reinterpret_cast<char*>(piece), static_cast<size_t>(n));
    }
    PR_DEBUG("total_len:%zu", out->size());
    return 0;
  }
  // The body stays empty here, and cloud_decode_reply then reports it as -802.
  if (resp->content_length <= 0) return 0;
  if (resp->content_length > CLOUD_REPLY_MAX) {
    PR_ERR("reply larger than %d", CLOUD_REPLY_MAX);
    return -918;
  }
  out->resize(static_cast<size_t>(resp->content_length));
  int32_t got = 0;
  // A read may return less than asked for, so it repeats until the announced length is reached. An
  // early end gives -932, a read error -918.
  while (got < resp->content_length) {
    int n = resp->read(resp->session, reinterpret_cast<uint8_t*>(&(*out)[static_cast<size_t>(got)]),
                       resp->content_length - got);
    if (n < 0) {
      PR_ERR("http rev data fail.%d", n);
      return -918;
    }
    if (n == 0) {
      PR_ERR("http rev data fail.%d", n);
      return -932;
    }
    got += n;
  }
  return 0;
}

// Shared by http_url and http_active_url: a pointer returned by one is valid until the same thread
// calls either again.
thread_local std::string t_url_copy;

std::mutex g_count_mu;
std::map<std::string, uint32_t> g_counts;

}  // namespace

extern "C" int __httpc_gw_common_cb(HTTP_INF_RESP_S* resp) {
  auto* ctx = static_cast<PostCtx*>(resp->extra);
  std::string body;
  int ret = read_reply(resp, &body);
  if (ret != 0) return ret;
  uint32_t t = 0;
  int has_t = 0;
  // Only a TLS session whose certificate checked out is a verified one (a probe's is not).
  int tls_verified = resp->session && vexo_tls_verified(resp->session->tls) ? 1 : 0;
  ret = cloud_decode_reply(body.data(), body.size(), ctx ? ctx->key : nullptr, tls_verified,
                           ctx ? ctx->result : nullptr, &t, &has_t);
  // Runs before the return code is looked at, so a signed error reply sets the clock too.
  if (has_t) {
    PR_DEBUG("call time-set %u", t);
    cloud_time_set(t);
  }
  return ret;
}

int __iot_common_post(const char* url, const char* api, const char* version, const char* uuid,
                      const char* key, const char* dev_id, char* body, uint32_t body_size,
                      const char* other, cJSON** result) {
  if (!url || !api || !key) return -2;
  {
    std::lock_guard<std::mutex> g(g_count_mu);
    // Counts attempts, not successes: the call is counted before the URL is built or anything is
    // sent.
    g_counts[api]++;
  }
  HTTP_URL_H_S* h = create_http_url_h(0, 10);
  if (!h) {
    PR_ERR("create_http_url_h error");
    return -716;
  }
  int ret = fill_url_head(h, url);
  if (ret != 0) {
    PR_ERR("set url fail.ret:%d %s", ret, url);
    del_http_url_h(h);
    return ret;
  }
  // Read once, so the query and the encrypted body carry the same time even if the clock moves in
  // between.
  uint32_t t = cloud_time_now();
  char tbuf[16];
  std::snprintf(tbuf, sizeof(tbuf), "%u", t);
  struct {
    const char* n;
    const char* v;
  } params[] = {{"a", api},  {"devId", dev_id}, {"et", "1"},   {"other", other},
                {"t", tbuf}, {"uuid", uuid},    {"v", version}};
  for (const auto& p : params) {
    if (!p.v) continue;
    ret = fill_url_param(h, p.n, p.v);
    if (ret != 0) {
      PR_ERR("Make Full URL Fail.");
      del_http_url_h(h);
      return ret;
    }
  }
  // The parameters and the URL head are copied out before the handle is freed. The list is sorted
  // and signed afterwards.
  std::vector<std::string> list;
  for (int i = 0; i < h->params->cnt; ++i) list.emplace_back(h->params->pos[i]);
  std::string base(h->text, h->len);
  del_http_url_h(h);
  std::string query;
  if (cloud_sign_params(&list, key, &query) != 0) {
    PR_ERR("Make Full URL Fail.");
    return -2;
  }
  // Leaves room for a terminator within 1024 bytes: head and query together may have up to 1023
  // characters.
  if (base.size() + query.size() + 1 > 1024) {
    PR_ERR("Make Full URL Fail.");
    return -704;
  }
  std::string full = base + query;

  if (body) {
    size_t blen = std::strlen(body);
    // The body needs at least 20 spare bytes: a text of 100 characters needs a body_size of 120 or
    // more. Testing body_size < blen first keeps the unsigned subtraction from wrapping.
    if (blen == 0 || body_size < blen || body_size - blen < 20) {
      PR_ERR("left size too small.%u %zu", body_size, blen);
      return -2;
    }
  }
  std::string form;
  ret = cloud_encrypt_form(body, t, key, &form);
  if (ret != 0) {
    PR_ERR("AES Post Data Fail.");
    return ret;
  }
  // The query can hold the binding token: log the API, not the URL.
  PR_DEBUG("Post API: %s", api);
  PostCtx ctx{key, result};
  ret = http_inf_client_post(full.c_str(), __httpc_gw_common_cb,
                             reinterpret_cast<const uint8_t*>(form.data()),
                             static_cast<uint32_t>(form.size()), nullptr, nullptr, &ctx, result);
  if (ret != 0) PR_ERR("Post Data Return Fail.%d", ret);
  return ret;
}

// Prefers the stored HTTPS address and falls back to the HTTP one. With neither set it returns an
// empty string, not null.
const char* http_url(void) {
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  t_url_copy = a.hs_url[0] ? a.hs_url : a.h_url;
  if (t_url_copy.empty()) PR_ERR("http url and https url are all NULL");
  return t_url_copy.c_str();
}

// Picks the address like http_url, but also turns certificate loading on when the HTTPS one is
// chosen.
const char* http_active_url(void) {
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  if (a.hs_url[0]) {
    vexo_tls_set_load_cert(1);
    t_url_copy = a.hs_url;
  } else {
    t_url_copy = a.h_url;
  }
  if (t_url_copy.empty()) PR_ERR("http url and https url are all NULL");
  return t_url_copy.c_str();
}

int httpc_common_post_simple(const char* api, const char* version, const char* uuid,
                             const char* dev_id, char* body, uint32_t body_size, const char* other,
                             cJSON** result) {
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  std::string url = http_url();
  return __iot_common_post(url.c_str(), api, version, uuid, a.key, dev_id, body, body_size, other,
                           result);
}

// For callers with a read-only body: copies it into a buffer with 30 spare bytes, enough for the
// 20 that __iot_common_post demands. A null body is passed on as null with size 0.
int httpc_common_post(const char* api, const char* version, const char* uuid, const char* dev_id,
                      const char* body, const char* other, cJSON** result) {
  if (!body) return httpc_common_post_simple(api, version, uuid, dev_id, nullptr, 0, other, result);
  size_t n = std::strlen(body);
  std::vector<char> copy(n + 30, '\0');
  std::memcpy(copy.data(), body, n);
  return httpc_common_post_simple(api, version, uuid, dev_id, copy.data(),
                                  static_cast<uint32_t>(copy.size()), other, result);
}

// Sends the stored device ID without uuid or "other". The body buffer is the caller's and must
// include the spare bytes; iot_httpc_common_post takes a plain constant string instead.
int iot_httpc_common_post_simple(const char* api, const char* version, char* body,
                                 uint32_t body_size, cJSON** result) {
  vexo_tls_set_load_cert(1);
  char id[26];
  gw_get_dev_id_copy(id);
  return httpc_common_post_simple(api, version, nullptr, id, body, body_size, nullptr, result);
}

int iot_httpc_common_post(const char* api, const char* version, const char* body, cJSON** result) {
  vexo_tls_set_load_cert(1);
  char id[26];
  gw_get_dev_id_copy(id);
  return httpc_common_post(api, version, nullptr, id, body, nullptr, result);
}

// Returns 0 for an API that has not been called; a null name is looked up as an empty one.
uint32_t cloud_api_calls(const char* api) {
  std::lock_guard<std::mutex> g(g_count_mu);
  auto it = g_counts.find(api ? api : "");
  return it == g_counts.end() ? 0 : it->second;
}
