// IPv4 socket wrappers of the SDK side: host byte order in, negative descriptors refused.
#include "base/os/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "base/os/clock.h"
#include "base/os/dns_cache.h"
#include "base/os/errno_map.h"

namespace {

// unw_recv_nd_size gives up when nothing arrives for this long on a socket without its
// own receive timeout, so a peer that stalls cannot hold the caller for ever.
constexpr uint32_t kRecvStallMs = 5000;
// Upper bound of one poll in unw_recv_nd_size, so the stall check there runs again about every 10
// ms while no data comes.
constexpr uint32_t kRecvRetryMs = 10;
constexpr uint32_t kSocketRetryMs = 1000;

sockaddr_in make_addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

// Gives fd - 3000 for a negative descriptor (-1 gives -3001) and -1 when the kernel refuses the
// option, so a caller can tell the two apart.
int32_t set_int_opt(int32_t fd, int level, int name, int value) {
  if (fd < 0) return UNW_BAD_FD(fd);
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

// Reads back the SO_RCVTIMEO that unw_set_timeout may have set: 2 s and 500000 us give 2500. Zero
// means no timeout on the socket, so it selects kRecvStallMs, as does a failed query or a timeout
// below 1 ms.
uint32_t recv_timeout_ms(int32_t fd) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return kRecvStallMs;
  const uint64_t ms =
      static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
  return ms == 0 ? kRecvStallMs : static_cast<uint32_t>(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms);
}

// A dotted IPv4 text: parsed strictly, so a host name that starts with a digit is resolved.
bool parse_ipv4(const char* text, uint32_t* addr) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *addr = ntohl(a.s_addr);
  return true;
}

}  // namespace

extern "C" int32_t unw_select(int32_t nfds, fd_set* rfds, fd_set* wfds, fd_set* efds,
                              uint32_t timeout_ms) {
  if (nfds < 1) return UNW_BAD_FD(nfds);
  if (nfds > FD_SETSIZE) return -1;
  // Splits the milliseconds, as tv_usec must stay below one million: 1500 gives 1 s and 500000 us.
  // A timeout of 0 is passed as a null pointer instead, because a zeroed timeval would make select
  // poll and return at once.
  timeval tv{static_cast<time_t>(timeout_ms / 1000),
             static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  return select(nfds, rfds, wfds, efds, timeout_ms == 0 ? nullptr : &tv);
}

// A negative descriptor gives plain -1 here, not fd - 3000, so the result is one of 1, 0 and -1.
extern "C" int32_t unw_get_nonblock(int32_t fd) {
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return (flags & O_NONBLOCK) ? 1 : 0;
}

extern "C" int32_t unw_set_block(int32_t fd, int32_t block) {
  if (fd < 0) return UNW_BAD_FD(fd);
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  // Changes the one bit in the flags just read, since F_SETFL replaces the whole set and would
  // otherwise drop others such as O_APPEND.
  flags = (block == 1) ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

// Has no check of its own: a negative descriptor reaches the kernel and comes back as -1 rather
// than fd - 3000.
extern "C" int32_t unw_close(int32_t fd) {
  return close(fd);
}

extern "C" int32_t unw_shutdown(int32_t fd, int32_t how) {
  return shutdown(fd, how);
}

extern "C" int32_t unw_socket_create(UNW_PROTOCOL_TYPE type) {
  const int fd = (type == PROTOCOL_TCP) ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                        : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  return fd < 0 ? -1 : fd;
}

extern "C" int32_t unw_connect(int32_t fd, uint32_t addr, uint16_t port) {
  if (fd < 0) return UNW_BAD_FD(fd);
  const sockaddr_in sa = make_addr(addr, port);
  return connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

// For a caller that already has a sockaddr: it is passed on as it is, so its address and port must
// be in network order, unlike the arguments of unw_connect.
extern "C" int32_t unw_connect_raw(int32_t fd, const struct sockaddr* addr, socklen_t len) {
  if (fd < 0) return UNW_BAD_FD(fd);
  return connect(fd, addr, len);
}

extern "C" int32_t unw_bind(int32_t fd, uint32_t addr, uint16_t port) {
  if (fd < 0) return UNW_BAD_FD(fd);
  const sockaddr_in sa = make_addr(addr, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

extern "C" int32_t unw_listen(int32_t fd, int32_t backlog) {
  if (fd < 0) return UNW_BAD_FD(fd);
  return listen(fd, backlog);
}

extern "C" int32_t unw_accept(int32_t fd, uint32_t* addr, uint16_t* port) {
  if (fd < 0) return UNW_BAD_FD(fd);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  const int nfd = accept(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (nfd < 0) return -1;
  if (addr) *addr = ntohl(sa.sin_addr.s_addr);
  if (port) *port = ntohs(sa.sin_port);
  return nfd;
}

extern "C" int32_t unw_send(int32_t fd, const void* buf, uint32_t len) {
  if (fd < 0) return UNW_BAD_FD(fd);
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
  // would end the process by default. The count can be below len, and the caller has to send the
  // rest.
  return static_cast<int32_t>(send(fd, buf, len, MSG_NOSIGNAL));
}

extern "C" int32_t unw_sendto(int32_t fd, const void* buf, uint32_t len, uint32_t addr,
                              uint16_t port) {
  if (fd < 0) return UNW_BAD_FD(fd);
  const sockaddr_in sa = make_addr(addr, port);
  return static_cast<int32_t>(
      sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)));
}

extern "C" int32_t unw_recv(int32_t fd, void* buf, uint32_t len) {
  if (fd < 0) return UNW_BAD_FD(fd);
  return static_cast<int32_t>(recv(fd, buf, len, 0));
}

// Loops over recv until nd_size bytes are in buf: for 10 bytes arriving as 4 and 6, the second
// call asks for 6 at offset 4. Arguments are checked first, so nd_size 0 returns 0 even with a
// negative descriptor. On -2, bytes already received are gone from the stream and their number is
// not reported.
extern "C" int32_t unw_recv_nd_size(int32_t fd, void* buf, uint32_t buf_size, uint32_t nd_size) {
  if (!buf || buf_size < nd_size) return -1;
  if (nd_size == 0) return 0;
  if (fd < 0) return UNW_BAD_FD(fd);
  const uint32_t stall_ms = recv_timeout_ms(fd);
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t got = 0;
  // Real time, whatever clock a test installs: this waits on a real peer.
  auto now_ms = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  // Marks the last arrival, not the start of the call. Each received piece renews the full stall
  // period, so a slow but steady transfer may take far longer than stall_ms in total.
  uint64_t last_progress = now_ms();
  while (got < nd_size) {
    const ssize_t r = recv(fd, p + got, nd_size - got, 0);
    if (r > 0) {
      got += static_cast<uint32_t>(r);
      last_progress = now_ms();
      continue;
    }
    if (r == 0) return -2;  // the peer closed the connection
    // Taken straight after recv, before another call can change errno. The three codes below mean
    // "nothing yet" or an interrupted call and lead to a retry; any other error ends the transfer.
    const int32_t e = unw_get_errno();
    if (e != UNW_EAGAIN && e != UNW_EWOULDBLOCK && e != UNW_EINTR) return -2;
    if (now_ms() - last_progress >= stall_ms) return -2;
    // Wait for data (at most the retry period) rather than spinning on a non-blocking socket.
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(kRecvRetryMs));
  }
  return static_cast<int32_t>(nd_size);
}

extern "C" int32_t unw_recvfrom(int32_t fd, void* buf, uint32_t len, uint32_t* addr,
                                uint16_t* port) {
  if (fd < 0) return UNW_BAD_FD(fd);
  sockaddr_in sa{};
  socklen_t sl = sizeof(sa);
  const ssize_t r = recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
  // The sender is reported only with a non-empty datagram; on 0 or an error *addr and *port keep
  // their old values.
  if (r > 0) {
    if (addr) *addr = ntohl(sa.sin_addr.s_addr);
    if (port) *port = ntohs(sa.sin_port);
  }
  return static_cast<int32_t>(r);
}

extern "C" int32_t unw_set_timeout(int32_t fd, int32_t ms, int32_t type) {
  if (fd < 0) return UNW_BAD_FD(fd);
  // 1500 becomes 1 s and 500000 us. With 0 the kernel applies no timeout, which recv_timeout_ms
  // later reads as the 5 s default.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  const int opt = (type == UNW_TRANS_RECV) ? SO_RCVTIMEO : SO_SNDTIMEO;
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

extern "C" int32_t unw_set_bufsize(int32_t fd, int32_t size, int32_t type) {
  return set_int_opt(fd, SOL_SOCKET, type == UNW_TRANS_RECV ? SO_RCVBUF : SO_SNDBUF, size);
}

extern "C" int32_t unw_set_reuse(int32_t fd) {
  return set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

extern "C" int32_t unw_disable_nagle(int32_t fd) {
  return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

extern "C" int32_t unw_set_broadcast(int32_t fd) {
  return set_int_opt(fd, SOL_SOCKET, SO_BROADCAST, 1);
}

extern "C" int32_t unw_set_keepalive(int32_t fd, int32_t on, uint32_t idle_s, uint32_t intr_s,
                                     uint32_t count) {
  // Checked here because the sum below turns any failure into -1 and would lose the fd - 3000
  // code.
  if (fd < 0) return UNW_BAD_FD(fd);
  int failed = 0;
  // All four options are tried even when one fails, so after a -1 some of them may already be in
  // force.
  failed |= set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, on);
  failed |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle_s));
  failed |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intr_s));
  failed |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(count));
  return failed ? -1 : 0;
}

