// HTTP request driver: one whole request per session, and the range-resuming file download.
#include "cloud/http/http_driver.h"

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "cloud/log/log_seq.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/sdk_port.h"

namespace {

// Runs one HTTP exchange per call and builds picture and file downloads on top of it. The get,
// post and put wrappers each fill a request and pass it to one common function, which opens a
// session, sends, reads the head, hands the body to a callback and closes again. The file download
// repeats that exchange; its context carries the offset, the unconsumed bytes and a running
// SHA-256 from one attempt to the next, so that resumed parts form one stream. Separate helpers
// assemble a URL with its parameters in one allocation and keep a shared log sequence, whose
// getter gives null until its init has succeeded.
constexpr int kFileAttempts = 20;
constexpr int kPicAttempts = 2;
// Atomic, so the pause can be changed while another thread is downloading; the new value counts
// from the next pause.
std::atomic<uint32_t> g_retry_pause_ms{5000};

// State of one whole download, kept across its attempts. It is allocated together with the receive
// buffer, which follows it directly in memory.
struct FileCtx {
  void* handler_ctx;
  HTTP_FILE_DATA_CB handler;
  uint32_t attempt_recv;  // bytes received in the current attempt
  // Moves only between attempts, by the bytes the ended attempt took in. It also counts bytes
  // still pending in buf, since those are already here and must not be requested again.
  uint32_t offset;        // range start of the next attempt
  // Zero means the length is not known; no range is then requested.
  uint32_t file_len;
  uint32_t buf_size;
  uint8_t* buf;
  uint32_t pending;  // bytes left unconsumed by the handler
  uint32_t total_recv;
  // Runs over the bytes the handler has consumed, in file order; pending bytes are added once they
  // are consumed.
  mbedtls_sha256_context sha;
  bool restart_from_zero;  // a resume answered with the whole file
};

void pause_retry() {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_pause_ms.load()));
}

int read_fn(HTTP_SESSION_S* s, uint8_t* buf, int32_t size) {
  return http_read_content(s, buf, size);
}

// The end of one download attempt: whether the whole body came.
int download_result(uint32_t got, uint32_t content_length, uint32_t offset) {
  PR_DEBUG("This Time Download %u Byte. Offset:%u", got, offset);
  // Only a shortfall is an error. The offset plays no part in the result and is just logged.
  if (got < content_length) {
    PR_ERR("download finish this time.But Content Is Not Enough %u %u", got, content_length);
    return -932;
  }
  PR_DEBUG("download success this time");
  return 0;
}

// Fills the caller's buffer with the body. On entry pic->size is the capacity, on return the
// number of bytes received, also after a short download.
int getpic_cb(HTTP_INF_RESP_S* resp) {
  auto* pic = static_cast<HTTP_PIC_S*>(resp->user_data);
  if (resp->chunked) return -1;
  if (resp->status != 200) {
    // An error page is never taken as the picture.
    PR_ERR("picture download status %d", resp->status);
    return -1;
  }
  uint32_t cap = pic->size;
  uint32_t cl = static_cast<uint32_t>(resp->content_length);
  pic->recv_len = 0;
  // Stops at the announced length or at a full buffer, whichever comes first. A 5000-byte picture
  // with a 4096-byte buffer ends at 4096 and is reported as -932, not as a truncated success.
  while (pic->recv_len < cl && pic->recv_len < cap) {
    int n = resp->read(resp->session, pic->buf + pic->recv_len,
                       static_cast<int32_t>(cap - pic->recv_len));
    if (n < 0) {
      PR_ERR("socket rev error %d", n);
      // A read error only ends the loop; the length check below turns the missing bytes into the
      // failure.
      break;
    }
    if (n == 0) {
      PR_DEBUG("socket rev empty this time");
      break;
    }
    pic->recv_len += static_cast<uint32_t>(n);
  }
  pic->size = pic->recv_len;
  return download_result(pic->recv_len, cl, 0);
}

