// STUN and TURN sockets against coturn on loopback, with a capture dissected by tshark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p_peer_harness.h"
#include "p2p_test_util.h"
#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/base/udp.h"
#include "p2plib/stun/stun_errors.h"
#include "p2plib/stun/stun_msg.h"
#include "p2plib/stun/stun_sock.h"
#include "p2plib/turn/turn_sock.h"
#include "platform/tests/scratch_dir.h"

namespace {

struct TurnUser {
  std::vector<int> statuses;
  std::vector<std::string> data;
  std::vector<std::string> from;
};

struct Echo {
  uv_udp_t* udp = nullptr;
  uint8_t buf[2048];
  vexo_p2p_sockaddr addr{};
};

vexo_p2p_sockaddr turn_sock_addr(const char* ip, uint16_t port) {
  vexo_p2p_sockaddr a;
  vexo_p2p_sockaddr_parse(&a, ip, port);
  return a;
}

void start_echo(uv_loop_t* loop, Echo& e) {
  vexo_p2p_sockaddr any = turn_sock_addr("127.0.0.1", 0);
  ASSERT_EQ(p2p_udp_open(
                loop, &any, &e,
                [](uv_handle_t* h, size_t, uv_buf_t* b) {
                  auto* ec = static_cast<Echo*>(h->data);
                  *b = uv_buf_init(reinterpret_cast<char*>(ec->buf), sizeof ec->buf);
                },
                [](uv_udp_t* h, ssize_t n, const uv_buf_t*, const sockaddr* from, unsigned) {
                  auto* ec = static_cast<Echo*>(h->data);
                  if (!ec || n <= 0 || !from) return;
                  vexo_p2p_sockaddr src;
                  vexo_p2p_sockaddr_from_os(&src, from);
                  p2p_udp_send(h, ec->buf, static_cast<size_t>(n), &src);
                },
                &e.udp),
            0);
  p2p_udp_local_addr(e.udp, &e.addr);
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

std::string turn_capture_bytes(const std::string& pcap) {
  std::ifstream in(pcap, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the capture file holds a STUN message of this type yet: its type and the magic cookie
// two bytes on.
bool turn_capture_has_type(const std::string& pcap, uint16_t type) {
  const std::string all = turn_capture_bytes(pcap);
  const std::string cookie = "\x21\x12\xA4\x42";
  for (size_t at = all.find(cookie, 4); at != std::string::npos; at = all.find(cookie, at + 1))
    if (static_cast<uint8_t>(all[at - 4]) == type >> 8 &&
        static_cast<uint8_t>(all[at - 3]) == (type & 0xFF))
      return true;
  return false;
}

// dumpcap takes packets from the kernel in batches, writes them when it gets to it, and loses
// those not yet taken when it is stopped. A mark sent through its filter (to a loopback address
// where nothing listens, and no STUN to the dissector) and found in its file tells that what was
// sent before it is in the file. False after a minute.
bool turn_capture_mark(const std::string& pcap, int port, const std::string& what) {
  const std::string mark = std::string("\xFF\xFF") + "capture mark: " + what;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  bool seen = false;
  for (int i = 0; i < 600 && !seen; i++) {
    sendto(fd, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = turn_capture_bytes(pcap).find(mark) != std::string::npos;
  }
  close(fd);
  return seen;
}

class P2pTurnSock : public ::testing::Test {
 protected:
  void SetUp() override {
    uv_loop_init(&loop);
    if (!p2ptest::have_program("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
    ASSERT_TRUE(coturn.start()) << "coturn did not start, see " << coturn.log;
  }
  void TearDown() override {
    coturn.proc.stop();
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
  }
  // A TURN socket's settings against the fixture's coturn as user "dev"; statuses go to the
  // socket's TurnUser.
  vexo_p2p_turn_config turn_config(const char* password, uint16_t local_port = 0) {
    vexo_p2p_turn_config cfg;
    vexo_p2p_turn_config_init(&cfg);
    cfg.loop = &loop;
    cfg.bind_addr = turn_sock_addr("127.0.0.1", local_port);
    snprintf(cfg.username, sizeof cfg.username, "dev");
    snprintf(cfg.password, sizeof cfg.password, "%s", password);
    snprintf(cfg.server_host, sizeof cfg.server_host, "127.0.0.1");
    cfg.server_port = static_cast<uint16_t>(coturn.port);
    cfg.on_status = [](vexo_p2p_turn_sock* s, int st) {
      static_cast<TurnUser*>(vexo_p2p_turn_sock_get_user_data(s))->statuses.push_back(st);
    };
    return cfg;
  }
  p2ptest::Coturn coturn;
  uv_loop_t loop;
};

}  // namespace

TEST_F(P2pTurnSock, AllocatePermitRelayRefreshAndRelease) {
  const bool capture = p2ptest::have_program("/usr/bin/dumpcap") &&
                       p2ptest::have_program("/usr/bin/tshark") && geteuid() == 0;
  const std::string pcap = gwtest::scratch_dir("p2p_turn") + "/turn.pcapng";
  p2ptest::Child dumpcap;
  if (capture) {
    dumpcap.start({"/usr/bin/dumpcap", "-q", "-i", "lo", "-f",
                   "udp port " + std::to_string(coturn.port), "-w", pcap},
                  pcap + ".log");
    ASSERT_TRUE(turn_capture_mark(pcap, coturn.port, "start")) << "dumpcap did not capture";
  }
  Echo echo;
  start_echo(&loop, echo);
  TurnUser user;
  const int local_port = p2ptest::free_udp_port();
  vexo_p2p_turn_config cfg = turn_config("secret", static_cast<uint16_t>(local_port));
  cfg.refresh_interval = 300;  // a Refresh shows up within the test
  cfg.on_rx_data = [](vexo_p2p_turn_sock* s, const uint8_t* d, size_t n,
                      const vexo_p2p_sockaddr* peer) {
    auto* u = static_cast<TurnUser*>(vexo_p2p_turn_sock_get_user_data(s));
    u->data.emplace_back(reinterpret_cast<const char*>(d), n);
    char t[64];
    u->from.emplace_back(vexo_p2p_sockaddr_print(peer, t, sizeof t, VEXO_P2P_PRINT_PORT));
  };
  vexo_p2p_turn_sock* sock = nullptr;
  ASSERT_EQ(vexo_p2p_turn_sock_create(&cfg, &sock), 0);
  vexo_p2p_turn_sock_set_user_data(sock, &user);
  vexo_p2p_sockaddr relay;
  EXPECT_EQ(vexo_p2p_turn_sock_get_relay_addr(sock, &relay), P2P_ENOMEM);
  // Waits are bounded for a hang: a loaded machine takes what it takes.
  ASSERT_TRUE(p2ptest::run_until(
      &loop, [&] { return !user.statuses.empty(); }, 60000));
  ASSERT_EQ(user.statuses, std::vector<int>{0});
  ASSERT_EQ(vexo_p2p_turn_sock_get_relay_addr(sock, &relay), 0);
  EXPECT_STREQ(vexo_p2p_sockaddr_ntoa(&relay), "127.0.0.1");

  ASSERT_EQ(vexo_p2p_turn_sock_set_perm(sock, 1, &echo.addr), 0);
  std::vector<vexo_p2p_sockaddr> many(VEXO_P2P_TURN_MAX_PERM, echo.addr);
  for (int i = 0; i < VEXO_P2P_TURN_MAX_PERM; i++)
    vexo_p2p_sockaddr_set_port(&many[i], static_cast<uint16_t>(20000 + i));
  EXPECT_EQ(vexo_p2p_turn_sock_set_perm(sock, VEXO_P2P_TURN_MAX_PERM, many.data()), P2P_ETOOMANY);
  // Sends through the relay until the echo of it comes back: the server drops what comes before
  // the permission it is still making.
  auto relay_until_echoed = [&](const std::string& text) {
    const auto echoed = [&] {
      return std::find(user.data.begin(), user.data.end(), text) != user.data.end();
    };
    for (int i = 0; i < 300 && !echoed(); i++) {
      EXPECT_EQ(vexo_p2p_turn_sock_sendto(sock, reinterpret_cast<const uint8_t*>(text.data()),
                                          text.size(), &echo.addr),
                0);
      p2ptest::run_until(&loop, echoed, 200);
    }
    return echoed();
  };
  ASSERT_TRUE(relay_until_echoed("hello through the relay"));

  // A Data indication from anyone but the server is dropped.
  {
    vexo_p2p_stun_msg m;
    vexo_p2p_stun_msg_init(&m, 0x0017, VEXO_P2P_STUN_MAGIC, nullptr);
    vexo_p2p_stun_msg_add_sockaddr_attr(&m, VEXO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &echo.addr);
    const uint8_t spoof[] = "spoofed";
    vexo_p2p_stun_msg_add_binary_attr(&m, VEXO_P2P_STUN_ATTR_DATA, spoof, 7);
    uint8_t out[256];
    vexo_p2p_buf b{out, sizeof out};
    ASSERT_EQ(vexo_p2p_stun_msg_encode(&m, &b, 0, {}), 0);
    vexo_p2p_stun_msg_destroy(&m);
    vexo_p2p_sockaddr target = turn_sock_addr("127.0.0.1", static_cast<uint16_t>(local_port));
    p2p_udp_send(echo.udp, out, b.len, &target);
    // The spoof reached the socket before this was sent through the relay, so before its echo;
    // what came is looked at once the socket is closed.
    ASSERT_TRUE(relay_until_echoed("hello after the spoof"));
  }
  // A Refresh round: its success in the capture (uncaptured, two rounds' time).
  if (capture)
    EXPECT_TRUE(p2ptest::run_until(
        &loop, [&] { return turn_capture_has_type(pcap, 0x0104); }, 60000));
  else
    p2ptest::run_until(
        &loop, [] { return false; }, 400);
  EXPECT_EQ(user.statuses, std::vector<int>{0});  // refreshes succeeded
  vexo_p2p_turn_sock_destroy(sock);
  p2p_udp_close(echo.udp);
  p2ptest::run_until(
      &loop, [] { return false; }, 200);
  char peer_text[64];
  const std::string echo_text =
      vexo_p2p_sockaddr_print(&echo.addr, peer_text, sizeof peer_text, VEXO_P2P_PRINT_PORT);
  for (size_t i = 0; i < user.data.size(); i++) {
    EXPECT_NE(user.data[i], "spoofed");
    EXPECT_EQ(user.from[i], echo_text) << user.data[i];
  }
  if (!capture) GTEST_SKIP() << "no capture: dumpcap/tshark missing or not root";
  EXPECT_TRUE(turn_capture_mark(pcap, coturn.port, "end")) << "dumpcap kept nothing after";
  dumpcap.stop(2);
  // Read as STUN whatever the server's port: on a port another protocol owns (54328 is
  // Elasticsearch's) every message was dissected as that protocol, and malformed.
  const std::string as_stun = "udp.port==" + std::to_string(coturn.port) + ",stun";
  const std::string types = p2ptest::run_program(
      {"/usr/bin/tshark", "-r", pcap, "-d", as_stun, "-Y", "stun", "-T", "fields", "-e",
       "stun.type", "-e", "stun.att.lifetime", "-e", "stun.att.crc32.status"},
      "");
  const std::string malformed = p2ptest::run_program(
      {"/usr/bin/tshark", "-r", pcap, "-d", as_stun, "-Y", "_ws.malformed"}, "");
  unlink(pcap.c_str());
  unlink((pcap + ".log").c_str());
  EXPECT_EQ(malformed, "");
  const auto rows = lines_of(types);
  std::vector<std::string> seq;
  for (const auto& r : rows) seq.push_back(r.substr(0, r.find('\t')));
  auto has = [&](const char* t) { return std::find(seq.begin(), seq.end(), t) != seq.end(); };
  // Allocate, its 401 challenge, the Allocate with credentials, its success (a retransmission
  // under load may add a repeated Allocate and 401 in between).
  const auto at = [&](const char* t, size_t from) {
    return std::find(seq.begin() + from, seq.end(), t) - seq.begin();
  };
  const size_t challenge = at("0x0113", 0), retry = at("0x0003", challenge),
               allocated = at("0x0103", retry);
  EXPECT_EQ(seq.at(0), "0x0003") << types;
  EXPECT_LT(challenge, seq.size()) << types;
  EXPECT_LT(retry, seq.size()) << types;
  EXPECT_LT(allocated, seq.size()) << types;
  for (const char* t : {"0x0008", "0x0108", "0x0016", "0x0017", "0x0004", "0x0104"})
    EXPECT_TRUE(has(t)) << t << "\n" << types;
  // The last Refresh gives the allocation back with LIFETIME 0; every FINGERPRINT checks out.
  std::string last_refresh;
  for (const auto& r : rows)
    if (r.rfind("0x0004", 0) == 0) last_refresh = r;
  EXPECT_NE(last_refresh.find("\t0\t"), std::string::npos) << last_refresh;
  EXPECT_EQ(types.find("\t2"), std::string::npos) << types;  // crc32 status 2 = bad
}

TEST_F(P2pTurnSock, WrongPasswordFailsOnce) {
  TurnUser user;
  const vexo_p2p_turn_config cfg = turn_config("wrong");
  vexo_p2p_turn_sock* sock = nullptr;
  ASSERT_EQ(vexo_p2p_turn_sock_create(&cfg, &sock), 0);
  vexo_p2p_turn_sock_set_user_data(sock, &user);
  p2ptest::run_until(
      &loop, [&] { return !user.statuses.empty(); }, 5000);
  p2ptest::run_until(
      &loop, [] { return false; }, 200);
  EXPECT_EQ(user.statuses, std::vector<int>{P2P_ENOMEM});
  vexo_p2p_turn_sock_destroy(sock);
}

TEST_F(P2pTurnSock, StunSocketLearnsMappedAddressAndRefusesNames) {
  struct User {
    std::vector<int> statuses;
  } user;
  vexo_p2p_stun_sock_config cfg;
  vexo_p2p_stun_sock_config_init(&cfg);
  cfg.loop = &loop;
  cfg.bind_addr = turn_sock_addr("127.0.0.1", 0);
  snprintf(cfg.server_host, sizeof cfg.server_host, "127.0.0.1");
  cfg.server_port = static_cast<uint16_t>(coturn.port);
  cfg.on_status = [](vexo_p2p_stun_sock* s, int st) {
    static_cast<User*>(vexo_p2p_stun_sock_get_user_data(s))->statuses.push_back(st);
  };
  vexo_p2p_stun_sock* sock = nullptr;
  ASSERT_EQ(vexo_p2p_stun_sock_create(&cfg, &sock), 0);
  vexo_p2p_stun_sock_set_user_data(sock, &user);
  ASSERT_TRUE(p2ptest::run_until(
      &loop, [&] { return !user.statuses.empty(); }, 5000));
  EXPECT_EQ(user.statuses, std::vector<int>{0});
  vexo_p2p_sockaddr mapped, local;
  vexo_p2p_stun_sock_get_info(sock, &mapped, &local);
  EXPECT_TRUE(vexo_p2p_sockaddr_equal(&mapped, &local));  // loopback: no NAT
  vexo_p2p_sockaddr v6 = turn_sock_addr("2001:db8::1", 9);
  EXPECT_EQ(vexo_p2p_stun_sock_sendto(sock, reinterpret_cast<const uint8_t*>("x"), 1, &v6),
            P2P_EINVAL);
  vexo_p2p_stun_sock_destroy(sock);

  // A name on an IPv4 socket is reported at once instead of retrying an unset address.
  user.statuses.clear();
  snprintf(cfg.server_host, sizeof cfg.server_host, "stun.invalid");
  ASSERT_EQ(vexo_p2p_stun_sock_create(&cfg, &sock), 0);
  vexo_p2p_stun_sock_set_user_data(sock, &user);
  EXPECT_TRUE(p2ptest::run_until(
      &loop, [&] { return !user.statuses.empty(); }, 500));
  EXPECT_EQ(user.statuses, std::vector<int>{VEXO_P2P_ESTUNINSERVER});
  vexo_p2p_stun_sock_destroy(sock);
}

TEST_F(P2pTurnSock, LostAllocationReportedOnce) {
  misc_clock_use_manual(true, 0);  // the Refresh time-out passes on the manual clock
  auto pump = [&](uint64_t step) {
    misc_clock_advance(step);
    p2ptest::run_until(
        &loop, [] { return false; }, 2);
  };
  TurnUser user;
  vexo_p2p_turn_config cfg = turn_config("secret");
  cfg.refresh_interval = 30000;  // longer than a Refresh takes to time out
  vexo_p2p_turn_sock* sock = nullptr;
  ASSERT_EQ(vexo_p2p_turn_sock_create(&cfg, &sock), 0);
  vexo_p2p_turn_sock_set_user_data(sock, &user);
  for (int i = 0; i < 500 && user.statuses.empty(); i++) pump(i < 50 ? 0 : 10);
  ASSERT_EQ(user.statuses, std::vector<int>{0});
  coturn.proc.stop();
  for (int i = 0; i < 900; i++) pump(100);  // the Refresh at 30 s goes unanswered; later ones too
  EXPECT_EQ(user.statuses, (std::vector<int>{0, P2P_ENOMEM}));
  vexo_p2p_turn_sock_destroy(sock);
  misc_clock_use_manual(false);
}
