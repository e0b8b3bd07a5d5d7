// Fuzz target: an HTTP reply as the client reads it (status line, header fields, chunked body).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "cloud/http/http_client.h"

namespace {

// One listener for the whole run: a listener and a connection per input used to fill the
// loopback port range with closed sockets. -1 when it cannot be made.
int listener(uint16_t* port) {
  static uint16_t bound = 0;
  static int fd = [] {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(l, 4) != 0) {
      close(l);
      return -1;
    }
    bound = ntohs(a.sin_port);
    return l;
  }();
  *port = bound;
  return fd;
}

// Waits up to ms for fd to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Serves the input as the reply of one request, then waits (bounded) for the client to close
// first, so the closed connection's wait state stays on the client side, where loopback
// ports are reused.
void serve(int fd, const uint8_t* data, size_t size) {
  char buf[4096];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos && readable(fd, 1000)) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  while (readable(fd, 1000) && recv(fd, buf, sizeof(buf), 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser on its own, in place over a copy (what a response head is parsed from).
  {
    std::string head(reinterpret_cast<const char*>(data), size > 4095 ? 4095 : size);
    HTTP_RESP_HEADER_S r;
    int32_t body = 0;
    http_parse_response_head(head.data(), static_cast<int32_t>(head.size()), &r, &body);
    http_parse_length_hex(head.data(), head.size());
    http_parse_length_dec(head.data(), head.size());
  }
  // The whole session: head, then the body by Content-Length or in chunks.
  uint16_t port = 0;
  int lfd = listener(&port);
  if (lfd < 0) return 0;
  std::thread th([lfd, data, size] {
    // Bounded: a client that never connects leaves no thread behind.
    if (!readable(lfd, 2000)) return;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      serve(c, data, size);
      close(c);
    }
  });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  HTTP_SESSION_S* s = nullptr;
  if (http_open_session(&s, url.c_str(), 0, 0) == 0) {
    s->recv_timeout_ms = 200;
    HTTP_REQUEST_S req{};
    req.method = HTTP_GET;
    req.url = "/";
    req.version = 1;
    if (http_prepare_req(s, &req, HTTP_FLAG_UA) == 0 && http_send_request(s, &req) == 0 &&
        http_get_response_hdr(s, nullptr) == 0) {
      uint8_t buf[512];
      for (int i = 0; i < 10000; ++i)
        if (http_read_content(s, buf, sizeof(buf)) <= 0) break;
    }
    http_close_session(&s);
  }
  th.join();
  return 0;
}
