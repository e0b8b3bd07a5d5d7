#include "cloud/mqtt/mqtt_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>

#include "cloud/port/sdk_port.h"
#include "cloud/tls/tls_wrapper.h"

namespace {

struct Plain {
  MqTransport base;
  int fd;
};

int plain_read(MqTransport* t, uint8_t* buf, int n) {
  for (;;) {
    ssize_t r = recv(((Plain*)t)->fd, buf, (size_t)n, MSG_DONTWAIT);
    if (r >= 0) return (int)r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MQ_TP_WANT;
    return -1;
  }
}

int plain_write(MqTransport* t, const uint8_t* buf, int n) {
  int done = 0;
  while (done < n) {
    ssize_t w = send(((Plain*)t)->fd, buf + done, (size_t)(n - done), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done ? MQ_TP_TORN : -1;
    done += (int)w;
  }
  return n;
}

int plain_pending(MqTransport*) {
  return 0;
}
void plain_close(MqTransport* t, bool) {
  delete (Plain*)t;
}

struct Tls {
  MqTransport base;
  int fd;
  VEXO_TLS_HANDLE_S* h;
};

// Data phase after the handshake: the task polls the socket itself, so reads and writes never
// block inside the record layer.
int tls_send_cb(void* ctx, const unsigned char* buf, size_t len) {
  ssize_t w = send(*(int*)ctx, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w >= 0) return (int)w;
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                                     : MBEDTLS_ERR_NET_SEND_FAILED;
}

int tls_recv_cb(void* ctx, unsigned char* buf, size_t len) {
  ssize_t r = recv(*(int*)ctx, buf, len, MSG_DONTWAIT);
  if (r >= 0) return (int)r;
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_READ
                                                                     : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool wait_fd(int fd, short ev, int ms) {
  struct pollfd p {
    fd, ev, 0
  };
  return poll(&p, 1, ms) > 0;
}

int tls_read(MqTransport* t, uint8_t* buf, int n) {
  Tls* s = (Tls*)t;
  int r = vexo_tls_read(s->h, buf, (uint32_t)n);
  if (r > 0) return r;
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return MQ_TP_WANT;
  if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
  PR_ERR("__mq_recv read fail %d", r);
  return -1;
}

int tls_write(MqTransport* t, const uint8_t* buf, int n) {
  Tls* s = (Tls*)t;
  int done = 0;
  uint64_t deadline = sdk_tick_ms() + 10000;
  while (done < n) {
    int r;
    {
      std::lock_guard<std::mutex> lk(s->h->io_mutex);
      r = mbedtls_ssl_write(&s->h->ssl, buf + done, (size_t)(n - done));
    }
    if (r > 0) {
      done += r;
      continue;
    }
    // The record layer may hold part of a record and expects these bytes again: whatever
    // follows on this session would be read as the rest of this packet.
    if ((r != MBEDTLS_ERR_SSL_WANT_WRITE && r != MBEDTLS_ERR_SSL_WANT_READ) ||
        sdk_tick_ms() > deadline)
      return MQ_TP_TORN;
    wait_fd(s->fd, POLLOUT, 100);
  }
  return n;
}

int tls_pending(MqTransport* t) {
  return (int)vexo_tls_pending(((Tls*)t)->h);
}

void tls_close(MqTransport* t, bool orderly) {
  Tls* s = (Tls*)t;
  if (orderly) {
    std::lock_guard<std::mutex> lk(s->h->io_mutex);
    mbedtls_ssl_close_notify(&s->h->ssl);
  }
  vexo_tls_disconnect(s->h);
  delete s;
}

}  // namespace

MqTransport* mq_transport_plain(int fd) {
  auto* p = new (std::nothrow) Plain{{plain_read, plain_write, plain_pending, plain_close}, fd};
  return p ? &p->base : nullptr;
}

MqTransport* mq_transport_tls(int fd, const char* host, uint32_t timeout_ms) {
  auto* s = new (std::nothrow) Tls{{tls_read, tls_write, tls_pending, tls_close}, fd, nullptr};
  if (!s) return nullptr;
  // The gateway's TLS wrapper: the built-in CA (a setting) plus the host's cached CA, the
  // pinned suites, and the broker's name set for SNI and checked against its certificate.
  uint32_t timeout_s = timeout_ms < 1000 ? 1 : timeout_ms / 1000;
  int rc = vexo_tls_connect(&s->h, host, 0, 1, &s->fd, tls_send_cb, tls_recv_cb, fd, timeout_s);
  if (rc) {
    PR_ERR("vexo_tls_connect error:%d", rc);
    if (s->h) vexo_tls_disconnect(s->h);
    delete s;
    return nullptr;
  }
  return &s->base;
}
