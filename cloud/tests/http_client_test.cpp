// HTTP client: URL parsing, the request head on the wire, response heads and bodies from a raw
// loopback server, and the TLS wrapper's certificate checks against the cloud double.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/http/http_client.h"
#include "cloud/http/http_driver.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"

namespace {

// Accepts one connection, records the request head, answers with canned bytes (or stalls).
class RawServer {
 public:
  // Binding with port 0 lets the system pick a free port, which getsockname reads back into port.
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns, even if accept has not run yet.
  explicit RawServer(std::string reply, bool stall = false)
      : reply_(std::move(reply)), stall_(stall) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    listen(fd_, 4);
    th_ = std::thread([this] { run(); });
  }
  // Setting done_ frees a thread that is stalling in run(), and the shutdown wakes one still
  // blocked in accept because no client came. Both must come before the join, which would
  // otherwise wait forever.
  ~RawServer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  // Waits until the request was read and the reply sent (a stalling server only reads): a client
  // that reads after this finds the reply on its socket however late this thread got to run.
  bool answered() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return answered_; });
  }
  // answered() has released the lock again when it returns, so taking it here does not deadlock.
  // If the wait runs out after 30 s, the result is an empty string.
  std::string request() {
    answered();
    std::lock_guard<std::mutex> g(mu_);
    return req_;
  }
  bool stalls() const { return stall_; }
  int port = 0;

 private:
  void run() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::string r;
    // Only the head is awaited: reading ends at the blank line, or earlier when the client closes
    // or the socket fails. What was read until then is still recorded.
    while (r.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      r.append(buf, static_cast<size_t>(n));
    }
    // MSG_NOSIGNAL turns a write to a client that has already gone into an error return; the
    // default SIGPIPE would end the whole test process.
    if (!stall_) send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    std::unique_lock<std::mutex> l(mu_);
    req_ = r;
    // Set after the send, so that answered() also means the reply has been handed to the socket.
    answered_ = true;
    cv_.notify_all();
    // A replying server passes straight through. A stalling one keeps the connection open until
    // the destructor sets done_, because closing it would show the client an end of stream instead
    // of a time-out.
    cv_.wait(l, [this] { return !stall_ || done_; });
    l.unlock();
    close(c);
  }
  int fd_;
  const std::string reply_;
  const bool stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string req_;
  bool answered_ = false, done_ = false;
  std::thread th_;
};

