// HTTP client sessions: connect (plain or TLS), request head, response head and body reads.
#include "cloud/http/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cloud/http/store_route.h"
#include "cloud/port/sdk_port.h"

namespace {

// Bounds the TCP connect and, as SO_SNDTIMEO, each later send.
constexpr int kSendTimeoutMs = 12000;
// Applies to each wait for data, not to a whole response, so a slow body may take longer in total.
constexpr int kRecvTimeoutMs = 10000;
constexpr int kTlsHandshakeTimeoutS = 10;

// Indexed by the request's method; the empty entry 0 is not reached because http_prepare_req
// checks the range first.
const char* const kMethodText[] = {nullptr, "GET", "HEAD", "POST", "PUT"};

std::atomic<HTTP_CONNECT_MAP_FN> g_connect_map{nullptr};

// A host that starts with a letter is looked up by name; anything else must be a dotted IPv4
// address. Only IPv4 is asked for, which makes the cast to sockaddr_in valid, and the first result
// is taken.
bool resolve_host(const char* host, struct in_addr* out) {
  if (std::isalpha(static_cast<unsigned char>(host[0]))) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
      PR_ERR("No entry for host %s found", host);
      return false;
    }
    *out = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
  }
  return inet_pton(AF_INET, host, out) == 1;
}