// Receives the body of one attempt and feeds it to the handler piece by piece. The counters are
// left as they stand on an error, because the download loop computes the next offset from them.
int getfile_cb(HTTP_INF_RESP_S* resp) {
  auto* c = static_cast<FileCtx*>(resp->user_data);
  if (resp->chunked) return -1;
  if (c->offset > 0) {
    // A resume must continue the file: a full body (200) at an offset would be appended
    // as if it were the rest. Start again from zero instead, with a fresh digest.
    if (resp->status != 206) {
      PR_ERR("resume at %u answered %d, download again from the start", c->offset, resp->status);
      c->restart_from_zero = true;
      // This code makes the download loop drop its progress and fetch the whole file once.
      return -719;
    }
  } else if (resp->status != 200 && resp->status != 206) {
    PR_ERR("file download status %d", resp->status);
    return -711;
  }
  uint32_t cl = static_cast<uint32_t>(resp->content_length);
  c->attempt_recv = 0;
  while (c->attempt_recv < cl) {
    // New data goes behind what the handler left over. A handler that leaves a completely full
    // buffer can never progress, so that ends the attempt.
    uint32_t room = c->buf_size - c->pending;
    if (room == 0) {
      PR_ERR("data handle error %d", -1);
      return -1;
    }
    int n = resp->read(resp->session, c->buf + c->pending, static_cast<int32_t>(room));
    if (n < 0) {
      PR_ERR("socket rev error %d", n);
      PR_ERR("download error this time %d", -918);
      return -918;
    }
    if (n == 0) {
      PR_DEBUG("socket rev empty this time");
      break;
    }
    uint32_t have = c->pending + static_cast<uint32_t>(n);
    uint32_t remain = 0;
    // The total passed here does not yet include this read. The first byte of buf therefore lies
    // at file position total_recv minus pending.
    int r = c->handler(c->handler_ctx, c->file_len, c->total_recv, c->buf, have, &remain);
    if (r != 0) {
      PR_ERR("data handle error %d", r);
      // The counters have not moved yet, so a retry requests this piece again and places it behind
      // the same pending bytes.
      return r;
    }
    // Keeps the subtraction below from wrapping when the handler reports more left over than it
    // was given.
    if (remain > have) remain = have;
    uint32_t used = have - remain;
    PR_TRACE("download %u bytes and handle remain %u bytes", static_cast<unsigned>(n), remain);
    // With 100 bytes pending and 400 read, have is 500; if the handler leaves 50, the first 450
    // are hashed and the last 50 move to the front. Hashing all 500 would count those 50 twice, as
    // they are presented again with the next read.
    mbedtls_sha256_update_ret(&c->sha, c->buf, used);
    if (remain && used) std::memmove(c->buf, c->buf + used, remain);
    c->pending = remain;
    c->attempt_recv += static_cast<uint32_t>(n);
    c->total_recv += static_cast<uint32_t>(n);
  }
  return download_result(c->attempt_recv, cl, c->offset);
}

// Returns the context to the state before the first byte. The handler is not told separately: it
// sees the received total at 0 again and has to take the data as the start of the file.
void file_ctx_restart(FileCtx* c) {
  mbedtls_sha256_free(&c->sha);
  mbedtls_sha256_init(&c->sha);
  mbedtls_sha256_starts_ret(&c->sha, 0);
  c->offset = 0;
  c->total_recv = 0;
  c->pending = 0;
  c->attempt_recv = 0;
}

}  // namespace

void http_set_retry_pause_ms(uint32_t ms) {
  g_retry_pause_ms = ms;
}

// Performs one exchange and returns the handler's result, or -706 for open, -707 for prepare, -708
// for send, -711 for the response head and -719 for an unusable range answer. The handler runs
// only once a head has been read.
int __http_inf_com_hanle(const HTTP_REQUEST_S* req, const char* url, uint32_t flags,
                         HTTP_INF_HANDLER handler, void* extra, void* user_data) {
  if (!req || !url || !handler) return -2;
  HTTP_SESSION_S* s = nullptr;
  int ret = http_open_session(&s, url, 0, 0);
  if (ret != 0) {
    // The query may hold a binding token: only the part before it is logged.
    PR_ERR("Open session failed: %.*s (%d)", static_cast<int>(std::strcspn(url, "?")), url, ret);
    return -706;
  }
  HTTP_RESP_HEADER_S* hdr = nullptr;
  if (http_prepare_req(s, req, flags) != 0) {
    PR_ERR("Prepare request failed: %d", ret);
    ret = -707;
  } else if ((ret = http_send_request(s, req)) != 0) {
    PR_ERR("Send request failed: %d", ret);
    ret = -708;
  } else if ((ret = http_get_response_hdr(s, &hdr)) != 0) {
    PR_ERR("Get resp header failed: %d", ret);
    ret = -711;
  } else if ((flags & HTTP_FLAG_RANGE) &&
             (hdr->content_length == 0 || (hdr->status != 206 && hdr->status != 200) ||
              (hdr->accept_ranges && strcasecmp(hdr->accept_ranges, "bytes") != 0))) {
    PR_ERR("Server Maybe Not support download in range. %u %d %s",
           static_cast<unsigned>(hdr->content_length), hdr->status,
           hdr->accept_ranges ? hdr->accept_ranges : "");
    ret = -719;
  } else {
    HTTP_INF_RESP_S resp{};
    resp.chunked = hdr->chunked;
    resp.content_length = hdr->content_length;
    resp.session = s;
    resp.read = read_fn;
    resp.user_data = user_data;
    resp.status = hdr->status;
    resp.extra = extra;
    ret = handler(&resp);
  }
  // Reached on every path after a successful open, so the session is valid for the handler only
  // during its call.
  http_close_session(&s);
  return ret;
}