// Without a port in the URL the parser gives 80, for https as well, and without a path the
// resource is null. Ports outside 1 to 65535 or with trailing letters are refused with -2.
TEST(HttpUrl, Table) {
  struct Case {
    const char* url;
    int ret;
    const char* host;
    int port;
    const char* resource;
  } cases[] = {
      {"https://h.example/d.json", 0, "h.example", 80, "/d.json"},
      {"http://h:8080/a/b?x=1", 0, "h", 8080, "/a/b?x=1"},
      {"http://h", 0, "h", 80, nullptr},
      {"http://h:65536/", -2, nullptr, 0, nullptr},
      {"http://h:0/", -2, nullptr, 0, nullptr},
      {"http://h:8x/", -2, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    char buf[256];
    HTTP_URL_PARTS_S p;
    ASSERT_EQ(c.ret, http_parse_URL(c.url, buf, sizeof(buf), &p)) << c.url;
    if (c.ret) continue;
    EXPECT_STREQ(c.host, p.host);
    EXPECT_EQ(c.port, p.port);
    if (c.resource)
      EXPECT_STREQ(c.resource, p.resource);
    else
      EXPECT_EQ(nullptr, p.resource);
  }
  // The URL has 20 characters and needs 21 bytes with its terminator, so this buffer is one byte
  // short.
  char small[20];
  HTTP_URL_PARTS_S p;
  EXPECT_EQ(-1, http_parse_URL("http://hostname/path", small, sizeof(small), &p));
}

// Keep-alive defaults to 1 for HTTP/1.1 and 0 for HTTP/1.0, and headers can change it. The order
// inside Keep-Alive counts: "timeout=5, max=100" leaves it on, "max=100, timeout=5" turns it off.
// A length of 2147483648 is refused because it is one above the largest int32_t.
TEST(HttpHead, ParserTable) {
  struct Case {
    std::string head;
    int ret;
    int status;
    int keep_alive;
    int content_length;
    int chunked;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 200, 1, 5, 0},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 0, 404, 0, 0, 0},
      {"http/1.1 206 Partial\r\ntransfer-encoding: chunked\r\n\r\n", 0, 206, 1, 0, 1},
      {"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5, max=100\r\n\r\n", 0, 200, 1, 0, 0},
      {"HTTP/1.1 200 OK\r\nKeep-Alive: max=100, timeout=5\r\n\r\n", 0, 200, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, 200, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -2, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", -2, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n", -2, 0, 0, 0, 0},
      {"HTTP/2.0 200 OK\r\n\r\n", -2, 0, 0, 0, 0},
      {"FTP/1.1 200 OK\r\n\r\n", -2, 0, 0, 0, 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", -2, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n", -2, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    // The parser takes a writable buffer, so it works on a copy and c.head stays intact for the
    // messages and the size check below.
    std::string b = c.head;
    HTTP_RESP_HEADER_S r;
    int32_t body = 0;
    ASSERT_EQ(c.ret, http_parse_response_head(b.data(), static_cast<int32_t>(b.size()), &r, &body))
        << c.head;
    if (c.ret) continue;
    EXPECT_EQ(c.status, r.status) << c.head;
    EXPECT_EQ(c.keep_alive, r.keep_alive) << c.head;
    EXPECT_EQ(c.content_length, r.content_length) << c.head;
    EXPECT_EQ(c.chunked, r.chunked) << c.head;
    // These heads have no body after the blank line, so the body offset must equal the full length
    // of the head.
    EXPECT_EQ(static_cast<int32_t>(c.head.size()), body);
  }
  // A chunk size must fit a positive int32_t: 7fffffff is the largest accepted and ffffffff is
  // refused. Parsing stops at the semicolon of a chunk extension, so "10;ext=1" gives hex 10,
  // which is 16.
  EXPECT_EQ(-1, http_parse_length_hex("ffffffff", 8));
  EXPECT_EQ(0x7fffffff, http_parse_length_hex("7fffffff", 8));
  EXPECT_EQ(16, http_parse_length_hex("10;ext=1", 8));
}

// One whole exchange with a raw server; returns what the body reads gave.
std::string exchange(RawServer& srv, uint32_t flags, int buf_size, int* last) {
  HTTP_SESSION_S* s = nullptr;
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port);
  EXPECT_EQ(0, http_open_session(&s, url.c_str(), 0, 0));
  if (!s) return "";
  // Only a stalled server is waited for until the time-out; a reply is read once it was sent,
  // so that a server thread held up by load cannot turn into a time-out.
  if (srv.stalls()) s->recv_timeout_ms = 1000;
  HTTP_REQUEST_S req{};
  req.method = HTTP_GET;
  req.url = "http://x";
  req.version = 1;
  // These two reach the wire only with HTTP_FLAG_RANGE. The header names the last byte
  // inclusively: start 10 and length 5 give 10-14.
  req.range_start = 10;
  req.range_len = 5;
  EXPECT_EQ(0, http_prepare_req(s, &req, flags));
  EXPECT_EQ(0, http_send_request(s, &req));
  EXPECT_TRUE(srv.answered());
  std::string out;
  uint8_t buf[64];
  // The bound keeps a client that never reports the end from hanging the test. Each read is noted
  // as its size and text, so "hello" read three bytes at a time becomes "3:hel;2:lo;", and last
  // keeps the result that ended the loop.
  for (int i = 0; i < 100; ++i) {
    int n = http_read_content(s, buf, buf_size);
    *last = n;
    if (n <= 0) break;
    out += std::to_string(n) + ":" +
           std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) + ";";
  }
  http_close_session(&s);
  return out;
}

TEST(HttpClient, RequestHeadOnTheWire) {
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  int last = 0;
  EXPECT_EQ("2:ok;",
            exchange(srv, HTTP_FLAG_UA | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_RANGE, 64, &last));
  EXPECT_EQ(0, last);
  // No path gives "/", Host carries no port, headers in flag order.
  EXPECT_EQ(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: VEXO_IOT_SDK\r\nConnection: keep-alive\r\n"
      "Range: bytes=10-14\r\n\r\n",
      srv.request());
}

