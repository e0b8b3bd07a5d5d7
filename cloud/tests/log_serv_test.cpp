// The LAN log of the online log service, received on a real UDP socket on loopback: every log
// line the log lets through, with its NUL, while the cloud's "lanLog" request lasts, nothing
// after it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/thread/thread.h"
#include "cloud/gw/gw_links.h"
#include "cloud/log/log_serv.h"
#include "cloud/log/log_serv_internal.h"
#include "cloud/port/sdk_port.h"
#include "platform/tests/no_threads.h"
#include "platform/tests/scratch_dir.h"

namespace {

// A receiver of the loopback broadcast address on a free port.
struct Receiver {
  int fd = -1;
  uint16_t port = 0;
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.255.255.255");
    bind(fd, (sockaddr*)&sa, sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(fd, (sockaddr*)&sa, &l);
    port = ntohs(sa.sin_port);
  }
  ~Receiver() { close(fd); }
  // The next datagram that holds needle (others are skipped), or "" after ms.
  std::string wait_for(const std::string& needle, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string d(buf, (size_t)n);
      if (d.find(needle) != std::string::npos) return d;
    }
    return "";
  }
};

int lan_log_request(const std::string& inner) {
  std::string text = R"({"protocol":55,"t":1,"data":{"reqType":"lanLog","data":)" + inner + "}}";
  cJSON* root = cJSON_Parse(text.c_str());
  int r = log_serv_handle_mqtt_req(root);
  cJSON_Delete(root);
  return r;
}

TEST(LanLog, LinesReachTheLoopbackBroadcastUntilTheRequestEnds) {
  std::string dir = gwtest::scratch_dir("gw_lanlog");
  log_serv_reset_for_restart();
  gw_log_install();
  ASSERT_EQ(log_serv_init(nullptr, dir.c_str()), 0);
  EXPECT_EQ(log_serv_set_lan_log_addr("255.255.255.256"), -2);
  ASSERT_EQ(log_serv_set_lan_log_addr("127.255.255.255"), 0);
  Receiver rx;
  ASSERT_NE(rx.port, 0);
  std::string port = std::to_string(rx.port);
  uint32_t now = sdk_time_s();

  // Requests the service refuses open nothing.
  struct Case {
    std::string inner;
    int rc;
  } refused[] = {
      {R"({"ts":)" + std::to_string(now + 60) + "}", -803},
      {R"({"port":0,"ts":)" + std::to_string(now + 60) + "}", -803},
      {R"({"port":70000,"ts":)" + std::to_string(now + 60) + "}", -803},
      {R"({"port":)" + port + "}", -803},
      {R"({"port":)" + port + R"(,"ts":)" + std::to_string(now - 1) + "}", -1},
  };
  for (auto& c : refused) EXPECT_EQ(lan_log_request(c.inner), c.rc) << c.inner;
  PR_ERR("lan log before the request %d", 1);
  EXPECT_EQ(rx.wait_for("before the request", 300), "");

  // For two seconds every line the log's level lets through goes out, ended by its NUL.
  int32_t level = LOG_LEVEL_WARN;
  log_get_level(&level);
  log_set_level(LOG_LEVEL_DEBUG);
  ASSERT_EQ(lan_log_request(R"({"port":)" + port + R"(,"ts":)" + std::to_string(now + 2) + "}"), 0);
  PR_DEBUG("door opened by schedule %d", 42);
  std::string got = rx.wait_for("door opened by schedule 42", 5000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\0');
  EXPECT_EQ(got.find('\0'), got.size() - 1);
  EXPECT_NE(got.find("VEXO Debug"), std::string::npos) << got;

  // Then the socket closes: lines are no longer sent.
  bool stopped = false;
  for (int i = 0; i < 100 && !stopped; i++) {
    std::string marker = "probe " + std::to_string(i);
    PR_NOTICE("%s", marker.c_str());
    stopped = rx.wait_for(marker, 200).empty();
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stopped);
  log_set_level(static_cast<LOG_LEVEL_E>(level));
  log_serv_set_lan_log_addr("255.255.255.255");
}

// Without a thread for the forwarder the cloud's real-time log request is refused, the sink
// is not added, and the next request tries again.
TEST(MqttLog, WithoutAThreadTheRequestIsRefused) {
  // No service started: its timer thread would leave the children a lock it may hold.
  log_serv_reset_for_restart();
  const std::vector<plat_test::NoThreadCase> cases = {
      {"mqtt_rlog",
       [] {
         const std::string text =
             R"({"protocol":55,"t":1,"data":{"reqType":"mqttRLog","data":{"ts":)" +
             std::to_string(sdk_time_s() + 60) + "}}}";
         cJSON* root = cJSON_Parse(text.c_str());
         const int r = log_serv_handle_mqtt_req(root);
         cJSON_Delete(root);
         return r;
       },
       THRD_ERR_CREATE},
  };
  EXPECT_EQ(plat_test::refusals_without_threads(cases), "");
}

}  // namespace
