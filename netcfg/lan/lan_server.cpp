// The LAN control server thread "lpc_task": TCP 6668, at most three phones, idle and faulty
// clients closed, every receive scanned for frames (a frame split across receives is kept per
// client until it is whole, so a slow phone never holds the others up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "base/os/socket.h"
#include "base/time/service_time.h"
#include "netcfg/lan/lan_internal.h"
#include "netcfg/lan/lan_settings.h"

namespace netcfg {
namespace {

constexpr uint32_t kIdleSecs = 30;
constexpr uint32_t kClockJumpSecs = 2592000;  // 30 days: a clock change, not idleness
// A quiet turn lasts no longer than this, so an idle client goes at most about 10 s after its 30 s
// are over.
constexpr int kWaitMs = 10000;
constexpr int kRetryMs = 1500;
constexpr size_t kRecvChunk = 512;

enum ServerState { NO_SERVER = 0, SET_UP = 1, SERVING = 2 };

bool running(LanCtx& c) {
  return !c.stop;
}

// Sleeps up to ms, returning early when asked to stop.
void pause_ms(LanCtx& c, int ms) {
  pollfd p{c.wake_rd, POLLIN, 0};
  if (::poll(&p, 1, ms) > 0) {
    char b[16];
    // Empties the pipe, so that one wake does not cut short the waits that follow. The read end
    // has to be non-blocking: the loop ends when read finds nothing left.
    while (::read(c.wake_rd, b, sizeof b) > 0) {
    }
  }
}

int setup_server(LanCtx& c) {
  const uint16_t port = lan_tcp_port();
  PR_DEBUG("Setup TCP Server On Port:%d", port);
  const int fd = unw_socket_create(PROTOCOL_TCP);
  if (fd < 0) {
    PR_ERR("Socket creation failed: Port:%d errno:%d", port, errno);
    return -1;
  }
  int r = 0;
  if (unw_set_reuse(fd) != 0) {
    PR_ERR("Failed to set reuse socket on port:%d errno:%d", port, errno);
    r = -2;
  } else if (unw_bind(fd, 0, port) != 0) {
    PR_ERR("Failed to bind socket on port:%d errno:%d", port, errno);
    r = -3;
  } else if (unw_set_cloexec(fd) != 0) {
    PR_ERR("Failed to set cloexec port:%d errno:%d", port, errno);
    r = -4;
  } else if (unw_listen(fd, 5) != 0) {
    PR_ERR("Failed to listen on port:%d,errno:%d.", port, errno);
    r = -5;
  }
  if (r != 0) {
    unw_close(fd);
    return r;
  }
  // The port is read back because a setting of 0 lets the kernel choose one. bound_port is stored
  // before server_fd, so a thread that sees the new descriptor also finds its port.
  sockaddr_in a{};
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  c.bound_port = ntohs(a.sin_port);
  c.server_fd = fd;
  return 0;
}

// Closes client i under the LAN mutex; the later entries move up one place.
void close_client_locked(LanCtx& c, int i) {
  PR_DEBUG("close socket %d", c.clients[i].fd);
  unw_close(c.clients[i].fd);
  // Closing client 0 of three moves 1 and 2 down to 0 and 1 and clears place 2. An entry takes its
  // generation and pending bytes along, which is why a client is looked up by gen and not by a
  // remembered index.
  for (int j = i; j + 1 < c.count; ++j) c.clients[j] = std::move(c.clients[j + 1]);
  c.clients[c.count - 1] = LanClient{};
  --c.count;
}

void close_all(LanCtx& c) {
  PR_DEBUG("close all socket");
  std::lock_guard<std::mutex> g(c.mu);
  while (c.count) close_client_locked(c, c.count - 1);
  if (c.server_fd >= 0) unw_close(c.server_fd);
  c.server_fd = -1;
}

// Idle (30 s up to 30 days) and faulty clients go.
void check_socket_tm(LanCtx& c, uint32_t now) {
  std::lock_guard<std::mutex> g(c.mu);
  if (!c.count) {
    PR_TRACE("no socket to close");
    return;
  }
  // Counts down because a close moves later entries into place i, and those have been checked by
  // then.
  for (int i = c.count - 1; i >= 0; --i) {
    const LanClient& cl = c.clients[i];
    // Unsigned arithmetic: a clock set back 5 s can give 4294967291, far above the 30-day limit,
    // so the client stays.
    const uint32_t idle = now - cl.last;
    if (cl.fault || (idle >= kIdleSecs && idle < kClockJumpSecs)) {
      PR_NOTICE("time out close socket:%d", cl.fd);
      close_client_locked(c, i);
    }
  }
}

void accept_client(LanCtx& c, uint32_t now) {
  uint32_t addr = 0;
  uint16_t port = 0;
  const int fd = unw_accept(c.server_fd, &addr, &port);
  if (fd < 0) {
    PR_ERR("net_accept client socket failed %d (errno: %d).errno:%d", fd, errno, errno);
    return;
  }
  std::lock_guard<std::mutex> g(c.mu);
  // A fourth phone is accepted and closed at once. Left in the listen queue, it would keep the
  // server socket readable and poll would return immediately each turn.
  if (c.count >= LAN_CLIENT_MAX) {
    PR_NOTICE("out of client limit:0x%x", addr);
    unw_close(fd);
    return;
  }
  unw_set_reuse(fd);
  unw_set_block(fd, 0);
  unw_set_cloexec(fd);
  LanClient& cl = c.clients[c.count++];
  cl = LanClient{};
  cl.fd = fd;
  // Generations start at 1, which leaves 0 free to mean any generation in lan_send_frame.
  cl.gen = c.next_gen++;
  cl.last = now;
  PR_DEBUG("add socket %d", fd);
  PR_NOTICE("new client connect. nums:%d cfd:%d ip:0x%x", c.count, fd, addr);
}

struct ScanArg {
  LanCtx* c;
  int fd;
  uint64_t gen;
};

// Called by the scan for a checked frame. Only such a frame renews last, so a phone whose bytes
// form no frame still times out. The lock is dropped before the handler runs, because
// lan_send_frame takes the same non-recursive mutex.
void on_frame(const LAN_FRAME_S* f, void* p) {
  auto* a = static_cast<ScanArg*>(p);
  {
    std::lock_guard<std::mutex> g(a->c->mu);
    for (int i = 0; i < a->c->count; ++i)
      if (a->c->clients[i].gen == a->gen) {
        a->c->clients[i].last = uni_get_posix_time();
        PR_TRACE("up_socket_time %d", a->fd);
      }
  }
  lan_handle_frame(*a->c, a->fd, a->gen, *f);
}

// One receive from a readable client, appended to what it sent before, then scanned.
void read_client(LanCtx& c, int fd, uint64_t gen) {
  uint8_t chunk[kRecvChunk];
  // Received without the mutex: clients are closed on this thread, so the descriptor cannot be
  // reused meanwhile.
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  std::vector<uint8_t> buf;
  {
    std::lock_guard<std::mutex> g(c.mu);
    LanClient* cl = nullptr;
    for (int i = 0; i < c.count; ++i)
      if (c.clients[i].gen == gen) cl = &c.clients[i];
    if (!cl) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // 0 means the phone closed its end. The client is only marked here; check_socket_tm closes it
    // at the start of the next turn.
    if (n <= 0) {
      PR_NOTICE("close socket,errno:%d errno:%d", errno, errno);
      cl->fault = 1;
      return;
    }
    // The pending bytes move into a local buffer, so the frames' data stays valid while handlers
    // run unlocked. What the scan leaves over goes back below.
    buf.swap(cl->pending);
  }
  buf.insert(buf.end(), chunk, chunk + n);
  if (buf.size() < LAN_FRAME_MIN_LEN) PR_TRACE("not enough data");
  ScanArg a{&c, fd, gen};
  const size_t done = lan_frame_scan(buf.data(), buf.size(), on_frame, &a);
  std::lock_guard<std::mutex> g(c.mu);
  for (int i = 0; i < c.count; ++i)
    if (c.clients[i].gen == gen) c.clients[i].pending.assign(buf.begin() + done, buf.end());
}

// One turn of serving: wait for the server, the clients and the wake pipe, then handle them.
bool serve_turn(LanCtx& c) {
  check_socket_tm(c, uni_get_posix_time());
  std::vector<pollfd> fds;
  std::vector<uint64_t> gens;
  // Place 0 is the wake pipe, 1 the server, and clients follow from 2, so the client at fds[i] has
  // generation gens[i - 2]. The wait itself runs without the mutex, leaving senders free.
  fds.push_back({c.wake_rd, POLLIN, 0});
  fds.push_back({c.server_fd, POLLIN, 0});
  {
    std::lock_guard<std::mutex> g(c.mu);
    for (int i = 0; i < c.count; ++i) {
      fds.push_back({c.clients[i].fd, POLLIN, 0});
      gens.push_back(c.clients[i].gen);
    }
  }
  const int r = ::poll(fds.data(), fds.size(), kWaitMs);
  if (r == 0) {
    PR_TRACE("lan listen select timeout");
    return true;
  }
  if (r < 0 && errno == EINTR) return true;
  if (r < 0 || (fds[1].revents & (POLLERR | POLLNVAL))) {
    PR_ERR("Select failed: %d,errno:%d", r, errno);
    return false;
  }
  if (fds[0].revents) pause_ms(c, 0);  // drains the pipe
  const uint32_t now = uni_get_posix_time();
  for (size_t i = 2; i < fds.size(); ++i) {
    // An error with data still waiting is left to read_client, which takes the data first.
    if (!(fds[i].revents & (POLLERR | POLLNVAL)) || (fds[i].revents & POLLIN)) continue;
    PR_ERR("socket fault:%d errno:%d", fds[i].fd, errno);
    std::lock_guard<std::mutex> g(c.mu);
    for (int k = 0; k < c.count; ++k)
      if (c.clients[k].gen == gens[i - 2]) c.clients[k].fault = 1;
  }
  if (fds[1].revents & POLLIN) accept_client(c, now);
  for (size_t i = 2; i < fds.size() && running(c); ++i)
    if (fds[i].revents & (POLLIN | POLLHUP)) read_client(c, fds[i].fd, gens[i - 2]);
  return true;
}

}  // namespace

void lan_server_task(void* p) {
  std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
  LanCtx& c = *arg->ctx;
  PR_DEBUG("begint to execute __lpc_task");
  ServerState st = NO_SERVER;
  while (running(c)) {
    if (st == NO_SERVER) st = SET_UP;
    if (st == SET_UP) {
      if (setup_server(c) != 0) {
        PR_ERR("create server socket err");
        pause_ms(c, kRetryMs);
        st = NO_SERVER;
        continue;
      }
      st = SERVING;
    }
    if (!serve_turn(c)) {
      pause_ms(c, kRetryMs);
      close_all(c);
      st = NO_SERVER;
    }
  }
  close_all(c);
  PR_DEBUG("thread __lpc_task quit");
  // Comes last, once the sockets are closed. g is destroyed before arg, so done_mu is unlocked
  // while the context is still held.
  std::lock_guard<std::mutex> g(c.done_mu);
  c.done = true;
  c.done_cv.notify_all();
}

}  // namespace netcfg