TEST(HttpClient, HeaderLookUpAndRawUse) {
  RawServer srv(
      "HTTP/1.1 200 OK\r\nServer: lab\r\nX-Empty: \r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 "
      "GMT\r\nContent-Length: 2\r\n\r\nok");
  HTTP_SESSION_S* s = nullptr;
  ASSERT_EQ(0,
            http_open_session(&s, ("http://127.0.0.1:" + std::to_string(srv.port)).c_str(), 0, 0));
  const char* v = nullptr;
  EXPECT_EQ(-1, http_get_response_hdr_value(s, "Server", &v));  // no request, no head
  HTTP_REQUEST_S req{};
  req.method = HTTP_GET;
  req.url = "/";
  req.version = 1;
  ASSERT_EQ(0, http_prepare_req(s, &req, 0));
  ASSERT_EQ(0, http_send_request(s, &req));
  ASSERT_TRUE(srv.answered());
  ASSERT_EQ(0, http_get_response_hdr_value(s, "Server", &v));  // reads the head first
  EXPECT_STREQ("lab", v);
  EXPECT_EQ(-1, http_get_response_hdr_value(s, "server", &v));  // exact name only
  ASSERT_EQ(0, http_get_response_hdr_value(s, "X-Empty", &v));
  EXPECT_STREQ("", v);
  EXPECT_EQ(784111777u, s->resp.last_modified);
  HTTP_HDR_PAIR_S pairs[8];
  // n carries the room in pairs on the way in and the number filled on the way out. With room for
  // 2 the call succeeds with the first two headers; with room for 8 it gives the 4 there are.
  int32_t n = 2;
  ASSERT_EQ(0, http_get_response_hdr_all(s, pairs, &n));
  ASSERT_EQ(2, n);
  EXPECT_STREQ("X-Empty", pairs[1].name);
  n = 8;
  ASSERT_EQ(0, http_get_response_hdr_all(s, pairs, &n));
  ASSERT_EQ(4, n);
  EXPECT_STREQ("Content-Length", pairs[3].name);
  EXPECT_STREQ("2", pairs[3].value);
  // Raw use takes the buffered body first.
  uint8_t buf[16];
  ASSERT_EQ(2, http_lowlevel_read(s, buf, sizeof(buf)));
  EXPECT_EQ(0, std::memcmp(buf, "ok", 2));
  EXPECT_EQ(HTTP_SESS_RAW, s->state);
  // The server may have closed its end by now, but the first write after that is still taken by
  // the local socket, so one byte is reported as written.
  EXPECT_EQ(1, http_lowlevel_write(s, reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_EQ(-1, http_lowlevel_read(s, nullptr, 4));
  http_close_session(&s);
}

// A read stops at the end of the chunk's data, so the 5 bytes arrive as 3 and 2. The zero-size
// chunk then ends the body with 0.
TEST(HttpClient, ChunkedBodyInSmallReads) {
  RawServer srv("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  int last = 1;
  EXPECT_EQ("3:hel;2:lo;", exchange(srv, HTTP_FLAG_UA, 3, &last));
  EXPECT_EQ(0, last);
}

TEST(HttpClient, BadBodiesAndStatuses) {
  struct Case {
    const char* reply;
    int last;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nbad", -2},  // never read as content
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nx",
       -2},  // huge chunk refused
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nx", -2},
      {"HTTP/1.1 200 OK\r\n\r\n", 0},  // no length, not chunked: no body
  };
  for (const auto& c : cases) {
    RawServer srv(c.reply);
    // Starts at 1, which no case expects, so a read loop that never ran cannot pass as a result.
    int last = 1;
    exchange(srv, 0, 64, &last);
    EXPECT_EQ(c.last, last) << c.reply;
  }
}

// The first head never reaches a blank line and is refused as malformed. The second server sends
// nothing, so the read runs into the 1000 ms time-out that exchange() sets and gives -13 instead.
TEST(HttpClient, HeadWithoutEndAndStalledServer) {
  RawServer big("HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a'));
  int last = 0;
  exchange(big, 0, 64, &last);
  EXPECT_EQ(-2, last);
  RawServer stall("", true);
  exchange(stall, 0, 64, &last);
  EXPECT_EQ(-13, last);
}

TEST(HttpDriver, UrlBuilder) {
  HTTP_URL_H_S* h = create_http_url_h(0, 10);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, fill_url_head(h, "https://h/d.json?"));
  ASSERT_EQ(0, fill_url_param(h, "a", "1"));
  EXPECT_EQ(std::string("https://h/d.json?"), std::string(h->text, h->len));  // no second "?"
  // With "a" already added, nine more reach the limit of 10 parameters, and the eleventh gets
  // -705.
  for (int i = 1; i < 10; ++i) ASSERT_EQ(0, fill_url_param(h, "p", "v"));
  EXPECT_EQ(-705, fill_url_param(h, "eleventh", "v"));
  del_http_url_h(h);
  h = create_http_url_h(32, 10);
  ASSERT_EQ(0, fill_url_head(h, "https://h/d.json"));
  // The head takes 16 of the 32 bytes, while the name and value alone need 33. Lack of room gives
  // -704, distinct from the -705 for too many parameters.
  EXPECT_EQ(-704, fill_url_param(h, "name", "a value too long for the rest"));
  del_http_url_h(h);
}

// One cloud double serves the whole suite. Its CA is installed as the built-in one, which is what
// lets the certificate on https_port verify.
class TlsTest : public ::testing::Test {
 protected:
  static CloudDouble* dbl;
  static void SetUpTestSuite() {
    dbl = new CloudDouble;
    ASSERT_TRUE(dbl->start());
    ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(dbl->ca_der.c_str()));
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  // Returns the HTTP status when the exchange succeeded, else the client's negative error, so one
  // number tells a completed handshake from a refused one. The callback captures nothing and
  // passes the status out through user_data.
  static int get(int port) {
    std::string url = "https://localhost:" + std::to_string(port) + "/fw/none";
    int status = 0;
    int r = http_inf_client_get(
        url.c_str(),
        [](HTTP_INF_RESP_S* resp) {
          *static_cast<int*>(resp->user_data) = resp->status;
          return 0;
        },
        &status);
    return r == 0 ? status : r;
  }
};
CloudDouble* TlsTest::dbl = nullptr;

TEST_F(TlsTest, CertificateAndHostNameAlwaysChecked) {
  EXPECT_EQ(404, get(dbl->https_port));        // handshake fine, file absent
  EXPECT_EQ(-706, get(dbl->wrong_ca_port));    // other CA
  EXPECT_EQ(-706, get(dbl->wrong_host_port));  // name mismatch
  EXPECT_EQ(-706, get(dbl->expired_port));
  // An IP literal has no DNS name in the certificate: refused too.
  std::string url = "https://127.0.0.1:" + std::to_string(dbl->https_port) + "/fw/none";
  EXPECT_EQ(-706, http_inf_client_get(
                      url.c_str(), [](HTTP_INF_RESP_S*) { return 0; }, nullptr));
}

// The switch is used up by the next connection: the second request succeeds although nothing
// turned loading on again.
TEST_F(TlsTest, LoadCertOffFailsOnceOnly) {
  vexo_tls_set_load_cert(0);
  EXPECT_EQ(-706, get(dbl->https_port));
  EXPECT_EQ(404, get(dbl->https_port));
}

TEST_F(TlsTest, SilentServerTimesOutAndBadWrites) {
  RawServer stall("", true);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(stall.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  VEXO_TLS_HANDLE_S* h = nullptr;
  int ctx = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(0, vexo_tls_connect(&h, "localhost", 0, 1, &ctx, nullptr, nullptr, fd, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A failed connect still leaves a handle that must be released: disconnect returns 0 here, while
  // a null handle gives -2 below.
  EXPECT_EQ(0, vexo_tls_disconnect(h));
  // The socket belongs to the test, not to the TLS handle. Closing it also ends the recv in the
  // stalling server's thread, which its destructor would otherwise wait for without end.
  close(fd);
  uint8_t b = 0;
  EXPECT_EQ(-2, vexo_tls_write(nullptr, &b, 1));
  EXPECT_EQ(-2, vexo_tls_disconnect(nullptr));
}

}  // namespace
