// Two RTC library instances (this process as the device, a child process as the phone that
// connects) exchange data on every P2P channel over ICE (through TURN), the UDP relay and the TCP
// relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p_peer_harness.h"
#include "p2p_test_util.h"
#include "p2plib/rtc/rtc_api.h"

namespace {

constexpr const char* kDevId = "i18dev";
constexpr const char* kPhoneId = "i18phone";
constexpr int kChannels = 4;
constexpr int kBytes = 96 * 1024;
// How long a channel may go without progress (nothing acknowledged to its writer, nothing for its
// reader) before the exchange counts as stuck. On a loaded machine the relay stand-in's one thread
// waits for a CPU while every channel of both peers repeats its whole window each timeout: the
// kernel drops most datagrams at its socket for seconds (8.5 s seen without a single segment
// acknowledged), and the channel still recovers intact once a repeat gets through.
constexpr int kStallMs = 20000;

uint8_t pattern(int channel, int dir, int i) {
  return static_cast<uint8_t>(i * 31 + channel * 7 + dir * 101 + (i >> 8));
}

// Signaling between the two processes: UDP datagrams on loopback.
struct SigLink {
  int fd = -1;
  sockaddr_in peer{};
  std::atomic<bool> have_peer{false}, stop{false};
  // The other side has read all it was sent (a bare "DONE" datagram on this link).
  std::atomic<bool> peer_done{false};
  std::thread rx;
  void open() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  void start_rx(const char* local_id) {
    rx = std::thread([this, local_id] {
      std::vector<char> buf(65536);
      while (!stop.load()) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n <= 0) continue;
        if (!have_peer.load()) {
          peer = from;
          have_peer = true;
        }
        if (n == 4 && memcmp(buf.data(), "DONE", 4) == 0)
          peer_done = true;
        else
          vexo_p2p_rtc_set_signaling(local_id, buf.data(), static_cast<int>(n));
      }
    });
  }
  void send(const char* msg, int len) {
    if (have_peer.load())
      sendto(fd, msg, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  void close_all() {
    stop = true;
    if (rx.joinable()) rx.join();
    if (fd >= 0) close(fd);
  }
};
SigLink g_link;

void on_signaling(const char*, const char* msg, int len) {
  g_link.send(msg, len);
}

bool start_library(const char* id) {
  vexo_p2p_rtc_opt_t opt{};
  snprintf(opt.local_id, sizeof opt.local_id, "%s", id);
  opt.cb.signaling = on_signaling;
  opt.max_channel_number = kChannels;
  opt.max_session_number = 4;
  opt.video_bitrate_kbps = 1000;
  return vexo_p2p_rtc_init(&opt) == 0;
}

// Sends this side's pattern on every channel and checks the other side's, byte by byte and in
// order. Returns what went wrong first ("" when all arrived).
std::string exchange(int handle, int my_dir) {
  std::mutex mu;
  std::string failure;
  auto fail = [&](int ch, const char* what, int at) {
    std::lock_guard<std::mutex> lk(mu);
    if (failure.empty())
      failure = "channel " + std::to_string(ch) + " " + what + " after " + std::to_string(at) +
                " bytes, KCP segments unacknowledged " +
                std::to_string(vexo_p2p_rtc_get_kcp_waitsnd(handle, static_cast<uint32_t>(ch)));
  };
  std::vector<std::thread> t;
  for (int ch = 0; ch < kChannels; ch++) {
    t.emplace_back([&, ch] {
      std::vector<uint8_t> out(kBytes);
      for (int i = 0; i < kBytes; i++) out[static_cast<size_t>(i)] = pattern(ch, my_dir, i);
      for (int sent = 0; sent < kBytes;) {
        const int r = vexo_p2p_rtc_send(handle, static_cast<uint32_t>(ch), out.data() + sent,
                                        std::min(4000, kBytes - sent), kStallMs);
        if (r <= 0) return fail(ch, "could not send", sent);
        sent += r;
      }
    });
    t.emplace_back([&, ch] {
      std::vector<uint8_t> buf(8192);
      for (int got = 0; got < kBytes;) {
        uint32_t len = static_cast<uint32_t>(buf.size());
        if (vexo_p2p_rtc_recv(handle, static_cast<uint32_t>(ch), buf.data(), &len, kStallMs) != 0)
          return fail(ch, "received nothing for 20 s", got);
        for (uint32_t i = 0; i < len; i++)
          if (got + static_cast<int>(i) >= kBytes ||
              buf[i] != pattern(ch, 1 - my_dir, got + static_cast<int>(i)))
            return fail(ch, "received a wrong byte", got + static_cast<int>(i));
        got += static_cast<int>(len);
      }
    });
  }
  for (auto& x : t) x.join();
  return failure;
}

}  // namespace

