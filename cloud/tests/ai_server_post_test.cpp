// The picture POST to an AI detection server against a loopback server that reads the whole
// request and answers with canned bytes.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cloud/upload/ai_server_post.h"

namespace {

// One connection: the request head and its Content-Length body are read, then the reply sent.
class AiServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back for the URL.
  // The socket listens before the constructor returns, so a client can connect at once, even if
  // the thread has not reached accept yet.
  explicit AiServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/detect";
    listen(fd_, 1);
    th_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still waiting in accept when no client ever came; without it the
  // join would hang.
  ~AiServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  // Joining first means the thread has finished writing req_. An empty thread then takes its
  // place, so the destructor still has one to join. Call this only after a client has connected,
  // else it waits in accept.
  std::string request() {
    th_.join();
    th_ = std::thread([] {});
    return req_;
  }
  std::string url;

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t head_end = std::string::npos, want = 0;
    for (;;) {
      if (head_end == std::string::npos &&
          (head_end = req_.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = req_.find("Content-Length: ");
        // The 4 is the blank line's length and the 16 that of "Content-Length: ". With the head
        // ending at 200 and a body of 4 bytes, 208 bytes are awaited; without the header, the
        // request ends with its head.
        want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(req_.substr(cl + 16)));
      }
      if (head_end != std::string::npos && req_.size() >= want) break;
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req_.append(buf, static_cast<size_t>(n));
    }
    // Sent only after reading stops, since closing a socket with unread input can reset the
    // connection and lose the reply. MSG_NOSIGNAL keeps a client that has gone from killing the
    // test with SIGPIPE.
    send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    close(c);
  }
  int fd_;
  std::string reply_, req_;
  std::thread th_;
};

std::string reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const uint8_t kPic[] = {0xFF, 0xD8, 0xFF, 0xD9};

TEST(AiServerPost, HeadersBodyAndResult) {
  AiServer srv(reply(R"({"success":true,"result":{"human":1}})"));
  cJSON* result = nullptr;
  ASSERT_EQ(0, post_data_to_ai_server(srv.url.c_str(), 1700000000123ull, "gw1", "HMAC", "s1gn",
                                      "sess-1", "human", kPic, sizeof kPic, &result));
  // The caller receives the object under "result", not the whole reply, and frees it.
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(1, cJSON_GetObjectItem(result, "human")->valueint);
  cJSON_Delete(result);
  const std::string req = srv.request();
  // Header names are sought with the line break before them, so a short name such as t cannot
  // match the tail of a longer one.
  for (const char* h :
       {"POST /detect HTTP/1.1\r\n", "\r\ngw_id: gw1\r\n", "\r\nsign_method: HMAC\r\n",
        "\r\nt: 1700000000123\r\n", "\r\nsign: s1gn\r\n", "\r\nSessionId: sess-1\r\n",
        "\r\ndetect_type: human\r\n", "\r\nContent-Length: 4\r\n"})
    EXPECT_NE(std::string::npos, req.find(h)) << h;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kPic), 4), req.substr(req.size() - 4));
}

TEST(AiServerPost, StopWithoutPictureAndRefusals) {
  {
    // A stop request may come without a picture, and its result may be a string; the caller passes
    // no place for it.
    AiServer srv(reply(R"({"result":"stopped"})"));
    ASSERT_EQ(0, post_data_to_ai_server(srv.url.c_str(), 0, "gw1", "HMAC", "s", nullptr, "pic_stop",
                                        nullptr, 0, nullptr));
    const std::string req = srv.request();
    EXPECT_EQ(std::string::npos, req.find("\r\nt: "));  // no time, no session id
    EXPECT_EQ(std::string::npos, req.find("SessionId"));
  }
  // No server is started for these two calls: a missing signature, or "human" without a picture,
  // must give -2.
  EXPECT_EQ(-2, post_data_to_ai_server("http://127.0.0.1:1/", 0, "gw1", "HMAC", nullptr, nullptr,
                                       "human", kPic, 4, nullptr));
  EXPECT_EQ(-2, post_data_to_ai_server("http://127.0.0.1:1/", 0, "gw1", "HMAC", "s", nullptr,
                                       "human", nullptr, 0, nullptr));
  // Each kind of unusable answer has its own code. The short one announces 10 bytes but sends 2
  // before the connection closes; the large one is refused although only 2 bytes follow.
  struct Case {
    const char* name;
    std::string answer;
    int ret;
  } cases[] = {
      {"not JSON", reply("<html>"), -802},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", -1},
      {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", -932},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n{}", -918},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server takes a single connection, so each case starts its own.
    AiServer srv(c.answer);
    cJSON* result = nullptr;
    EXPECT_EQ(c.ret, post_data_to_ai_server(srv.url.c_str(), 1, "gw1", "HMAC", "s", "x", "human",
                                            kPic, sizeof kPic, &result));
    // After a failure the result stays NULL, leaving the caller nothing to free.
    EXPECT_EQ(nullptr, result);
  }
}

}  // namespace