int http_inf_client_get(const char* url, HTTP_INF_HANDLER handler, void* user_data) {
  if (!url || !handler) return -2;
  HTTP_REQUEST_S req{};
  req.method = HTTP_GET;
  req.url = url;
  req.version = 1;
  return __http_inf_com_hanle(&req, url, HTTP_FLAG_UA | HTTP_FLAG_KEEP_ALIVE, handler, nullptr,
                              user_data);
}

int http_inf_client_get_file(const char* url, HTTP_INF_HANDLER handler, void* user_data,
                             uint32_t range_start, uint32_t range_len) {
  if (!url || !handler) return -2;
  HTTP_REQUEST_S req{};
  req.method = HTTP_GET;
  req.url = url;
  req.version = 1;
  req.range_start = range_start;
  req.range_len = range_len;
  // A zero length leaves the range flag out, which makes this a plain request for the whole file.
  uint32_t flags = HTTP_FLAG_UA | HTTP_FLAG_KEEP_ALIVE | (range_len ? HTTP_FLAG_RANGE : 0);
  return __http_inf_com_hanle(&req, url, flags, handler, nullptr, user_data);
}

int http_inf_client_post(const char* url, HTTP_INF_HANDLER handler, const uint8_t* body,
                         uint32_t body_len, HTTP_HDR_HOOK hook, void* hook_data, void* extra,
                         void* user_data) {
  if (!url || !handler) return -2;
  HTTP_REQUEST_S req{};
  req.method = HTTP_POST;
  req.url = url;
  req.version = 1;
  req.body = body;
  req.body_len = static_cast<int32_t>(body_len);
  req.add_headers = hook;
  req.hook_data = hook_data;
  return __http_inf_com_hanle(&req, url, HTTP_FLAG_UA | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_FORM,
                              handler, extra, user_data);
}

static int client_custom(int method, const char* url, HTTP_INF_HANDLER handler, const uint8_t* body,
                         uint32_t body_len, HTTP_HDR_HOOK hook, void* hook_data, void* user_data) {
  if (!url || !handler) return -2;
  HTTP_REQUEST_S req{};
  req.method = method;
  req.url = url;
  req.version = 1;
  req.body = body;
  req.body_len = static_cast<int32_t>(body_len);
  req.add_headers = hook;
  req.hook_data = hook_data;
  // No flags are set, unlike in the plain post, which asks for the user agent, keep-alive and form
  // ones; extra headers come from the caller's hook.
  return __http_inf_com_hanle(&req, url, 0, handler, nullptr, user_data);
}

int http_inf_client_post_custom(const char* url, HTTP_INF_HANDLER handler, const uint8_t* body,
                                uint32_t body_len, HTTP_HDR_HOOK hook, void* hook_data,
                                void* user_data) {
  return client_custom(HTTP_POST, url, handler, body, body_len, hook, hook_data, user_data);
}

int http_inf_client_put_custom(const char* url, HTTP_INF_HANDLER handler, const uint8_t* body,
                               uint32_t body_len, HTTP_HDR_HOOK hook, void* hook_data,
                               void* user_data) {
  return client_custom(HTTP_PUT, url, handler, body, body_len, hook, hook_data, user_data);
}

