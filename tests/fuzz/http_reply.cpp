// Fuzz target: an HTTP reply as the client reads it (status line, header fields, chunked body).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "cloud/http/http_client.h"

namespace {

// Serves the input as the reply of one request on a loopback socket pair.
void serve(int fd, const uint8_t* data, size_t size) {
  char buf[4096];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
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
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
  listen(lfd, 1);
  std::thread th([lfd, data, size] {
    int c = accept(lfd, nullptr, nullptr);
    if (c >= 0) {
      serve(c, data, size);
      close(c);
    }
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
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
  close(lfd);
  return 0;
}
