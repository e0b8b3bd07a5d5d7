/*
 * Owns one UDP socket, learns its public address by sending a Binding request to a STUN server,
 * and shares the socket with its user's own traffic. Creation opens the socket, then the STUN
 * session, then finds the server: a numeric address on IPv4, a lookup otherwise. Datagrams that
 * answer the socket's own request go to the session, whose completion callback stores the mapped
 * address and reports status. Other datagrams go to on_rx_data. Outgoing packets, the session's
 * included, leave through one send function that translates IPv4 destinations for an IPv6 socket.
 */
#include "p2plib/stun/stun_sock.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/base/udp.h"
#include "p2plib/stun/stun_errors.h"
#include "p2plib/stun/stun_session.h"

namespace {
// A marker that is not to be dereferenced; the session callbacks in use here ignore the token.
void* const kBindingToken = reinterpret_cast<void*>(uintptr_t{1});
constexpr size_t kRxSize = 2048;
}  // namespace

struct vexo_p2p_stun_sock {
  void* user = nullptr;
  vexo_p2p_stun_sock_config cfg{};
  vexo_p2p_sockaddr server{};
  vexo_p2p_sockaddr mapped{};
  // The first ten bytes are random and stay fixed for the socket's life, which is how on_recv
  // recognises its own responses.
  uint8_t tsx_base[12] = {};
  vexo_p2p_stun_session* sess = nullptr;
  vexo_p2p_stun_req* binding = nullptr;  // outstanding Binding request
  uv_udp_t* udp = nullptr;
  uv_getaddrinfo_t* lookup = nullptr;
  p2p_timer* fail_timer = nullptr;  // reports a server that cannot be used
  // Shared by all receives, so the data given to on_rx_data is valid only during that callback.
  uint8_t rx[kRxSize];
};

namespace {

void free_binding(vexo_p2p_stun_sock* s) {
  if (!s->binding) return;
  // Cancel comes first because the session's tdata still points to the template freed below.
  vexo_p2p_stun_session_cancel(s->sess, s->binding);
  vexo_p2p_stun_req_clear(s->binding);
  delete s->binding;
  s->binding = nullptr;
}

void send_binding(vexo_p2p_stun_sock* s) {
  if (s->binding) return;
  // The id base's last two bytes count the Binding requests.
  uint16_t n = static_cast<uint16_t>((s->tsx_base[10] << 8) | s->tsx_base[11]);
  // The carry goes from byte 11 into byte 10: 0x12 0xff becomes 0x13 0x00. After 0xffff the count
  // wraps to 0 and leaves the first ten bytes alone.
  n++;
  s->tsx_base[10] = static_cast<uint8_t>(n >> 8);
  s->tsx_base[11] = static_cast<uint8_t>(n);
  s->binding = new (std::nothrow) vexo_p2p_stun_req;
  if (!s->binding) return;
  vexo_p2p_stun_req_init(s->binding, VEXO_P2P_STUN_BINDING_METHOD, &s->server, nullptr);
  memcpy(s->binding->msg.tsx_id, s->tsx_base, 12);
  // On failure the session has already destroyed its tdata, and the template holds no attributes
  // yet, so deleting it is enough.
  if (vexo_p2p_stun_session_send_request(s->sess, kBindingToken, s->binding) != 0) {
    delete s->binding;
    s->binding = nullptr;
  }
}

void on_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* s = static_cast<vexo_p2p_stun_sock*>(h->data);
  *buf = s ? uv_buf_init(reinterpret_cast<char*>(s->rx), kRxSize) : uv_buf_init(nullptr, 0);
}

void on_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr* addr, unsigned) {
  auto* s = static_cast<vexo_p2p_stun_sock*>(h->data);
  if (!s || nread <= 0 || !addr) return;
  vexo_p2p_sockaddr src;
  if (vexo_p2p_sockaddr_from_os(&src, addr) != 0) return;
  const size_t len = static_cast<size_t>(nread);
  // Accepts only Binding success (0x0101) or error (0x0111) responses. The id starts at byte 8,
  // after type, length and magic, and ten bytes are compared because the last two count requests.
  // Other STUN traffic on this socket is left to the user.
  const bool ours =
      vexo_p2p_stun_msg_check({s->rx, len}, VEXO_P2P_STUN_OPT_DATAGRAM) == 0 &&
      (((s->rx[0] << 8) | s->rx[1]) == 0x0101 || ((s->rx[0] << 8) | s->rx[1]) == 0x0111) &&
      memcmp(s->rx + 8, s->tsx_base, 10) == 0;
  if (ours) {
    vexo_p2p_stun_session_on_rx_pkt(s->sess, kBindingToken, s->rx, len, nullptr, &src);
    return;
  }
  if (s->cfg.on_rx_data) s->cfg.on_rx_data(s, s->rx, len, &src);
}

int sess_send(vexo_p2p_stun_session* sess, void*, const uint8_t* pkt, size_t len,
              const vexo_p2p_sockaddr* dst) {
  auto* s = static_cast<vexo_p2p_stun_sock*>(vexo_p2p_stun_session_get_user_data(sess));
  return vexo_p2p_stun_sock_sendto(s, pkt, len, dst);
}

void sess_on_request_complete(vexo_p2p_stun_session* sess, void*, vexo_p2p_stun_req*, int status,
                              const vexo_p2p_stun_msg* resp, const vexo_p2p_sockaddr*) {
  auto* s = static_cast<vexo_p2p_stun_sock*>(vexo_p2p_stun_session_get_user_data(sess));
  // The transaction is over; only the template is left to free.
  vexo_p2p_stun_req_clear(s->binding);
  delete s->binding;
  s->binding = nullptr;
  if (status != 0) {
    P2P_LOGE("sess_on_request_complete: status = %d\n", status);
    if (s->cfg.on_status) s->cfg.on_status(s, status);
    return;
  }
  // The XOR form is preferred because some NATs rewrite a plain address found in the payload. The
  // plain form is the fallback.
  const vexo_p2p_stun_attr_hdr* a =
      vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
  if (!a) {
    P2P_LOGE("not get VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR\n");
    a = vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_MAPPED_ADDR, 0);
  }
  if (!a) {
    P2P_LOGE("sess_on_request_complete: status = %d, no mapped attr\n", status);
    if (s->cfg.on_status) s->cfg.on_status(s, VEXO_P2P_ESTUNNOMAPPEDADDR);
    return;
  }
  const auto& mapped = reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(a)->sockaddr;
  // Success is reported for the first mapped address and after that only when it changes.
  if (!vexo_p2p_sockaddr_has_addr(&s->mapped) || !vexo_p2p_sockaddr_equal(&s->mapped, &mapped)) {
    vexo_p2p_sockaddr_copy(&s->mapped, &mapped);
    if (s->cfg.on_status) s->cfg.on_status(s, 0);
  }
}

// Gives the same short-term credentials whatever the direction. With an empty username, requests
// go out unsigned.
int sess_get_cred(void* user, int, int, const char*, vexo_p2p_stun_cred* cred) {
  auto* s = static_cast<vexo_p2p_stun_sock*>(user);
  vexo_p2p_stun_short_term_cred(cred, s->cfg.username, s->cfg.password, sizeof s->cfg.password);
  return 0;
}

void on_fail_timer(p2p_timer* t) {
  auto* s = static_cast<vexo_p2p_stun_sock*>(t->data);
  if (s->cfg.on_status) s->cfg.on_status(s, VEXO_P2P_ESTUNINSERVER);
}

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* s = static_cast<vexo_p2p_stun_sock*>(req->data);
  free(req);
  // uv_cancel cannot stop a lookup that is already running, so a null s must be handled even when
  // the status is not UV_ECANCELED.
  if (status == UV_ECANCELED || !s) {
    uv_freeaddrinfo(res);
    return;
  }
  // The request was freed above, and destroy must not try to cancel it.
  s->lookup = nullptr;
  P2P_LOGD("stun sock on nat64 discovery: status = %d\n", status);
  const bool found = vexo_p2p_sockaddr_first_ipv6(&s->server, status, res, s->cfg.server_port);
  if (found) P2P_LOGD("stun server: %s\n", vexo_p2p_sockaddr_ntoa(&s->server));
  uv_freeaddrinfo(res);
  if (status == 0 && found)
    send_binding(s);
  else if (s->cfg.on_status)
    s->cfg.on_status(s, -1);
}

}  // namespace

void vexo_p2p_stun_sock_config_init(vexo_p2p_stun_sock_config* cfg) {
  if (cfg) memset(cfg, 0, sizeof *cfg);
}

int vexo_p2p_stun_sock_create(const vexo_p2p_stun_sock_config* cfg, vexo_p2p_stun_sock** out) {
  if (!cfg || !out) return P2P_EINVAL;
  P2P_LOGD("create stun sock, server:%s:%d\n", cfg->server_host, cfg->server_port);
  auto* s = new (std::nothrow) vexo_p2p_stun_sock;
  if (!s) return P2P_ENOMEM;
  s->cfg = *cfg;
  s->cfg.server_host[sizeof s->cfg.server_host - 1] = 0;
  for (int i = 0; i < 6; i++) {
    const uint16_t v = static_cast<uint16_t>(misc_random_u32());
    memcpy(s->tsx_base + 2 * i, &v, 2);
  }
  if (p2p_udp_open(cfg->loop, &cfg->bind_addr, s, on_alloc, on_recv, &s->udp) != 0) {
    delete s;
    return P2P_ENOMEM;
  }
  vexo_p2p_stun_config sc;
  vexo_p2p_stun_config_init(&sc);
  sc.loop = cfg->loop;
  sc.use_fingerprint = 1;
  sc.on_send_msg = sess_send;
  sc.on_request_complete = sess_on_request_complete;
  if (vexo_p2p_stun_session_create(&sc, &s->sess) != 0) {
    // Destroy copes with a half-built socket; here the session, binding and lookup are still null.
    vexo_p2p_stun_sock_destroy(s);
    return P2P_ENOMEM;
  }
  // sess_send finds the socket through this pointer, so it must be set before the first Binding
  // request.
  vexo_p2p_stun_session_set_user_data(s->sess, s);
  vexo_p2p_stun_cred_cb cb{s, sess_get_cred, nullptr};
  vexo_p2p_stun_session_set_cb(s->sess, &cb);

  if (cfg->bind_addr.family == VEXO_P2P_AF_INET) {
    if (vexo_p2p_sockaddr_parse(&s->server, s->cfg.server_host, s->cfg.server_port) == 0 &&
        s->server.family == VEXO_P2P_AF_INET) {
      send_binding(s);
    } else {
      // A name cannot be looked up on an IPv4 socket: report it rather than retry nowhere.
      P2P_LOGE("stun server %s is not a numeric IPv4 address\n", s->cfg.server_host);
      s->fail_timer = p2p_timer_new(cfg->loop, s);
      if (!s->fail_timer) {
        vexo_p2p_stun_sock_destroy(s);
        return P2P_ENOMEM;
      }
      // A zero delay moves the report to the loop, so the caller has its socket pointer before
      // on_status runs.
      p2p_timer_start(s->fail_timer, on_fail_timer, 0, 0);
    }
  } else {
    // On an IPv6-only network DNS64 can return an IPv6 address even for an IPv4-only server. That
    // address later supplies the NAT64 prefix for sendto.
    s->lookup = misc_lookup_start(cfg->loop, s->cfg.server_host, nullptr, AF_INET6, SOCK_DGRAM,
                                  on_resolved, s);
    if (!s->lookup) {
      P2P_LOGE("uv_getaddrinfo failed\n");
      vexo_p2p_stun_sock_destroy(s);
      return P2P_ENOMEM;
    }
  }
  *out = s;
  return 0;
}