// The phone's side, run only as the child of the tests below.
TEST(RtcPeerChild, PhoneSide) {
  const char* port = getenv("I18_RTC_PEER_PORT");
  const char* token = getenv("I18_RTC_PEER_TOKEN");
  if (!port || !token) GTEST_SKIP() << "runs only as the phone of the RtcPeers tests";
  g_link.open();
  g_link.peer.sin_family = AF_INET;
  g_link.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g_link.peer.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  g_link.have_peer = true;
  ASSERT_TRUE(start_library(kPhoneId));
  g_link.start_rx(kPhoneId);
  const int h =
      vexo_p2p_rtc_connect(kDevId, token, static_cast<int>(strlen(token)), "trace-i18", 0, 15000);
  ASSERT_GT(h, 0);
  EXPECT_EQ(exchange(h, 1), "");
  // Closing tells the device "disconnect", which closes its channels: only once it has read all.
  for (int i = 0; i < 3000 && !g_link.peer_done.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(g_link.peer_done.load());
  vexo_p2p_rtc_close(h, 0);
  vexo_p2p_rtc_deinit();
  g_link.close_all();
}

class RtcPeers : public ::testing::TestWithParam<std::string> {};

TEST_P(RtcPeers, ExchangeChecksummedDataOnEveryChannel) {
  // Runs under ThreadSanitizer too: it is what drives the library's threads with real traffic.
  // "tcp-late-peer": the relay pairs each side 300 ms after its handshake and drops what it is
  // sent before, so the first segments of every channel are lost once on the reliable relay.
  const std::string param = GetParam();
  const std::string kind = param.substr(0, 3);
  std::string token;
  p2ptest::Coturn turn;
  p2ptest::LinePeer relay;
  if (kind == "ice") {
    if (!p2ptest::have_program("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
    ASSERT_TRUE(turn.start("127.0.0.1"));
    token = R"({"ices":[{"urls":"turn:127.0.0.1:)" + std::to_string(turn.port) +
            R"(","username":"dev","credential":"secret"}]})";
  } else {
    std::vector<std::string> argv = {"/usr/bin/python3", p2ptest::source_path("sim/relay/relay.py"),
                                     "serve", "--credential", "relaysecret"};
    if (param == "tcp-late-peer") argv.insert(argv.end(), {"--fault", "late-peer"});
    ASSERT_TRUE(relay.start(argv, p2ptest::scratch_path("relay.log")));
    // Only a hang ends this wait: the interpreter's start takes seconds on a loaded machine.
    std::string ready;
    for (int i = 0; i < 6000 && ready.empty(); i++) {
      for (const auto& l : relay.poll_lines())
        if (l.rfind("READY", 0) == 0) ready = l;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(ready.empty());
    const std::string port = ready.substr(ready.find(kind + "=") + kind.size() + 1);
    token = R"({")" + kind + R"(Relay":{"urls":[")" + kind +
            "4:127.0.0.1:" + std::to_string(atoi(port.c_str())) +
            R"("],"domain":"relay.test","sessionId":"i18sess)" + kind +
            R"(","username":"i18user","credential":"relaysecret"}})";
  }
  g_link.open();
  ASSERT_TRUE(start_library(kDevId));
  g_link.start_rx(kDevId);
  setenv("I18_RTC_PEER_PORT", std::to_string(g_link.port()).c_str(), 1);
  setenv("I18_RTC_PEER_TOKEN", token.c_str(), 1);
  p2ptest::Child phone;
  const std::string log = p2ptest::scratch_path("phone_" + kind + ".log");
  phone.start({"/proc/self/exe", "--gtest_filter=RtcPeerChild.PhoneSide"}, log);
  unsetenv("I18_RTC_PEER_PORT");
  unsetenv("I18_RTC_PEER_TOKEN");
  std::atomic<int> handle{-1};
  std::thread listener([&] { handle = vexo_p2p_rtc_listen(); });
  for (int i = 0; i < 2000 && handle.load() < 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (handle.load() < 0) vexo_p2p_rtc_listen_break();
  listener.join();
  ASSERT_GT(handle.load(), 0) << "phone log: " << log;
  vexo_p2p_rtc_session_info_t info{};
  ASSERT_EQ(vexo_p2p_rtc_get_session_info(handle.load(), &info), 0);
  EXPECT_EQ(info.webrtc, 0);
  EXPECT_EQ(exchange(handle.load(), 0), "") << "phone log: " << log;
  // The phone checks what it read and ends once both sides are done; only then does this side
  // close.
  g_link.send("DONE", 4);
  EXPECT_EQ(phone.wait_exit(30000), 0) << "phone log: " << log;
  vexo_p2p_rtc_close(handle.load(), 0);
  vexo_p2p_rtc_deinit();
  g_link.close_all();
  g_link.fd = -1;
  g_link.have_peer = false;
  g_link.peer_done = false;
  g_link.stop = false;
}

INSTANTIATE_TEST_SUITE_P(Transports, RtcPeers,
                         ::testing::Values("ice", "udp", "tcp", "tcp-late-peer"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string name = i.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });
