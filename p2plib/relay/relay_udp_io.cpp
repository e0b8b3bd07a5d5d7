// UDP half of a relay socket: one datagram per control message, session data bare, and only the
// relay server's own address is listened to.
#include <cstdlib>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/base/udp.h"
#include "p2plib/relay/relay_sock.h"
#include "p2plib/relay/relay_tlv.h"

namespace {

// Hands libuv the socket's own receive buffer each time, so bytes passed on from on_recv stay
// valid only until the next datagram is read into it. The suggested size is ignored.
void on_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* s = static_cast<relay_sock*>(h->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(s->rbuf), RELAY_UDP_RECV);
}

// Compares family, address text and port. The text of the server was stored by set_server, so a
// datagram that arrives before then finds no match.
bool from_server(const relay_sock* s, const sockaddr* from) {
  vexo_p2p_sockaddr src;
  if (vexo_p2p_sockaddr_from_os(&src, from) != 0 || src.family != s->server.family) return false;
  const char* text = vexo_p2p_sockaddr_ntoa(&src);
  // The relay answers from the address and port it was sent to; anything else is a stranger.
  return text && strcmp(text, s->server_text) == 0 &&
         vexo_p2p_sockaddr_get_port(&src) == vexo_p2p_sockaddr_get_port(&s->server);
}

// Marks all three stages failed and runs the state machine at once, so the failure is acted on
// without waiting for another event.
void fail_socket(relay_sock* s) {
  s->connect_status = s->response_status = s->complete_status = -1;
  relay_sock_run(s);
}

void on_recv(uv_udp_t* h, ssize_t n, const uv_buf_t*, const sockaddr* from, unsigned) {
  auto* s = static_cast<relay_sock*>(h->data);
  // libuv reports zero bytes with no sender when there is nothing more to read, which is not an
  // error.
  if (!s || (n == 0 && !from)) return;
  if (n < 0) {
    P2P_LOGE("udp socket %d recv EOF or Error: %d(%s)\n", s->fd, static_cast<int>(n),
             uv_strerror(static_cast<int>(n)));
    fail_socket(s);
    return;
  }
  // The sender is checked before the length, so a short datagram from elsewhere is dropped and
  // cannot fail the socket.
  if (!from || !from_server(s, from)) return;
  if (n < ROOT_TLV_HEADER) {
    P2P_LOGE("invalid udp header [4B]\n");
    fail_socket(s);
    return;
  }
  P2P_LOGT("udp socket recv success [%4d] < ----------\n", static_cast<int>(n));
  // Control messages start with F4 00 or F5 00; other datagrams are taken as session data.
  const bool control = s->rbuf[1] == 0x00 && (s->rbuf[0] == 0xF4 || s->rbuf[0] == 0xF5);
  if (control) {
    uint16_t length;
    root_tlv_get_header(s->rbuf, nullptr, &length);
    // With the 4-byte header, a datagram of 20 bytes may announce at most 16. One that announces
    // 17 is dropped, but the socket lives on.
    if (ROOT_TLV_HEADER + static_cast<ssize_t>(length) > n) {
      P2P_LOGW("not enough data for whole root TLV\n");
      return;
    }
    relay_sock_on_control(s, s->rbuf, static_cast<int>(n));
  } else if (s->complete_status == 1 && s->cfg.on_data) {
    s->cfg.on_data(s, s->rbuf, static_cast<int>(n));
  }
}

int open_socket(relay_sock* s, const char* any) {
  vexo_p2p_sockaddr local;
  vexo_p2p_sockaddr_parse(&local, any, 0);
  const int r = p2p_udp_open(s->cfg.loop, &local, s, on_alloc, on_recv, &s->udp);
  if (r) {
    P2P_LOGE("uv_udp_bind %s failed, ret = %d, %s\n", s->cfg.ipv6 ? "IPV6" : "IPV4", r,
             uv_strerror(r));
    P2P_LOGE("failed to start udp read\n");
    return -1;
  }
  // p2p_udp_open has already started receiving, and relay_udp_read relies on this flag to skip
  // repeated requests.
  s->reading = 1;
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(s->udp), &fd) != 0) {
    P2P_LOGE("invalid udp fileno, ret = %d, %d\n", -1, -1);
    return -1;
  }
  s->fd = fd;
  P2P_LOGI("udp socket create, fd = %d\n", s->fd);
  return 0;
}

void set_server(relay_sock* s) {
  const char* text = vexo_p2p_sockaddr_ntoa(&s->server);
  snprintf(s->server_text, sizeof s->server_text, "%s", text ? text : "");
  s->connect_status = 1;
  s->info.connect_time = misc_get_time_ms();
}

// set_server reads the address from s->server, so the resolver must have filled it before calling
// here.
void on_resolved(relay_sock* s, const sockaddr* addr) {
  if (addr)
    set_server(s);
  else
    s->connect_status = -1;
  relay_sock_run(s);
}

}  // namespace

// IPv4 is finished on return, with connect_status already 1. IPv6 finishes later, in on_resolved.
int relay_udp_connect(relay_sock* s) {
  if (!s->cfg.ipv6) {
    if (open_socket(s, "0.0.0.0") != 0) return -1;
    if (vexo_p2p_sockaddr_parse(&s->server, s->cfg.host, s->cfg.port) != 0) return -1;
    P2P_LOGI("connect to %s @ %lld\n", s->cfg.host, static_cast<long long>(misc_get_time_ms()));
    set_server(s);
    return 0;
  }
  if (open_socket(s, "::") != 0) return -1;
  return relay_sock_resolve(s, SOCK_DGRAM, on_resolved);
}

int relay_udp_write(relay_sock* s, const uint8_t* data, int len) {
  if (!s->udp || !data || len <= 0) return 1004;
  if (s->server.family != VEXO_P2P_AF_INET && s->server.family != VEXO_P2P_AF_INET6) return -1;
  return p2p_udp_send(s->udp, data, static_cast<size_t>(len), &s->server);
}

int relay_udp_read(relay_sock* s, int on) {
  if (!s || !s->udp) return -1;
  // The flag is compared directly, so on must be exactly 0 or 1.
  if (on == s->reading) return 0;
  const int r = on ? uv_udp_recv_start(s->udp, on_alloc, on_recv) : uv_udp_recv_stop(s->udp);
  if (r == 0) s->reading = on;
  return r;
}

// The lookup is cancelled first, as a late on_resolved would mark a closed socket connected. With
// udp null, later writes return 1004.
void relay_udp_close(relay_sock* s) {
  relay_sock_cancel_resolve(s);
  if (s->udp) {
    p2p_udp_close(s->udp);
    s->udp = nullptr;
  }
}
