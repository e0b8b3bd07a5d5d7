// The socket of one MQTT connection: name resolution, a bounded connect with keep-alive options,
// the plain or TLS transport over it, whole writes under the send mutex and reads into rx.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/mqtt/mqtt_client_internal.h"
#include "cloud/port/sdk_port.h"

namespace {

constexpr int kKeepIdle = 102, kKeepIntvl = 5, kKeepCnt = 1;
constexpr int kConnectTimeoutMs = 10000;
constexpr uint32_t kTlsHandshakeMs = 10000;
constexpr uint32_t kDefaultSendTimeoutMs = 10000;
constexpr size_t kMaxOldLinks = 8;

std::atomic<MQ_RESOLVE_FN> g_resolver{nullptr};
std::atomic<uint32_t> g_sndbuf{0};
std::atomic<uint32_t> g_send_timeout_ms{kDefaultSendTimeoutMs};

int default_resolve(const char* host, uint32_t* addr) {
  addrinfo hints{};
  addrinfo* res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -3000;
  *addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return 0;
}

int set_options(int fd) {
  int one = 1, idle = kKeepIdle, intvl = kKeepIntvl, cnt = kKeepCnt;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt))
    return -1;
  // Writes never block for ever on a peer that stopped reading.
  const uint32_t ms = g_send_timeout_ms;
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (const int sb = static_cast<int>(g_sndbuf.load()); sb > 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
  return 0;
}

// Non-blocking connect, then a bounded wait for it. A failure leaves its cause in errno (the
// caller logs it): the connect's own error, ETIMEDOUT, or what the socket reports.
int connect_bounded(int fd, const sockaddr_in& sa) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  int why = rc != 0 ? errno : 0;
  if (rc != 0 && why == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    const int ready = poll(&p, 1, kConnectTimeoutMs);
    if (ready == 0) {
      why = ETIMEDOUT;
    } else if (ready < 0) {
      why = errno;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) {
      why = errno;
    } else if (err != 0) {
      why = err;
    } else {
      rc = 0;
    }
  }
  fcntl(fd, F_SETFL, fl);
  if (rc != 0) errno = why;
  return rc;
}

void wake_task(MQTT_CLIENT_S* c) {
  if (c->wake_fd >= 0) eventfd_write(c->wake_fd, 1);
}

void close_old(MQTT_CLIENT_S* c, size_t i) {
  close(c->old_links[i].fd);
  c->old_links.erase(c->old_links.begin() + static_cast<ptrdiff_t>(i));
}

}  // namespace

void mqtt_set_resolver(MQ_RESOLVE_FN fn) {
  g_resolver = fn;
}

void mqtt_set_send_limits(uint32_t sndbuf, uint32_t timeout_ms) {
  g_sndbuf = sndbuf;
  g_send_timeout_ms = timeout_ms ? timeout_ms : kDefaultSendTimeoutMs;
}

int mq_socket_init(MQTT_CLIENT_S* c) {
  c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return c->wake_fd >= 0 ? 0 : -3;
}

void mq_socket_release(MQTT_CLIENT_S* c) {
  mq_socket_drop_old(c);
  if (c->wake_fd >= 0) close(c->wake_fd);
  c->wake_fd = -1;
}

int mq_socket_resolve(const char* host, uint32_t* addr) {
  MQ_RESOLVE_FN fn = g_resolver.load();
  return fn ? fn(host, addr) : default_resolve(host, addr);
}

int mq_socket_open(MQTT_CLIENT_S* c) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PR_ERR("unw_socket_create failed, errno:%d", errno);
    return -701;
  }
  if (set_options(fd) != 0) {
    PR_ERR("fail to setsockopt keepalive, errno:%d", errno);
    close(fd);
    return -702;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(c->port);
  sa.sin_addr.s_addr = c->server_ip;
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  PR_DEBUG("serverIP %s port:%d", ip, c->port);
  if (connect_bounded(fd, sa) != 0) {
    close(fd);
    return -703;
  }
  const char* host = c->hosts[c->host_idx].c_str();
  MqTransport* tp = c->tls ? mq_transport_tls(fd, host, kTlsHandshakeMs) : mq_transport_plain(fd);
  if (!tp) {
    PR_ERR("vexo_tls_connect error:%d", -1);
    close(fd);
    return -1;
  }
  if (c->tls) PR_DEBUG("mqtt over TLS is enabled. Host:%s Port:%d", host, c->port);
  std::lock_guard lock(c->send_mu);
  c->fd = fd;
  c->tp = tp;
  c->torn = false;
  c->send_enabled = !c->close_req;  // a close may have been asked of this link already
  return 0;
}

int mq_socket_send(void* info, const void* buf, unsigned n) {
  auto* c = static_cast<MQTT_CLIENT_S*>(info);
  if (!c) return -1;
  std::lock_guard lock(c->send_mu);
  if (!c->send_enabled) {
    // Only a write into a link that is being closed is worth a line; no link, no line.
    if (c->fd >= 0) PR_ERR("mqtt is close. should not be here....");
    return -1;
  }
  if (!c->tp) {
    PR_ERR("err");
    return -1;
  }
  // Until the link is online only the task writes (CONNECT, SUBSCRIBE): another thread's packet
  // would go ahead of CONNECT, which the broker takes for a protocol error, or its answer would
  // come where the task waits for CONNACK or SUBACK.
  if (!c->online && !mq_on_task_thread(c)) {
    PR_ERR("mqtt is not online yet: a packet of %u bytes refused", n);
    return -1;
  }
  int r = c->tp->write(c->tp, static_cast<const uint8_t*>(buf), static_cast<int>(n));
  if (r == MQ_TP_TORN) {
    // The broker would read the next packet as the rest of this one: the link is given up.
    PR_ERR("mqtt write of %u bytes cut short, errno:%d; the link is given up", n, errno);
    c->torn = true;
    c->send_enabled = false;
    c->close_req = true;
    wake_task(c);
    return -1;
  }
  return r;
}

int mq_socket_read(MQTT_CLIENT_S* c, int wait_ms) {
  MqTransport* tp = c->tp;
  if (!tp) return -1;
  mq_socket_tend_old(c);
  if (!tp->pending(tp)) {
    pollfd p[2] = {{c->fd.load(), POLLIN, 0}, {c->wake_fd, POLLIN, 0}};
    int r = poll(p, 2, wait_ms < 0 ? 0 : wait_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (p[1].revents) {
      eventfd_t v;
      eventfd_read(c->wake_fd, &v);  // the caller looks at what woke it
    }
    if (!p[0].revents) return 0;
  }
  uint8_t buf[2048];
  int n = tp->read(tp, buf, sizeof buf);
  if (n == MQ_TP_WANT) return 0;
  if (n <= 0) {
    PR_ERR("__mq_recv err op_ret:%d recv_len:%d", n, 0);
    return -1;
  }
  size_t skip = c->skip_left < static_cast<uint64_t>(n) ? static_cast<size_t>(c->skip_left)
                                                        : static_cast<size_t>(n);
  c->skip_left -= skip;
  c->rx.insert(c->rx.end(), buf + skip, buf + n);
  return 1;
}

int mq_socket_refuse_oversized(MQTT_CLIENT_S* c, int64_t total) {
  const uint32_t have = static_cast<uint32_t>(c->rx.size());
  uint16_t id = 0;
  int r = mqtt_publish_head_msg_id(c->rx.data(), have, &id);
  if (r == 0) return 0;
  PR_ERR("mqtt packet type 0x%x of %lld bytes over the %u-byte limit refused, skipping it",
         c->rx[0], static_cast<long long>(total), MQTT_MAX_RECV_PACKET);
  if (r == 1 && mqtt_packet_puback(&c->broker, id) != 1) PR_ERR("send mqtt publish ack error");
  size_t dropped = have < total ? have : static_cast<size_t>(total);
  mq_socket_drop(c, dropped);
  c->skip_left = static_cast<uint64_t>(total) - dropped;
  return 1;
}

int mq_socket_wait_packet(MQTT_CLIENT_S* c) {
  for (;;) {
    int64_t total = mqtt_packet_total_len(c->rx.data(), static_cast<uint32_t>(c->rx.size()));
    if (total < 0) {
      PR_ERR("__mq_conn_recv err:%d", -1);
      return -1;
    }
    if (total > static_cast<int64_t>(MQTT_MAX_RECV_PACKET) && mq_socket_refuse_oversized(c, total))
      continue;
    if (total > 0 && total <= static_cast<int64_t>(MQTT_MAX_RECV_PACKET) &&
        static_cast<int64_t>(c->rx.size()) >= total)
      return 1;
    if (c->quit || c->close_req) return -1;
    if (mq_socket_read(c, 200) < 0) return -1;
  }
}

void mq_socket_drop(MQTT_CLIENT_S* c, size_t n) {
  c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<ptrdiff_t>(n));
}

void mq_socket_disable_send(MQTT_CLIENT_S* c) {
  std::lock_guard lock(c->send_mu);
  c->send_enabled = false;
}

void mq_socket_close(MQTT_CLIENT_S* c) {
  int fd;
  {
    std::lock_guard lock(c->send_mu);
    if (c->tp) {
      c->tp->close(c->tp, !c->torn);
      c->tp = nullptr;
    }
    fd = c->fd.exchange(-1);
  }
  if (fd < 0) return;
  // A close or a shutdown of reading would answer the broker's next bytes with a reset; a broker
  // that was stalled would then fail to acknowledge what it reads of this link and drop the rest.
  shutdown(fd, SHUT_WR);
  if (c->old_links.size() >= kMaxOldLinks) close_old(c, 0);
  const uint64_t keep_ms = static_cast<uint64_t>(c->broker.alive) * 1500;  // the broker's own bound
  c->old_links.push_back({fd, sdk_tick_ms() + keep_ms});
}

bool mq_socket_tend_old(MQTT_CLIENT_S* c) {
  const uint64_t now = sdk_tick_ms();
  for (size_t i = 0; i < c->old_links.size();) {
    uint8_t buf[2048];
    ssize_t n = 0;
    for (int k = 0; k < 16 && (n = recv(c->old_links[i].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;
         k++) {
    }
    // Still readable after the bounded drain counts as open: the rest waits for the next call.
    const bool open =
        n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    if (!open || now >= c->old_links[i].until_ms)
      close_old(c, i);
    else
      i++;
  }
  return !c->old_links.empty();
}

void mq_socket_drop_old(MQTT_CLIENT_S* c) {
  while (!c->old_links.empty()) close_old(c, 0);
}

uint32_t mq_socket_new_link(MQTT_CLIENT_S* c) {
  std::lock_guard lock(c->send_mu);
  c->close_req = false;
  return ++c->link_gen;
}

uint32_t mq_socket_link(MQTT_CLIENT_S* c) {
  std::lock_guard lock(c->send_mu);
  return c->link_gen;
}

void mq_request_close(MQTT_CLIENT_S* c, uint32_t gen) {
  std::lock_guard lock(c->send_mu);
  if (gen != c->link_gen) return;  // that link has ended already
  c->close_req = true;
  c->send_enabled = false;  // nothing more goes onto a link being given up
  wake_task(c);
}
