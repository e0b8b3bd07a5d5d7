// Socket wrappers on loopback: negative descriptors, exact-size receive, connecting by host.
#include "base/os/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/os/dns_cache.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A TCP listener on a free loopback port.
struct Listener {
  int32_t fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = unw_socket_create(PROTOCOL_TCP);
    EXPECT_EQ(0, unw_bind(fd, kLoopback, 0));
    EXPECT_EQ(0, unw_listen(fd, 4));
    // Binding to port 0 leaves the choice to the kernel, so the number can only be learned by
    // asking the bound socket.
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { unw_close(fd); }
};

TEST(Socket, NegativeDescriptorsNeverReachTheSystem) {
  char b[4];
  EXPECT_EQ(-3001, unw_send(-1, "x", 1));
  EXPECT_EQ(-3001, unw_recv(-1, b, 4));
  EXPECT_EQ(-3002, unw_set_reuse(-2));
  EXPECT_EQ(-3001, unw_set_keepalive(-1, 1, 1, 1, 1));
  EXPECT_EQ(-3000, unw_select(0, nullptr, nullptr, nullptr, 10));
  EXPECT_EQ(-1, unw_get_nonblock(-1));
  EXPECT_EQ(-3000, unw_bind_local_ip(3, nullptr));
  EXPECT_EQ(0xFFFFFFFFu, unw_str2addr(nullptr));
  EXPECT_EQ(kLoopback, unw_str2addr("127.0.0.1"));
}

TEST(Socket, BlockingModeRoundTrip) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  EXPECT_EQ(0, unw_get_nonblock(sv[0]));
  // The two calls count in opposite senses: 0 here asks for non-blocking mode, which
  // unw_get_nonblock then reports as 1.
  EXPECT_EQ(0, unw_set_block(sv[0], 0));
  EXPECT_EQ(1, unw_get_nonblock(sv[0]));
  EXPECT_EQ(0, unw_set_block(sv[0], 1));
  EXPECT_EQ(0, unw_get_nonblock(sv[0]));
  EXPECT_EQ(0, unw_set_cloexec(sv[0]));
  close(sv[0]);
  close(sv[1]);
}

TEST(Socket, SelectTimesOut) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(sv[0], &rd);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, unw_select(sv[0] + 1, &rd, nullptr, nullptr, 150));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  close(sv[0]);
  close(sv[1]);
}

TEST(Socket, RecvExactSizeAssemblesPiecesAndGivesUpOnStallsAndClose) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  unw_set_block(sv[0], 0);
  char buf[8] = {};
  // Eight bytes do not fit a buffer of four, so the request is refused before any data is needed.
  EXPECT_EQ(-1, unw_recv_nd_size(sv[0], buf, 4, 8));
  EXPECT_EQ(-1, unw_recv_nd_size(sv[0], nullptr, 8, 8));
  EXPECT_EQ(0, unw_recv_nd_size(sv[0], buf, 8, 0));

  std::thread peer([&] {
    for (const char* piece : {"ab", "cde", "fgh"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_GT(write(sv[1], piece, strlen(piece)), 0);
    }
  });
  // The socket is non-blocking and the pieces of 2, 3 and 3 bytes come about 20 ms apart, so the
  // call has to wait between them to reach 8.
  EXPECT_EQ(8, unw_recv_nd_size(sv[0], buf, sizeof(buf), 8));
  peer.join();
  EXPECT_EQ(0, memcmp(buf, "abcdefgh", 8));

  // A peer that sends part and stalls: bounded by the socket's receive timeout.
  ASSERT_EQ(0, unw_set_timeout(sv[0], 200, UNW_TRANS_RECV));
  ASSERT_EQ(2, write(sv[1], "xy", 2));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-2, unw_recv_nd_size(sv[0], buf, sizeof(buf), 4));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  ASSERT_EQ(1, write(sv[1], "z", 1));
  close(sv[1]);
  // At most "xy" and "z" can be waiting, three bytes of the four wanted, and the closed peer can
  // add no more.
  EXPECT_EQ(-2, unw_recv_nd_size(sv[0], buf, sizeof(buf), 4));
  close(sv[0]);
}

TEST(Socket, TcpAndUdpOnLoopbackInHostOrder) {
  Listener l;
  int32_t c = unw_socket_create(PROTOCOL_TCP);
  ASSERT_GE(c, 0);
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(0, unw_connect(c, kLoopback, l.port));
  uint32_t peer = 0;
  uint16_t pport = 0;
  int32_t s = unw_accept(l.fd, &peer, &pport);
  ASSERT_GE(s, 0);
  EXPECT_EQ(kLoopback, peer);
  EXPECT_NE(0, pport);
  EXPECT_EQ(0, unw_disable_nagle(c));
  EXPECT_EQ(0, unw_set_keepalive(c, 1, 30, 5, 3));
  EXPECT_EQ(3, unw_send(c, "abc", 3));
  char b[8] = {};
  EXPECT_EQ(3, unw_recv(s, b, sizeof(b)));
  unw_close(s);
  unw_close(c);

  int32_t u1 = unw_socket_create(PROTOCOL_UDP);
  int32_t u2 = unw_socket_create(PROTOCOL_UDP);
  ASSERT_EQ(0, unw_bind_local_ip(u2, "127.0.0.1"));
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(u2, reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_EQ(0, unw_set_broadcast(u1));
  EXPECT_EQ(2, unw_sendto(u1, "hi", 2, kLoopback, ntohs(sa.sin_port)));
  uint32_t from = 0;
  EXPECT_EQ(2, unw_recvfrom(u2, b, sizeof(b), &from, nullptr));
  EXPECT_EQ(kLoopback, from);
  unw_close(u1);
  unw_close(u2);
}

TEST(Socket, ConnectHost) {
  unw_dns_cache_init();
  Listener l;
  int32_t fd = -7;
  ASSERT_EQ(0, unw_connect_host(&fd, "127.0.0.1", l.port, 0, 1000));
  EXPECT_GE(fd, 0);
  unw_close(fd);

  const uint16_t closed_port = l.port;
  unw_close(l.fd);
  // The destructor closes whatever fd holds; without the reset it would close this number a second
  // time, when another socket may already own it.
  l.fd = -1;
  fd = 0;
  EXPECT_EQ(-1, unw_connect_host(&fd, "127.0.0.1", closed_port, 0, 1000));
  EXPECT_EQ(-1, fd);  // never 0, which is standard input
}

}  // namespace