// Puts the struct, the text area and the parameter table into one block, so a single free releases
// it all. A size of 0 becomes 1024.
HTTP_URL_H_S* create_http_url_h(uint16_t size, uint8_t max_params) {
  if (size == 0) size = 1024;
  size_t tbl = sizeof(HTTP_PARAM_TBL_S) + sizeof(char*) * max_params;
  auto* h = static_cast<HTTP_URL_H_S*>(
      std::calloc(1, sizeof(HTTP_URL_H_S) + size + tbl + alignof(void*)));
  if (!h) return nullptr;
  h->text = reinterpret_cast<char*>(h + 1);
  uintptr_t t = reinterpret_cast<uintptr_t>(h->text + size);
  // Rounds up to pointer alignment, since the text size can be odd: with 8-byte alignment an
  // address ending in 0x05 becomes 0x08. The extra alignof bytes in the allocation pay for this
  // shift.
  t = (t + alignof(void*) - 1) & ~(uintptr_t)(alignof(void*) - 1);
  h->params = reinterpret_cast<HTTP_PARAM_TBL_S*>(t);
  h->params->max = max_params;
  h->params->cnt = 0;
  h->size = size;
  h->end = h->text;
  h->len = 0;
  return h;
}

// Stores the base URL and forgets earlier parameters, so it has to come before them. The end
// pointer is set behind the NUL, where the first parameter will start.
int fill_url_head(HTTP_URL_H_S* h, const char* url) {
  if (!h || !url) return -2;
  size_t n = std::strlen(url);
  if (n + 1 > h->size) return -704;
  std::memcpy(h->text, url, n + 1);
  h->len = static_cast<uint16_t>(n);
  h->end = h->text + n + 1;
  h->params->cnt = 0;
  return 0;
}

int fill_url_param(HTTP_URL_H_S* h, const char* name, const char* value) {
  if (!h || !name || !value) return -2;
  if (h->params->cnt >= h->params->max) return -705;
  // True for the first parameter only: afterwards the base ends in "?" and stays untouched, which
  // matters because growing it would overwrite the parameter behind it.
  if (h->len > 0 && h->text[h->len - 1] != '?') {
    // The "?" replaces the base's NUL and the base grows by one.
    if (h->end + 1 > h->text + h->size) return -704;
    h->text[h->len] = '?';
    h->len++;
    h->text[h->len] = '\0';
    h->end = h->text + h->len + 1;
  }
  size_t room = static_cast<size_t>(h->text + h->size - h->end);
  int n = std::snprintf(h->end, room, "%s=%s", name, value);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= room) {
    *h->end = '\0';
    return -704;
  }
  h->params->pos[h->params->cnt++] = h->end;
  h->end += n + 1;
  return 0;
}

void del_http_url_h(HTTP_URL_H_S* h) {
  std::free(h);
}

int httpc_get_pic(const char* url, HTTP_PIC_S* pic) {
  if (!url || !pic || !pic->buf) {
    PR_ERR("invalid param");
    return -2;
  }
  PR_DEBUG("begin to download file. url:%.*s", static_cast<int>(std::strcspn(url, "?")), url);
  uint32_t cap = pic->size;
  int ret = -1;
  for (int i = 0; i < kPicAttempts; ++i) {
    PR_DEBUG("try:%d", i);
    // The callback has replaced the size with the received count, so the capacity must be restored
    // before another try.
    pic->size = cap;
    ret = http_inf_client_get(url, getpic_cb, pic);
    if (ret == 0) {
      PR_DEBUG("download file finish");
      return 0;
    }
    if (i + 1 < kPicAttempts) pause_retry();
  }
  return ret;
}

int http_get_pic(const char* url, HTTP_PIC_S* pic) {
  return httpc_get_pic(url, pic);
}

