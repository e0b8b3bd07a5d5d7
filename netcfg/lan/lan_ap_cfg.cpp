// Access-point provisioning: the "udp_ap_v3" listener on UDP 6669.
#include "netcfg/lan/lan_ap_cfg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/os/socket.h"
#include "base/thread/thread.h"
#include "core/door/door_threads.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_ap_codec.h"
#include "netcfg/lan/lan_settings.h"

namespace netcfg {
namespace {

constexpr auto kStopWait = std::chrono::seconds(5);
constexpr uint32_t kErrorPauseMs = 1000;

// Shared by the API and the listener thread; whichever lets go last frees it, so a stop from
// inside the finish callback never frees what the running thread still uses.
struct ApCtx {
  ~ApCtx() {
    if (wake_rd >= 0) ::close(wake_rd);
    if (wake_wr >= 0) ::close(wake_wr);
  }
  LAN_AP_NW_CFG_FIN_CB finish_cb = nullptr;
  int fd = -1;  // closed by the thread before it reports that it is done
  int wake_rd = -1, wake_wr = -1;
  uint16_t port = 0;
  THRD_HANDLE thread = nullptr;
  std::atomic<bool> stop{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

std::mutex g_start_mu;  // one start or stop at a time
std::mutex g_mu;        // guards g_ap
std::shared_ptr<ApCtx> g_ap;

struct ApArg {
  std::shared_ptr<ApCtx> ctx;
};

// Waits for a datagram or the wake pipe: true when there is a datagram.
bool wait_datagram(ApCtx& c) {
  pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake_rd, POLLIN, 0}};
  while (!c.stop) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
  return false;
}

void finish(ApCtx& c) {
  if (c.fd >= 0) unw_close(c.fd);
  c.fd = -1;
  std::lock_guard<std::mutex> g(c.done_mu);
  c.done = true;
  c.done_cv.notify_all();
}

void udp_ap_v3_task(void* p) {
  std::unique_ptr<ApArg> arg(static_cast<ApArg*>(p));
  ApCtx& c = *arg->ctx;
  PR_DEBUG("start udp ap thread");
  uint8_t key[16];
  lan_key_ap(key);
  uint8_t buf[LAN_AP_DATAGRAM_MAX];
  while (wait_datagram(c)) {
    // MSG_TRUNC gives the true size: a longer datagram is refused, not read in part.
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0) {
      // An empty datagram is nobody's frame, not a failing socket: pausing on it would let a
      // stream of them hold a real provisioning frame back.
      PR_DEBUG("udp_ap_v3 empty datagram ignored");
      continue;
    }
    if (n < 0) {
      PR_ERR("udp_ap_v3 recvfrom error:%d", errno);
      uni_sleep_ms(kErrorPauseMs);
      continue;
    }
    if (static_cast<size_t>(n) > sizeof buf) {
      PR_ERR("Frame is Too Big To Recv %zd", n);
      continue;
    }
    LanApResult res;
    if (lan_ap_datagram_parse(buf, static_cast<size_t>(n), key, &res) != 0) continue;
    // A reset under way, or one the held key may start, would wipe what this stores: the
    // listener stays for the phone's next datagram.
    int r = 0;
    const int pending = RunUnlessResetPending(
        [&] {
          return c.finish_cb(res.ssid.c_str(), res.passwd.empty() ? nullptr : res.passwd.c_str(),
                             res.token.c_str());
        },
        &r);
    if (pending != RESET_NONE) {
      PR_NOTICE("ap provisioning refused: %s", pending == RESET_BEGUN ? "resetting" : "key held");
      continue;
    }
    if (r == 0) {
      PR_NOTICE("Send Parsed Result Success");
      break;
    }
    PR_ERR("Send Parsed result error:%d", r);
  }
  PR_NOTICE("End While. Finish AP IN UDP Listen");
  finish(c);
}

}  // namespace

uint16_t lan_ap_nw_cfg_port() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_ap ? g_ap->port : 0;
}

}  // namespace netcfg

using namespace netcfg;

int lan_ap_nw_cfg_start(LAN_AP_NW_CFG_FIN_CB finish_cb) {
  std::lock_guard<std::mutex> start(g_start_mu);
  if (!finish_cb) {
    PR_ERR("finish_cb is NULL");
    return -3;
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_ap) {
      PR_NOTICE("ap cfg is inited before");
      return 0;
    }
  }
  auto c = std::make_shared<ApCtx>();
  c->finish_cb = finish_cb;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
    PR_ERR("Malloc lan_ap_nw_cfg Fails");
    return -3;
  }
  c->wake_rd = pipefd[0];
  c->wake_wr = pipefd[1];
  c->fd = unw_socket_create(PROTOCOL_UDP);
  if (c->fd < 0) {
    PR_ERR("unw_socket_create udp errno:%d", errno);
    return -1;
  }
  unw_set_cloexec(c->fd);
  const uint16_t port = lan_ap_port();
  if (unw_bind(c->fd, 0, port) != 0) {
    PR_ERR("unw_bind %d errno:%d", port, errno);
    unw_close(c->fd);
    return -1;
  }
  sockaddr_in a{};
  socklen_t al = sizeof a;
  getsockname(c->fd, reinterpret_cast<sockaddr*>(&a), &al);
  c->port = ntohs(a.sin_port);
  THRD_PARAM_S p{};
  p.stackDepth = 1536;
  p.priority = 5;
  p.thrdname = "udp_ap_v3";
  auto* arg = new ApArg{c};
  const int r = CreateAndStart(&c->thread, nullptr, nullptr, udp_ap_v3_task, arg, &p);
  if (r != 0) {
    PR_ERR("start thread fails %d", r);
    delete arg;
    unw_close(c->fd);
    return r;
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_ap = c;
  return 0;
}

void lan_ap_nw_cfg_stop(void) {
  std::lock_guard<std::mutex> start(g_start_mu);
  std::shared_ptr<ApCtx> c;
  {
    std::lock_guard<std::mutex> g(g_mu);
    c.swap(g_ap);
  }
  if (!c) {
    PR_NOTICE("ap cfg is NULL");
    return;
  }
  int32_t self = 0;
  IsThrdSelf(c->thread, &self);
  c->stop = true;
  const char b = 1;
  if (::write(c->wake_wr, &b, 1) < 0) {
  }
  // The thread is told to end only once its function has seen the stop: a deletion asked for
  // before the function runs would skip it, and with it the socket's close. On the listener's
  // own thread (its finish callback) the function ends by itself right after.
  if (!self) {
    std::unique_lock<std::mutex> l(c->done_mu);
    if (!c->done_cv.wait_for(l, kStopWait, [&] { return c->done; }))
      PR_ERR("udp_ap_v3 did not end in time");
  }
  const int r = DeleteThrdHandle(c->thread);
  if (r != 0)
    PR_ERR("DeleteThrdHandle error:%d", r);
  else
    PR_DEBUG("Delete thread");
}