void vexo_p2p_stun_sock_destroy(vexo_p2p_stun_sock* s) {
  if (!s) return;
  P2P_LOGI("stun socket close\n");
  // on_resolved still runs later and frees the request, so the request must not point back to s,
  // which is gone by then.
  if (s->lookup) {
    s->lookup->data = nullptr;
    uv_cancel(reinterpret_cast<uv_req_t*>(s->lookup));
  }
  p2p_timer_free(s->fail_timer);
  p2p_udp_close(s->udp);
  // Must come before the session is destroyed, because it cancels through the session.
  free_binding(s);
  vexo_p2p_stun_session_destroy(s->sess);
  delete s;
}

int vexo_p2p_stun_sock_sendto(vexo_p2p_stun_sock* s, const uint8_t* data, size_t len,
                              const vexo_p2p_sockaddr* dst) {
  // A return of 0 means the packet was handed to the UDP layer, not that it was delivered.
  if (!s || !data || !dst) return P2P_EINVAL;
  vexo_p2p_sockaddr to = *dst;
  if (dst->family != s->cfg.bind_addr.family) {
    // An IPv4 peer on an IPv6 socket is reached through the server's NAT64 prefix.
    if (!(dst->family == VEXO_P2P_AF_INET && s->cfg.bind_addr.family == VEXO_P2P_AF_INET6) ||
        vexo_p2p_sockaddr_nat64_synth(&to, dst, &s->server) != 0)
      return P2P_EINVAL;
  }
  p2p_udp_send(s->udp, data, len, &to);
  return 0;
}

int vexo_p2p_stun_sock_get_bound_addr(vexo_p2p_stun_sock* s, vexo_p2p_sockaddr* addrs, int* count) {
  if (!s || !addrs || !count) return P2P_EINVAL;
  vexo_p2p_sockaddr local;
  if (p2p_udp_local_addr(s->udp, &local) != 0) {
    P2P_LOGE("stun sock get bound address failed\n");
    return P2P_ENOMEM;
  }
  // A socket bound to a specific address has one answer. For a wildcard bind, the interface
  // addresses are listed below with the bound port.
  if (vexo_p2p_sockaddr_has_addr(&local)) {
    P2P_LOGI("has bound address\n");
    if (*count > 0) {
      addrs[0] = local;
      *count = 1;
    }
    return 0;
  }
  const uint16_t port = vexo_p2p_sockaddr_get_port(&local);
  int n = 0;
  uv_interface_address_t* ifs = nullptr;
  int nifs = 0;
  if (uv_interface_addresses(&ifs, &nifs) == 0) {
    for (int i = 0; i < nifs && n < *count; i++) {
      const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ifs[i].address);
      vexo_p2p_sockaddr a;
      if (vexo_p2p_sockaddr_from_os(&a, sa) != 0 || a.family != local.family) continue;
      // Skips addresses such as loopback and link-local. If none remains, the call still succeeds
      // with a count of 0.
      if (misc_addr_scope(sa) != MISC_SCOPE_GLOBAL) continue;
      vexo_p2p_sockaddr_set_port(&a, port);
      addrs[n++] = a;
    }
    uv_free_interface_addresses(ifs, nifs);
  }
  *count = n;
  return 0;
}

int vexo_p2p_stun_sock_get_info(vexo_p2p_stun_sock* s, vexo_p2p_sockaddr* mapped,
                                vexo_p2p_sockaddr* local) {
  if (!s) return P2P_EINVAL;
  if (mapped) *mapped = s->mapped;
  if (local) {
    vexo_p2p_sockaddr addrs[1];
    int n = 1;
    // With no usable interface address, the configured bind address is returned instead.
    if (vexo_p2p_stun_sock_get_bound_addr(s, addrs, &n) == 0 && n > 0)
      *local = addrs[0];
    else
      *local = s->cfg.bind_addr;
  }
  return 0;
}

void vexo_p2p_stun_sock_set_user_data(vexo_p2p_stun_sock* s, void* user) {
  if (s) s->user = user;
}

void* vexo_p2p_stun_sock_get_user_data(vexo_p2p_stun_sock* s) {
  return s ? s->user : nullptr;
}
