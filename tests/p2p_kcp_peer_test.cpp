// The KCP segment format checked against an independent KCP implementation (kcp-go) over loopback
// UDP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "p2plib/tests/kcp_harness.h"

extern char** environ;

namespace {

uint32_t now_ms() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Builds the Go echo peer from the Debian packages; empty when Go or the library is missing.
std::string build_echo_peer() {
  const std::string out = std::string(GW_BINARY_DIR) + "/kcp_echo";
  struct stat st;
  if (stat(out.c_str(), &st) == 0) return out;
  if (access("/usr/bin/go", X_OK) != 0 ||
      access("/usr/share/gocode/src/github.com/xtaci/kcp-go", F_OK) != 0)
    return "";
  const std::string src = std::string(GW_SOURCE_DIR) + "/p2plib/tests/kcp_echo/echo.go";
  const std::string gocache = "GOCACHE=" + std::string(GW_BINARY_DIR) + "/gocache";
  const char* argv[] = {"/usr/bin/go", "build", "-o", out.c_str(), src.c_str(), nullptr};
  std::vector<std::string> env_s = {"GOPATH=/usr/share/gocode", "GO111MODULE=off", gocache,
                                    "HOME=/tmp", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), env.data()) != 0)
    return "";
  int status = 0;
  waitpid(pid, &status, 0);
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? out : "";
}

struct EchoPeer {
  pid_t pid = -1;
  int port = 0;
  EchoPeer(const std::string& exe, uint32_t conv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string conv_s = std::to_string(conv);
    const char* argv[] = {exe.c_str(), conv_s.c_str(), nullptr};
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char line[32] = {};
    if (poll(&p, 1, 10000) == 1 && read(fds[0], line, sizeof line - 1) > 0) port = std::atoi(line);
    close(fds[0]);
  }
  ~EchoPeer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct EchoRun {
  uint32_t echoed = 0;
  bool in_order = true, intact = true;
  int no_room_drops = 0;
};

int g_no_room_drops = 0;

// Sends `count` messages to the echo peer and reads them back. Our block has room for
// `room_bufs` received segments, its window as a session sets it. With `stall`, from the 50th
// message echoed on our reader stops until our queue is full and acknowledged; then the network
// hands the peer a late copy of the datagram that said the most room before: a stale window,
// which the peer believes and sends into. Our worker stays busy for a second more (nothing read,
// nothing sent, but datagrams still taken in), then all goes on.
EchoRun run_echo(int port, uint32_t conv, int room_bufs, bool stall) {
  EchoRun res;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);

  kcptest::Endpoint us(conv, room_bufs);
  uint32_t paused_at = 0;
  std::vector<uint8_t> widest;  // the datagram before the pause that said the most room
  us.on_output = [&](const uint8_t* p, int n) {
    ASSERT_EQ(send(fd, p, static_cast<size_t>(n), 0), n);
    const auto wnd = [](const uint8_t* d) { return d[6] | d[7] << 8; };
    if (!paused_at && (widest.empty() || wnd(p) >= wnd(widest.data()))) widest.assign(p, p + n);
  };
  uint32_t stale_sent_at = 0;
  g_no_room_drops = 0;
  ikcp_set_writelog(us.kcp, [](const char* text, ikcpcb*, void*) {
    if (std::strstr(text, "there is no mem")) g_no_room_drops++;
  });
  ikcp_set_logmask(us.kcp, IKCP_LOG_DROP);

  const uint32_t count = 300;
  uint32_t next = 0;
  std::vector<uint8_t> msg(kcptest::kMsgSize), got(kcptest::kMsgSize);
  uint8_t dgram[2048];
  const uint32_t start = now_ms();
  uint32_t last_update = 0;
  while (res.echoed < count && now_ms() - start < 30000) {
    while (next < count && ikcp_waitsnd(us.kcp) < 100) {
      kcptest::make_message(msg.data(), next, now_ms());
      if (!us.send(msg.data(), kcptest::kMsgSize)) break;
      next++;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5);
    ssize_t n;
    while ((n = recv(fd, dgram, sizeof dgram, 0)) > 0)
      ikcp_input(us.kcp, reinterpret_cast<const char*>(dgram), static_cast<long>(n), now_ms());
    if (stall && !paused_at && res.echoed >= 50) paused_at = now_ms();
    const bool busy = stale_sent_at && now_ms() - stale_sent_at < 1000;
    if (!busy && now_ms() - last_update >= 10) {
      last_update = now_ms();
      ikcp_update(us.kcp, last_update);
      us.sent.clear();
    }
    // The queue full and all of it acknowledged: the peer knows where we stand, then the stale
    // window comes.
    if (paused_at && !stale_sent_at && ikcp_rcv_que_count(us.kcp) >= room_bufs &&
        us.kcp->ackcount == 0 && !us.kcp->cumack_armed) {
      EXPECT_EQ(send(fd, widest.data(), widest.size(), 0), static_cast<ssize_t>(widest.size()));
      stale_sent_at = now_ms();
      continue;
    }
    if (paused_at && (!stale_sent_at || busy)) continue;  // our reader is busy elsewhere
    int r;
    while ((r = ikcp_recv_mbufwithdata(us.kcp, reinterpret_cast<char*>(got.data()),
                                       kcptest::kMsgSize)) > 0) {
      uint32_t index;
      std::memcpy(&index, got.data(), 4);
      if (r != kcptest::kMsgSize || !kcptest::message_intact(got.data())) res.intact = false;
      if (index != res.echoed) res.in_order = false;
      res.echoed++;
    }
  }
  close(fd);
  res.no_room_drops = g_no_room_drops;
  return res;
}

}  // namespace

TEST(KcpPeer, IndependentEngineEchoesOurStreamBothWays) {
  const std::string exe = build_echo_peer();
  if (exe.empty())
    GTEST_SKIP() << "Go or kcp-go is not installed; the KCP interoperability check is skipped";
  const uint32_t conv = 0x010000F3;
  EchoPeer peer(exe, conv);
  ASSERT_GT(peer.port, 0) << "the echo peer did not start";
  const EchoRun r = run_echo(peer.port, conv, 200, false);
  EXPECT_EQ(r.echoed, 300u);
  EXPECT_TRUE(r.in_order);
  EXPECT_TRUE(r.intact);
}

// Our block has room for 16 received segments and our reader stops; a stale window reaches the
// peer meanwhile. What the peer sends into it finds no free buffer and is dropped without an
// answer; the independent engine, which still holds it, sends it again: the stream comes back
// whole and in order.
TEST(KcpPeer, IndependentEngineSendsAgainWhatWeHadNoRoomFor) {
  const std::string exe = build_echo_peer();
  if (exe.empty())
    GTEST_SKIP() << "Go or kcp-go is not installed; the KCP interoperability check is skipped";
  const uint32_t conv = 0x010000F4;
  EchoPeer peer(exe, conv);
  ASSERT_GT(peer.port, 0) << "the echo peer did not start";
  const EchoRun r = run_echo(peer.port, conv, 16, true);
  EXPECT_GT(r.no_room_drops, 0);
  EXPECT_EQ(r.echoed, 300u);
  EXPECT_TRUE(r.in_order);
  EXPECT_TRUE(r.intact);
}