extern "C" int32_t unw_bind_local_ip(int32_t fd, const char* ip) {
  // NULL is tested before the descriptor, so it gives -3000 whatever fd is.
  if (!ip) return -3000;
  if (fd < 0) return UNW_BAD_FD(fd);
  uint32_t addr = 0;
  if (!parse_ipv4(ip, &addr)) return -1;
  // Port 0 fixes only the local address and leaves the port to the kernel. The code of bind is
  // reduced to 0 or -1.
  return unw_bind(fd, addr, 0) == 0 ? 0 : -1;
}

extern "C" int32_t unw_set_cloexec(int32_t fd) {
  if (fd < 0) return UNW_BAD_FD(fd);
  // FD_CLOEXEC is a descriptor flag, read and written with F_GETFD and F_SETFD, separate from the
  // status flags that unw_set_block changes.
  const int flags = fcntl(fd, F_GETFD, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? 0 : -1;
}

extern "C" uint32_t unw_str2addr(const char* ip) {
  if (!ip) return 0xFFFFFFFFu;
  return ntohl(inet_addr(ip));
}

extern "C" int32_t unw_connect_host(int32_t* fd, const char* host, uint16_t port, uint32_t retries,
                                    uint32_t send_timeout_ms) {
  if (!fd || !host) return -1;
  *fd = -1;
  uint32_t addr = 0;
  if (!parse_ipv4(host, &addr)) {
    if (unw_gethostbyname(host, &addr, nullptr) != 0) {
      unw_clear_dns_cache(host);
      printf("Socket creation for %s:%d failed\n", host, port);
      return -1;
    }
  }
  int32_t s = unw_socket_create(PROTOCOL_TCP);
  // The first attempt is made above, so retries 2 allows three in all, with 1 s before the second
  // and the third. Only socket creation is repeated; a failed connect is not.
  for (uint32_t i = 0; s < 0 && i < retries; ++i) {
    uni_sleep_ms(kSocketRetryMs);
    s = unw_socket_create(PROTOCOL_TCP);
  }
  if (s < 0) {
    printf("Unable to create socket");
    unw_clear_dns_cache(host);
    printf("Socket creation for %s:%d failed\n", host, port);
    return -1;
  }
  // Set before connecting because on Linux the send timeout also limits how long a blocking
  // connect waits.
  unw_set_timeout(s, static_cast<int32_t>(send_timeout_ms), UNW_TRANS_SEND);
  printf("Connecting .. %s:%d\n", host, port);
  if (unw_connect(s, addr, port) != 0) {
    // errno is read before unw_close, which could overwrite it.
    printf("tcp connect failed %s:%d errno=%d\n", host, port, errno);
    unw_close(s);
    // Never leave 0 behind: a caller that closes the descriptor would close stdin.
    *fd = -1;
    unw_clear_dns_cache(host);
    return -1;
  }
  *fd = s;
  printf("Connected .. sockfd: %d\n", s);
  return 0;
}