// Downloads a file through the handler, resuming after failures, and writes a keyed digest of its
// content. Up to 20 attempts are made, with 19 pauses between them, 95 seconds in total at the
// default pause of 5 seconds. The digest is written only when the download succeeded.
int httpc_get_file_v10(const char* url, uint32_t buf_size, HTTP_FILE_DATA_CB cb, void* ctx,
                       uint32_t file_len, const uint8_t* key, uint32_t key_len,
                       uint8_t digest[32]) {
  if (!url || !buf_size || !cb || !digest) {
    PR_ERR("invalid param");
    return -2;
  }
  auto* c = static_cast<FileCtx*>(std::calloc(1, sizeof(FileCtx) + buf_size));
  if (!c) {
    PR_ERR("malloc fails %u", buf_size);
    return -3;
  }
  c->handler_ctx = ctx;
  c->handler = cb;
  c->file_len = file_len;
  c->buf_size = buf_size;
  c->buf = reinterpret_cast<uint8_t*>(c + 1);
  mbedtls_sha256_init(&c->sha);
  mbedtls_sha256_starts_ret(&c->sha, 0);
  PR_DEBUG("begin to download file. total_len:%u url:%.*s", file_len,
           static_cast<int>(std::strcspn(url, "?")), url);

  int ret = -1;
  bool full_once = false;
  for (int i = 0; i < kFileAttempts; ++i) {
    // With a file of 1000 bytes and 300 received, the next attempt asks for 700 bytes from offset
    // 300.
    uint32_t missing = file_len > c->offset ? file_len - c->offset : 0;
    PR_DEBUG("try:%d offset:%u total_size:%u", i, c->offset, missing);
    c->restart_from_zero = false;
    if (full_once) {
      ret = http_inf_client_get_file(url, getfile_cb, c, 0, 0);
    } else {
      ret = http_inf_client_get_file(url, getfile_cb, c, c->offset, file_len ? missing : 0);
    }
    if (ret == 0) {
      PR_DEBUG("download file finish");
      break;
    }
    // Covers both a refused range request and a resume answered with the full file. The single
    // full download that follows is final: its failure is returned without more attempts.
    if (ret == -719 && !full_once) {
      PR_NOTICE("Server Not Support Range Mode. Try Download in Full Mode Once");
      // The whole file again from its first byte, with a fresh digest and counters.
      file_ctx_restart(c);
      full_once = true;
      ret = http_inf_client_get_file(url, getfile_cb, c, 0, 0);
      if (ret == 0) break;
      mbedtls_sha256_free(&c->sha);
      std::free(c);
      return ret;
    }
    if (full_once) break;
    c->offset += c->attempt_recv;
    // An attempt that fails before its callback runs does not reset this counter; a stale value
    // would be added to the offset again and skip part of the file.
    c->attempt_recv = 0;
    // For example, with file_len 1000 and an announced 1200, the attempt ends short with -932
    // although offset has reached 1000.
    if (file_len && c->offset >= file_len) {
      // Every byte of the file is in (the server over-stated its length); the digest decides.
      ret = 0;
      break;
    }
    if (i + 1 < kFileAttempts) pause_retry();
  }
  if (ret != 0) {
    mbedtls_sha256_free(&c->sha);
    std::free(c);
    return ret;
  }
  uint8_t sum[32];
  mbedtls_sha256_finish_ret(&c->sha, sum);
  mbedtls_sha256_free(&c->sha);
  char hex[65];
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    // High half of the byte first, in upper case: 0x3C becomes "3C". The letter case is part of
    // the digest's input, so changing it changes the result.
    hex[2 * i] = kHex[sum[i] >> 4];
    hex[2 * i + 1] = kHex[sum[i] & 15];
  }
  hex[64] = '\0';
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // The digest is an HMAC-SHA256 over the 64 hex characters, not over the 32 raw hash bytes;
  // whoever compares it must compute it the same way.
  ret = mbedtls_md_hmac(md, key ? key : reinterpret_cast<const uint8_t*>(""), key ? key_len : 0,
                        reinterpret_cast<const uint8_t*>(hex), 64, digest);
  std::free(c);
  return ret;
}

int http_get_file(const char* url, uint32_t buf_size, HTTP_FILE_DATA_CB cb, void* ctx,
                  uint32_t file_len, const uint8_t* key, uint32_t key_len, uint8_t digest[32]) {
  return httpc_get_file_v10(url, buf_size, cb, ctx, file_len, key, key_len, digest);
}

namespace {
std::mutex g_http_log_seq_mu;
LOG_SEQ_S* g_http_log_seq = nullptr;  // lives to the end of the process
}  // namespace

// Creates the log sequence once; further calls return 0 without creating another. After a failure
// the pointer is null again, so a later call can retry.
int http_log_seq_init(void) {
  std::lock_guard<std::mutex> lk(g_http_log_seq_mu);
  if (g_http_log_seq) return 0;
  int r = create_log_seq("http", log_serv_handle_err_log_seq_cb, &g_http_log_seq);
  if (r != 0) {
    PR_ERR("create log seq <http> fail..%d", r);
    g_http_log_seq = nullptr;
  }
  return r;
}

struct LOG_SEQ_S* http_log_seq_get(void) {
  std::lock_guard<std::mutex> lk(g_http_log_seq_mu);
  return g_http_log_seq;
}