// Returns 1 when readable, 0 on time-out and -1 on an error. 1500 ms becomes 1 s and 500000 us. On
// Linux select leaves the remaining time in tv, so a retry after a signal does not start the wait
// again.
int wait_readable(int fd, int timeout_ms) {
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(fd, &rfds);
  struct timeval tv {};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  int r;
  do {
    r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A blocking connect could wait far longer than the caller allows, so the socket is made
// non-blocking, connected and waited on with select. The time-out counts in whole seconds: 12000
// ms gives 12 s.
int connect_bounded(int fd, const struct sockaddr_in* sa, int timeout_ms) {
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int r = connect(fd, reinterpret_cast<const struct sockaddr*>(sa), sizeof(*sa));
  if (r < 0 && errno == EINPROGRESS) {
    fd_set wfds;
    FD_ZERO(&wfds);
    FD_SET(fd, &wfds);
    struct timeval tv {};
    tv.tv_sec = timeout_ms / 1000;
    do {
      r = select(fd + 1, nullptr, &wfds, nullptr, &tv);
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      int err = 0;
      socklen_t l = sizeof(err);
      // The socket turns writable after a refused connect as well as after a good one; SO_ERROR
      // tells them apart.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      r = err == 0 ? 0 : -1;
      errno = err;
    } else {
      r = -1;
      errno = ETIMEDOUT;
    }
  }
  // Blocking mode comes back on each path, because send_all and SO_SNDTIMEO count on a blocking
  // socket.
  fcntl(fd, F_SETFL, fl);
  return r;
}

// Data-phase transport of the TLS wrapper over the session's socket.
int tls_http_send_cb(void* ctx, const unsigned char* buf, size_t len) {
  auto* s = static_cast<HTTP_SESSION_S*>(ctx);
  ssize_t n = send(s->sockfd, buf, len, MSG_NOSIGNAL);
  // On this blocking socket EAGAIN means the send time-out ran out; it is passed on in the form
  // mbedTLS expects from a transport.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? MBEDTLS_ERR_SSL_WANT_WRITE : -1;
  return static_cast<int>(n);
}

int tls_http_recv_cb(void* ctx, unsigned char* buf, size_t len) {
  auto* s = static_cast<HTTP_SESSION_S*>(ctx);
  int r = wait_readable(s->sockfd, s->recv_timeout_ms);
  // Kept distinct from -1 so that raw_recv can report a time-out as -13 and not as a failed
  // connection.
  if (r == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
  if (r < 0) return -1;
  // select can report a socket readable and recv still find nothing. The read does not block, so
  // this is tried up to 20 times, 10 ms apart, about 200 ms in all.
  for (int i = 0; i < 20; ++i) {
    ssize_t n = recv(s->sockfd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PR_DEBUG("tls http recv again.len:%zu ret:%zd err:%d. try recv again %d", len, n, errno, i);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    PR_ERR("tls http recv fail.len:%zu ret:%zd err:%d", len, n, errno);
    return -1;
  }
  PR_ERR("tls http recv fail.len:%zu err:%d", len, errno);
  return -1;
}

// One read from the connection: count, -11 failure, -12 peer closed, -13 time-out.
int raw_recv(HTTP_SESSION_S* s, char* buf, int32_t size) {
  if (s->tls) {
    for (;;) {
      int n = vexo_tls_read(s->tls, reinterpret_cast<uint8_t*>(buf), static_cast<uint32_t>(size));
      if (n > 0) return n;
      // Neither code is an error: mbedTLS uses them to ask for the same call again.
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (n == MBEDTLS_ERR_SSL_TIMEOUT) {
        PR_ERR("http socket recv select time out. err:%d", n);
        return -13;
      }
      // A TLS close notice and a plain end of stream both count as the peer having closed.
      if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return -12;
      return -11;
    }
  }
  int r = wait_readable(s->sockfd, s->recv_timeout_ms);
  if (r == 0) {
    PR_ERR("http socket recv select time out. err:%d", errno);
    return -13;
  }
  if (r < 0) {
    PR_ERR("select fail %d err:%d", r, errno);
    return -11;
  }
  ssize_t n = recv(s->sockfd, buf, static_cast<size_t>(size), 0);
  if (n == 0) return -12;
  if (n < 0) return -11;
  return static_cast<int>(n);
}

// Serves prefetched bytes of buf first, then reads from the connection.
int recv_buf(HTTP_SESSION_S* s, char* buf, int32_t size) {
  // Returns what is left of the prefetch even when that is less than asked: with 30 bytes left and
  // size 100 the result is 30, and the next call reads the connection. Callers that need an exact
  // count must loop.
  if (s->prefetch_pos < s->prefetch_len) {
    int32_t n = s->prefetch_len - s->prefetch_pos;
    if (n > size) n = size;
    std::memcpy(buf, s->buf + s->prefetch_pos, static_cast<size_t>(n));
    s->prefetch_pos += n;
    return n;
  }
  return raw_recv(s, buf, size);
}

// Answers 0 or -1, not a count: a partial send is continued until all is out, and a send that
// times out fails the whole call.
int send_all(HTTP_SESSION_S* s, const char* data, int32_t len) {
  if (len <= 0) return 0;
  if (s->tls)
    return vexo_tls_write(s->tls, reinterpret_cast<const uint8_t*>(data),
                          static_cast<uint32_t>(len)) == len
               ? 0
               : -1;
  int32_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the process.
    ssize_t n = send(s->sockfd, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
    if (n <= 0) return -1;
    done += static_cast<int32_t>(n);
  }
  return 0;
}

// Closes the account of one response. With keep-alive the session goes back to HTTP_SESS_CONN and
// can take another request; otherwise it ends in HTTP_SESS_DONE_CLOSE, where further content reads
// return 0.
void end_transaction(HTTP_SESSION_S* s) {
  if (s->outstanding > 0) s->outstanding--;
  s->read_count = 0;
  s->state = s->resp.keep_alive ? HTTP_SESS_CONN : HTTP_SESS_DONE_CLOSE;
}

// A line goes in whole or not at all. snprintf may have written part of it, so the terminator is
// put back at the old end and head_len is left unchanged.
int append_head(HTTP_SESSION_S* s, const char* fmt, const char* a, const char* b) {
  int room = HTTP_BUF_SIZE - s->head_len;
  int n = std::snprintf(s->buf + s->head_len, static_cast<size_t>(room), fmt, a, b);
  if (n < 0 || n >= room) {
    s->buf[s->head_len] = '\0';
    return -2;
  }
  s->head_len += n;
  return 0;
}

// Consumes the CR LF that follows the chunk data, or the closing empty line after the chunk of
// size 0. It loops because the prefetch may end between the two bytes.
int zap_chunk_boundary(HTTP_SESSION_S* s) {
  char crlf[2];
  int got = 0;
  while (got < 2) {
    int n = recv_buf(s, crlf + got, 2 - got);
    if (n <= 0) {
      PR_ERR("Error while reading chunk len: %d", n);
      s->chunk_state = 4;
      return -2;
    }
    got += n;
  }
  if (crlf[0] != '\r' || crlf[1] != '\n') {
    s->chunk_state = 4;
    return -2;
  }
  return 0;
}

// Reads byte by byte, since bytes taken past the line could not be handed back to the chunk data.
// For "1a" and CR LF the loop stops with i = 2 and the chunk holds 26 bytes. A line of 32
// characters without a CR is refused.
int read_chunk_size(HTTP_SESSION_S* s) {
  char line[33];
  int i = 0;
  for (;;) {
    if (i >= 32) {
      PR_ERR("Unable to read length. Header corrupted.");
      return -2;
    }
    int n = recv_buf(s, line + i, 1);
    if (n <= 0) return n == 0 ? -2 : n;
    if (line[i] == '\r') {
      char nl;
      n = recv_buf(s, &nl, 1);
      if (n <= 0 || nl != '\n') {
        PR_ERR("Unable to read len. No newline");
        return -2;
      }
      break;
    }
    ++i;
  }
  int64_t v = http_parse_length_hex(line, static_cast<size_t>(i));
  if (v < 0) {
    PR_ERR("Chunk size invalid");
    return -2;
  }
  PR_TRACE("Chunk size: %d", static_cast<int>(v));
  s->chunk_size = static_cast<int32_t>(v);
  return 0;
}

}  // namespace

// The parts point into buf, so they last only as long as its contents. "host:8080?x=1" gives host
// "host", port 8080, resource "/?x=1" and no scheme. The port is 80 when none is written, whatever
// the scheme; the caller adjusts that.
int http_parse_URL(const char* url, char* buf, uint32_t buf_size, HTTP_URL_PARTS_S* parts) {
  if (!url || !buf || !parts) return -1;
  size_t ulen = std::strlen(url);
  // The copy can outgrow the URL: the 3 characters of "h?x" become h, NUL, slash, ?, x, NUL, which
  // is 6 bytes. This check is what makes the unbounded copies below fit.
  if (buf_size < ulen + 10) return -1;
  std::memset(parts, 0, sizeof(*parts));
  parts->port = 80;
  // Layout in buf: scheme NUL host NUL resource NUL (the 10 spare bytes hold the extra NULs).
  char* w = buf;
  const char* p = url;
  const char* sep = std::strstr(url, "://");
  if (sep) {
    std::memcpy(w, url, static_cast<size_t>(sep - url));
    w[sep - url] = '\0';
    parts->scheme = w;
    w += (sep - url) + 1;
    p = sep + 3;
  } else {
    PR_DEBUG("No scheme in given URL");
  }
  size_t hlen = std::strcspn(p, "/:?");
  std::memcpy(w, p, hlen);
  w[hlen] = '\0';
  parts->host = w;
  w += hlen + 1;
  p += hlen;
  if (*p == ':') {
    ++p;
    size_t plen = std::strcspn(p, "/?");
    int64_t port = http_parse_length_dec(p, plen);
    // The range check also keeps the cast to uint16_t exact.
    if (port <= 0 || port > 65535) {
      PR_ERR("Port number parsing failed: %.*s", static_cast<int>(plen), p);
      return -2;
    }
    parts->port = static_cast<uint16_t>(port);
    p += plen;
  }
  if (*p == '/') {
    std::strcpy(w, p);
    parts->resource = w;
  } else if (*p == '?') {
    // A query without a path: the resource is "/" followed by the query.
    w[0] = '/';
    std::strcpy(w + 1, p);
    parts->resource = w;
  } else {
    PR_DEBUG("No resource specified in given URL");
  }
  return 0;
}

// While a function is set, it takes the place of http_store_route for sessions opened from then
// on; nullptr brings the store route back.
void http_set_connect_map(HTTP_CONNECT_MAP_FN fn) {
  g_connect_map = fn;
}

// Opens the connection only; no request is sent. On success the caller owns the session and ends
// it with http_close_session. On a failure after the argument check *out is NULL and everything
// made so far is released. A failed TCP connect gives -7, a failed TLS connect the wrapper's own
// code.
int http_open_session(HTTP_SESSION_S** out, const char* url, uint32_t flags, int sock_tries) {
  if (!out || !url) return -1;
  *out = nullptr;
  auto* s = static_cast<HTTP_SESSION_S*>(std::calloc(1, sizeof(HTTP_SESSION_S)));
  if (!s) {
    PR_ERR("Could not allocate session object");
    return -2;
  }
  // One buffer serves in turn for the split URL, the request head, and the response head with the
  // first body bytes, so each use destroys the one before.
  s->buf = static_cast<char*>(std::calloc(1, HTTP_BUF_SIZE));
  if (!s->buf) {
    PR_ERR("Could not allocate prefetch buffer");
    std::free(s);
    return -2;
  }
  // Zero from calloc would be a valid descriptor, and fail would then close one that belongs to
  // someone else.
  s->sockfd = -1;
  s->hdr_fields = -1;
  s->recv_timeout_ms = kRecvTimeoutMs;
  // Releases whatever exists at that point. TLS goes first because it works over the socket closed
  // next.
  auto fail = [&](int code) {
    if (s->tls) vexo_tls_disconnect(s->tls);
    if (s->sockfd >= 0) close(s->sockfd);
    std::free(s->buf);
    std::free(s);
    return code;
  };
  if (std::strlen(url) >= HTTP_BUF_SIZE) {
    PR_ERR("Host name corrupt");
    return fail(-2);
  }
  HTTP_URL_PARTS_S parts;
  int ret = http_parse_URL(url, s->buf, HTTP_BUF_SIZE, &parts);
  if (ret != 0) return fail(ret);
  bool tls = (flags & 0x01) != 0;
  uint16_t port = parts.port;
  if (parts.scheme && std::strcmp(parts.scheme, "https") == 0) {
    PR_TRACE("Force enable TLS flag");
    tls = true;
    // An https URL without a port arrives here with the parser's default 80. One that spells out
    // port 80 looks the same and also goes to 443.
    if (port == 80) port = 443;
  }
  if (!parts.host || !*parts.host || std::strlen(parts.host) > 255) return fail(-2);
  // Copied out because the request head will overwrite s->buf, while the Host line of each later
  // request still needs the name.
  std::snprintf(s->host, sizeof(s->host), "%s", parts.host);

  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  HTTP_CONNECT_MAP_FN map = g_connect_map.load();
  uint16_t mapped_port = port;
  // The map or the store route can give the address and port directly; if it declines, the name is
  // resolved and the URL's port kept. Only the TCP destination changes: the Host line and the TLS
  // connect still use the original host.
  if ((map && map(s->host, &sa.sin_addr, &mapped_port) == 0) ||
      (!map && http_store_route(s->host, &sa.sin_addr, &mapped_port) == 0)) {
    sa.sin_port = htons(mapped_port);
  } else if (!resolve_host(s->host, &sa.sin_addr)) {
    PR_ERR("Socket creation for %s:%d failed", s->host, port);
    return fail(-2);
  }
  // The tries cover only the creation of the socket, one second apart; a failed connect is not
  // repeated.
  if (sock_tries <= 0) sock_tries = 3;
  for (int i = 0; i < sock_tries && s->sockfd < 0; ++i) {
    s->sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->sockfd < 0) {
      PR_ERR("Unable to create socket");
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  }
  if (s->sockfd < 0) {
    PR_ERR("Socket creation for %s:%d failed", s->host, port);
    return fail(-2);
  }
  struct timeval tv {};
  tv.tv_sec = kSendTimeoutMs / 1000;
  setsockopt(s->sockfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int one = 1;
  // Head and body go out in separate sends; without this the second small one could be held back
  // until the first is acknowledged.
  setsockopt(s->sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  PR_TRACE("Connecting .. %s:%d", s->host, port);
  if (connect_bounded(s->sockfd, &sa, kSendTimeoutMs) != 0) {
    PR_ERR("tcp connect failed %s:%d errno=%d", s->host, port, errno);
    return fail(-7);
  }
  if (tls) {
    // The session itself is the callbacks' context, so sockfd and recv_timeout_ms must be set
    // before the handshake begins.
    ret = vexo_tls_connect(&s->tls, s->host, port, 1, s, tls_http_send_cb, tls_http_recv_cb,
                           s->sockfd, kTlsHandshakeTimeoutS);
    if (ret != 0) return fail(ret);
  }
  s->state = HTTP_SESS_CONN;
  *out = s;
  return 0;
}

// Builds the request head in s->buf and sends nothing. Sessions in HTTP_SESS_CONN or
// HTTP_SESS_REQ_SENT are accepted. A refused method, version, flag pair or resource marks the
// session failed, after which no request can be prepared on it.
int http_prepare_req(HTTP_SESSION_S* s, const HTTP_REQUEST_S* req, uint32_t flags) {
  if (!s || !req) return -1;
  if (s->state != HTTP_SESS_CONN && s->state != HTTP_SESS_REQ_SENT) {
    PR_ERR("Cannot prepare request, invalid session state. State: %d", s->state);
    return -1;
  }
  s->chunk_state = 0;
  s->chunk_size = 0;
  if (req->method < HTTP_GET || req->method > HTTP_PUT) {
    PR_ERR("Method not yet supported.");
    s->state = HTTP_SESS_FAILED;
    return -1;
  }
  if (req->version != 0 && req->version != 1) {
    PR_ERR("Unknown version given");
    s->state = HTTP_SESS_FAILED;
    return -1;
  }
  if ((flags & HTTP_FLAG_KEEP_ALIVE) && (flags & HTTP_FLAG_CLOSE)) {
    s->state = HTTP_SESS_FAILED;
    return -2;
  }
  // The resource: a path as given, or the path part of a whole URL ("/" when it has none).
  static thread_local char url_tmp[HTTP_BUF_SIZE + 16];
  const char* resource = req->url;
  if (!resource || resource[0] != '/') {
    // Only the path and query of a whole URL are used; the request still goes to the host the
    // session was opened for. resource points into url_tmp, which therefore has to last until the
    // request line is written.
    HTTP_URL_PARTS_S parts;
    if (!req->url || http_parse_URL(req->url, url_tmp, sizeof(url_tmp), &parts) != 0) {
      PR_ERR("HTTPC: resource invalid");
      s->state = HTTP_SESS_FAILED;
      return -1;
    }
    resource = parts.resource ? parts.resource : "/";
  }
  s->head_len = 0;
  s->resp_head_len = 0;  // the request head overwrites the last response's
  char line_tail[16];
  std::snprintf(line_tail, sizeof(line_tail), "HTTP/%s", req->version ? "1.1" : "1.0");
  if (std::snprintf(s->buf, HTTP_BUF_SIZE, "%s %s %s\r\n", kMethodText[req->method], resource,
                    line_tail) >= HTTP_BUF_SIZE) {
    PR_ERR("HTTPC: resource invalid");
    s->state = HTTP_SESS_FAILED;
    return -1;
  }
  s->head_len = static_cast<int32_t>(std::strlen(s->buf));
  (void)append_head(s, "%s: %s\r\n", "Host", s->host);
  if (flags & HTTP_FLAG_UA) (void)append_head(s, "%s: %s\r\n", "User-Agent", "VEXO_IOT_SDK");
  if (flags & HTTP_FLAG_KEEP_ALIVE) (void)append_head(s, "%s: %s\r\n", "Connection", "keep-alive");
  if (flags & HTTP_FLAG_CLOSE) (void)append_head(s, "%s: %s\r\n", "Connection", "close");
  if (flags & HTTP_FLAG_JSON)
    (void)append_head(s, "%s: %s\r\n", "Content-Type", "application/json");
  else if (flags & HTTP_FLAG_FORM)
    (void)append_head(s, "%s: %s\r\n", "Content-Type",
                      "application/x-www-form-urlencoded; charset=UTF-8");
  if (flags & HTTP_FLAG_CHUNKED) {
    (void)append_head(s, "%s: %s\r\n", "Transfer-Encoding", "chunked");
    // This state makes http_send_request leave the body out and lets httpc_write_chunked send it
    // afterwards.
    s->chunk_state = 1;
  } else if (req->method == HTTP_POST || req->method == HTTP_PUT) {
    char n[16];
    // Written for an empty body too, as "Content-Length: 0", so the server does not wait for one.
    std::snprintf(n, sizeof(n), "%d", req->body_len);
    (void)append_head(s, "%s: %s\r\n", "Content-Length", n);
  }
  if (flags & HTTP_FLAG_RANGE) {
    // Per session, so two downloads on two threads never share it.
    char range[40];
    // Both ends of the range are inclusive: start 1000 and length 500 give "bytes=1000-1499".
    std::snprintf(range, sizeof(range), "bytes=%u-%u", req->range_start,
                  req->range_start + req->range_len - 1);
    (void)append_head(s, "%s: %s\r\n", "Range", range);
  }
  // Set before the hook runs, because http_add_header accepts headers only in this state. The
  // hook's result becomes the result of the call.
  s->state = HTTP_SESS_REQ_PREPARED;
  if (req->add_headers) return req->add_headers(s, req->hook_data);
  return 0;
}

int http_add_header(HTTP_SESSION_S* s, const char* name, const char* value) {
  if (!s || !name || !value) return -1;
  if (s->state != HTTP_SESS_REQ_PREPARED) {
    PR_ERR("Cannot add header");
    return -1;
  }
  // Keep room for the closing empty line.
  if (s->head_len + std::strlen(name) + std::strlen(value) + 4 + 2 >= HTTP_BUF_SIZE) return -2;
  return append_head(s, "%s: %s\r\n", name, value);
}

// Takes the head built by http_prepare_req, closes it with the empty line and sends it, then the
// body. A failed send marks the session failed, since part of the request may already be out.
int http_send_request(HTTP_SESSION_S* s, const HTTP_REQUEST_S* req) {
  if (!s || !req) return -1;
  if (s->state != HTTP_SESS_REQ_PREPARED) {
    PR_ERR("Cannot send request");
    return -1;
  }
  // Refused before anything is sent or changed, so the prepared request can still be sent with a
  // proper body.
  if ((req->method == HTTP_POST || req->method == HTTP_PUT) && req->body_len > 0 && !req->body) {
    PR_ERR("Cannot send request. Buffer empty.");
    return -1;
  }
  // Forgets leftovers of the previous response: its buffer now holds the request head, and serving
  // it as prefetch would return request text as body.
  s->prefetch_len = 0;
  s->prefetch_pos = 0;
  s->hdr_fields = -1;
  std::memset(&s->resp, 0, sizeof(s->resp));
  s->read_count = 0;
  if (append_head(s, "%s%s", "\r\n", "") != 0) {
    s->state = HTTP_SESS_FAILED;
    return -3;
  }
  // The request line can carry a binding token in its query: its length is logged, not its text.
  PR_TRACE("send header: %d bytes", s->head_len);
  if (send_all(s, s->buf, s->head_len) != 0) {
    PR_ERR("Failed to send header");
    s->state = HTTP_SESS_FAILED;
    return -3;
  }
  if ((req->method == HTTP_POST || req->method == HTTP_PUT) && req->body_len > 0 &&
      !(s->chunk_state == 1)) {
    if (send_all(s, reinterpret_cast<const char*>(req->body), req->body_len) != 0) {
      PR_ERR("Failed to send data.");
      s->state = HTTP_SESS_FAILED;
      return -3;
    }
  }
  s->state = HTTP_SESS_REQ_SENT;
  // Counts requests whose responses are still due; http_get_response_hdr needs it above zero to
  // read in HTTP_SESS_CONN.
  s->outstanding++;
  return 0;
}

// Sends one chunk and returns len. 26 bytes go out as "1a" CR LF, the data and CR LF. The caller
// must finish with a call of length 0, which sends the closing chunk and returns 0.
int httpc_write_chunked(HTTP_SESSION_S* s, const uint8_t* data, int32_t len) {
  if (!s || (len > 0 && !data) || len < 0) {
    PR_ERR("Invalid params");
    return -1;
  }
  if (s->state != HTTP_SESS_REQ_SENT || s->chunk_state != 1) {
    PR_ERR("Cannot write data. session state: %d, session chunk state: %d", s->state,
           s->chunk_state);
    return -2;
  }
  char head[16];
  int n = std::snprintf(head, sizeof(head), "%x\r\n", static_cast<unsigned>(len));
  if (send_all(s, head, n) != 0) return -3;
  if (len > 0 && send_all(s, reinterpret_cast<const char*>(data), len) != 0) return -3;
  return send_all(s, "\r\n", 2) != 0 ? -3 : len;
}

// Reads until the empty line is found, has the head parsed in place, and leaves body bytes that
// came along as prefetch for recv_buf. The pointer given in hdr is to the session's own record,
// which the next http_send_request clears.
int http_get_response_hdr(HTTP_SESSION_S* s, HTTP_RESP_HEADER_S** hdr) {
  if (!s) return -1;
  if (!(s->state == HTTP_SESS_REQ_SENT || (s->state == HTTP_SESS_CONN && s->outstanding > 0))) {
    PR_ERR("Unable to get resp header, invalid session state. State: %d", s->state);
    return -1;
  }
  std::memset(s->buf, 0, HTTP_BUF_SIZE);
  int32_t got = 0;
  char* end = nullptr;
  while (!end) {
    // One byte is kept for the terminator written after each read.
    if (got >= HTTP_BUF_SIZE - 1) {
      PR_ERR("Header not found.");
      s->state = HTTP_SESS_FAILED;
      return -2;
    }
    // Reads the connection directly: recv_buf would serve prefetch from the very buffer being
    // filled.
    int n = raw_recv(s, s->buf + got, HTTP_BUF_SIZE - 1 - got);
    if (n <= 0) {
      // With nothing received yet the state stays, so after a time-out the caller can ask again.
      // Once part of a head was read it would be lost to a second call, so the session is failed.
      if (got > 0) s->state = HTTP_SESS_FAILED;
      return n == 0 ? -12 : n;
    }
    // Steps back 4 bytes because the empty line may be split between two reads: with 100 bytes
    // held, the search resumes at 96.
    int32_t from = got > 4 ? got - 4 : 0;
    got += n;
    s->buf[got] = '\0';
    char* f =
        static_cast<char*>(memmem(s->buf + from, static_cast<size_t>(got - from), "\r\n\r\n", 4));
    if (f) end = f;
  }
  s->prefetch_len = got;
  s->prefetch_pos = 0;
  int32_t body_start = 0;
  if (http_parse_response_head(s->buf, got, &s->resp, &body_start) != 0) {
    s->state = HTTP_SESS_FAILED;
    return -2;
  }
  s->hdr_fields = 0;
  s->resp_head_len = body_start;
  s->prefetch_pos = body_start;
  s->state = HTTP_SESS_RESP_HDR;
  s->read_count = 0;
  // Without a body the response is complete here, so the session is already in its next state when
  // this returns.
  if (s->resp.content_length == 0 && !s->resp.chunked) {
    PR_TRACE("No content present. Closing this x'action");
    end_transaction(s);
  } else if (s->resp.chunked) {
    s->chunk_state = 1;
  }
  if (hdr) *hdr = &s->resp;
  return 0;
}

// Returns a byte count, 0 at the end of the body or a negative error, fetching the head first if
// that was not done. Callers should read until 0: only that call ends the transaction and lets a
// kept connection take another request.
int http_read_content(HTTP_SESSION_S* s, uint8_t* buf, int32_t size) {
  if (!s || !buf || size <= 0) {
    PR_ERR("Cannot read content.");
    return -1;
  }
  if (s->state == HTTP_SESS_CONN && s->outstanding <= 0) {
    PR_ERR("Cannot read content, no outstanding requests. Session state %d", s->state);
    return -2;
  }
  if (s->state == HTTP_SESS_CONN || s->state == HTTP_SESS_REQ_SENT) {
    int r = http_get_response_hdr(s, nullptr);
    if (r != 0) return r;
    // Checked only when this call fetched the head. A caller that expects another status, such as
    // 206 for a range request, must call http_get_response_hdr first and judge the status itself.
    if (s->resp.status != 200) {
      PR_ERR("Not reading any content.");
      PR_ERR("HTTP status code: %d", s->resp.status);
      return -2;
    }
    if (s->state == HTTP_SESS_CONN || s->state == HTTP_SESS_DONE_CLOSE) return 0;
  }
  if (s->state == HTTP_SESS_DONE_CLOSE) return 0;
  if (s->state != HTTP_SESS_RESP_HDR && s->state != HTTP_SESS_READING) {
    PR_ERR("Cannot read content. Unknown state %d", s->state);
    return -2;
  }
  if (s->chunk_state == 4) return -2;
  char* out = reinterpret_cast<char*>(buf);

  if (!s->resp.chunked) {
    // The end is noticed one call late: for a body of 100 bytes read in one go, the first call
    // returns 100 and the second ends the transaction and returns 0.
    if (s->read_count >= s->resp.content_length) {
      PR_TRACE("Standard read complete");
      end_transaction(s);
      return 0;
    }
    int32_t want = s->resp.content_length - s->read_count;
    if (want > size) want = size;
    int n = recv_buf(s, out, want);
    if (n < 0) {
      // A time-out, -13, is left out on purpose of this test's failures: no bytes were lost, so
      // the same read can be tried again.
      if (n == -12 || n == -11) {
        PR_ERR("Error in reading content: %d", n);
        s->state = HTTP_SESS_FAILED;
      }
      return n;
    }
    s->state = HTTP_SESS_READING;
    s->read_count += n;
    return n;
  }

  // chunk_state 1 means a size line is due, 2 that chunk data is being read and 4 that the framing
  // is broken, after which reads give -2.
  if (s->chunk_state == 1) {
    int r = read_chunk_size(s);
    if (r != 0) {
      s->chunk_state = 4;
      s->state = HTTP_SESS_FAILED;
      return -2;
    }
    if (s->chunk_size == 0) {
      if (zap_chunk_boundary(s) != 0) {
        PR_ERR("could not zap chunk boundary");
        s->state = HTTP_SESS_FAILED;
        return -2;
      }
      end_transaction(s);
      return 0;
    }
    // For a chunked body read_count runs within the current chunk, not over the whole body.
    s->read_count = 0;
    s->chunk_state = 2;
  }
  int32_t want = s->chunk_size - s->read_count;
  if (want > size) want = size;
  int n = recv_buf(s, out, want);
  // Unlike the plain body above, a time-out here also fails the session.
  if (n <= 0) {
    PR_ERR("Failed to read chunk data: %d", n);
    s->chunk_state = 4;
    s->state = HTTP_SESS_FAILED;
    return n == 0 ? -12 : n;
  }
  s->state = HTTP_SESS_READING;
  s->read_count += n;
  // The line end is consumed together with the last data, so the next call starts at a size line.
  // A chunk of 26 read with size 16 returns 16, then 10 and moves on.
  if (s->read_count == s->chunk_size) {
    if (zap_chunk_boundary(s) != 0) {
      PR_ERR("Zap chunk boundary failed");
      s->state = HTTP_SESS_FAILED;
      return -2;
    }
    s->chunk_state = 1;
    s->read_count = 0;
  }
  return n;
}

namespace {

// The parsed head, field by field: the parser left each line as name NUL [spaces] value NUL LF.
template <class F>
int each_header(HTTP_SESSION_S* s, F&& on_field) {
  if (s->state == HTTP_SESS_REQ_SENT || (s->state == HTTP_SESS_CONN && s->outstanding > 0)) {
    int r = http_get_response_hdr(s, nullptr);
    if (r != 0) return r;
  }
  // http_prepare_req sets this to 0, so a head already overwritten by a new request is not walked.
  if (s->resp_head_len <= 0) return -1;
  const char* p = s->buf;
  const char* end = s->buf + s->resp_head_len - 2;  // before the empty line
  p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));  // status
  while (p && ++p < end) {
    const char* name = p;
    const char* value = name + std::strlen(name) + 1;
    while (*value == ' ' || *value == '\t') ++value;
    if (!on_field(name, value)) break;
    // Searching by length and not as a string carries the scan over the NUL that ends the value.
    p = static_cast<const char*>(std::memchr(value, '\n', static_cast<size_t>(end - value)));
  }
  return 0;
}

bool raw_usable(const HTTP_SESSION_S* s) {
  return s && s->state != 0 && s->state != HTTP_SESS_FAILED;
}

}  // namespace

// The first field whose name matches exactly, case included, wins. The value stays owned by the
// session; with no match *value is NULL and the result -1.
int http_get_response_hdr_value(HTTP_SESSION_S* s, const char* name, const char** value) {
  if (!s || !name || !value) return -1;
  *value = nullptr;
  int r = each_header(s, [&](const char* n, const char* v) {
    if (std::strcmp(n, name) != 0) return true;
    *value = v;
    return false;
  });
  if (r != 0) return r;
  return *value ? 0 : -1;
}

// *count holds the room in pairs on entry and the number filled on return. Fields beyond the room
// are dropped without an error, and a failure leaves *count unchanged.
int http_get_response_hdr_all(HTTP_SESSION_S* s, HTTP_HDR_PAIR_S* pairs, int32_t* count) {
  if (!s || !pairs || !count || *count < 0) return -1;
  const int32_t room = *count;
  int32_t n = 0;
  int r = each_header(s, [&](const char* name, const char* value) {
    if (n >= room) return false;
    pairs[n++] = HTTP_HDR_PAIR_S{name, value};
    return true;
  });
  if (r != 0) return r;
  *count = n;
  return 0;
}

// Takes the session out of HTTP handling: from HTTP_SESS_RAW the calls that prepare, send or read
// content refuse it, leaving raw calls and the close. Bytes prefetched with the head are served
// first, so none are skipped.
int http_lowlevel_read(HTTP_SESSION_S* s, uint8_t* buf, int32_t len) {
  if (!raw_usable(s) || !buf || len <= 0) return -1;
  s->state = HTTP_SESS_RAW;
  return recv_buf(s, reinterpret_cast<char*>(buf), len);
}

// Returns the full len or -1; a partial write is not reported.
int http_lowlevel_write(HTTP_SESSION_S* s, const uint8_t* buf, int32_t len) {
  if (!raw_usable(s) || !buf || len <= 0) return -1;
  s->state = HTTP_SESS_RAW;
  return send_all(s, reinterpret_cast<const char*>(buf), len) == 0 ? len : -1;
}

// Works in any state, including failed, and clears the caller's pointer, so a second call through
// it returns -1 and frees nothing twice.
int http_close_session(HTTP_SESSION_S** ps) {
  if (!ps || !*ps) return -1;
  HTTP_SESSION_S* s = *ps;
  if (s->tls) {
    // Tell the peer we are done; the socket close follows.
    {
      // The notice is written straight through mbedTLS, so the connection's I/O mutex is taken
      // here. The inner scope gives it back before vexo_tls_disconnect runs.
      std::lock_guard<std::mutex> g(s->tls->io_mutex);
      (void)mbedtls_ssl_close_notify(&s->tls->ssl);
    }
    vexo_tls_disconnect(s->tls);
  }
  if (s->sockfd >= 0) close(s->sockfd);
  std::free(s->buf);
  std::free(s);
  *ps = nullptr;
  return 0;
}
