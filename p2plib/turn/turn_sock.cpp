/*
 * Runs one TURN client allocation over a UDP socket on a libuv loop. Creation opens the UDP
 * handle, four timers and a STUN session, finds the server address (parsed for IPv4, looked up
 * otherwise) and lets a timer send the Allocate. A successful answer starts the refresh,
 * permission and keepalive timers and is reported through on_status; datagrams pass from on_recv
 * into the STUN session, which calls back here for answers, indications and credentials. These
 * paths share the release stage and one request slot per method. A status callback may destroy the
 * socket, so the code here touches no member after calling it.
 */
#include "p2plib/turn/turn_sock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/base/udp.h"
#include "p2plib/stun/stun_digest.h"
#include "p2plib/stun/stun_session.h"

namespace {
constexpr uint32_t kUdpTransport = 0x11000000;  // REQUESTED-TRANSPORT: UDP
constexpr uint32_t kLifetimeMargin = 60000;  // refresh this long before the granted lifetime ends
constexpr size_t kRxSize = 2048;
// The stage moves forward only. ASKED means the refresh that gives the allocation back still has
// to be built; any stage but ACTIVE stops new Allocates, permission requests and keepalives.
enum { RELEASE_ACTIVE = 0, RELEASE_ASKED = 1, RELEASE_DONE = 2 };
}  // namespace

struct vexo_p2p_turn_sock {
  p2p_timer *alloc_timer = nullptr, *refresh_timer = nullptr, *keepalive_timer = nullptr,
            *perm_timer = nullptr;
  uv_udp_t* udp = nullptr;
  int fd = -1;
  // Peers without duplicates, at most VEXO_P2P_TURN_MAX_PERM. Each permission request carries the
  // whole list, so one request renews them all.
  std::vector<vexo_p2p_sockaddr> perms;
  uv_getaddrinfo_t* lookup = nullptr;
  vexo_p2p_stun_session* sess = nullptr;
  vexo_p2p_turn_config cfg{};
  vexo_p2p_sockaddr relay{};
  vexo_p2p_sockaddr server{};
  std::string realm, nonce;  // from the last challenge, any length the server sends
  int state = VEXO_P2P_TURN_ALLOCATING;
  int release = RELEASE_ACTIVE;
  void* user = nullptr;
  // One template per method, owned here while its transaction is open and null otherwise. A
  // non-null alloc_req also keeps a second Allocate from starting.
  vexo_p2p_stun_req *alloc_req = nullptr, *refresh_req = nullptr, *perm_req = nullptr;
  uint32_t refresh_period = 0;
  uint8_t rx[kRxSize];
};

namespace {

vexo_p2p_stun_req*& slot_of(vexo_p2p_turn_sock* s, uint16_t method) {
  if (method == VEXO_P2P_STUN_ALLOCATE_METHOD) return s->alloc_req;
  if (method == VEXO_P2P_STUN_REFRESH_METHOD) return s->refresh_req;
  return s->perm_req;
}

// Pass cancel as true while the session may still hold the request, so that it lets go before the
// memory is freed. Pass false once the transaction has completed or the send has failed.
void free_req(vexo_p2p_turn_sock* s, uint16_t method, bool cancel) {
  vexo_p2p_stun_req*& r = slot_of(s, method);
  if (!r) return;
  if (cancel) vexo_p2p_stun_session_cancel(s->sess, r);
  vexo_p2p_stun_req_clear(r);
  delete r;
  r = nullptr;
}

// A newer request replaces an unfinished one of the same method, which is cancelled first. On
// allocation failure the slot is left null and the callers give up quietly.
vexo_p2p_stun_req* new_req(vexo_p2p_turn_sock* s, uint16_t method) {
  free_req(s, method, true);
  auto* r = new (std::nothrow) vexo_p2p_stun_req;
  if (r) vexo_p2p_stun_req_init(r, method, &s->server, nullptr);
  slot_of(s, method) = r;
  return r;
}

// A failed send empties the slot without reporting a status. For refreshes and permissions the
// repeating timers build a new request on their next tick.
void send_req(vexo_p2p_turn_sock* s, uint16_t method) {
  if (vexo_p2p_stun_session_send_request(s->sess, s, slot_of(s, method)) != 0)
    free_req(s, method, false);
}

// Reports the failure once: the state is set before the callback, so later errors, or a callback
// that leads back here, return at the first test. The callback may destroy the socket, so callers
// must return right after this call.
void set_failed(vexo_p2p_turn_sock* s) {
  if (s->state == VEXO_P2P_TURN_FAILED) return;
  s->state = VEXO_P2P_TURN_FAILED;
  if (s->cfg.on_status) s->cfg.on_status(s, P2P_ENOMEM);
}

void send_allocate(vexo_p2p_turn_sock* s) {
  if (s->release != RELEASE_ACTIVE || s->alloc_req) return;
  vexo_p2p_stun_req* r = new_req(s, VEXO_P2P_STUN_ALLOCATE_METHOD);
  if (!r) return;
  vexo_p2p_stun_msg_add_uint_attr(&r->msg, VEXO_P2P_STUN_ATTR_REQ_TRANSPORT, kUdpTransport);
  send_req(s, VEXO_P2P_STUN_ALLOCATE_METHOD);
}

// Serves both the periodic refresh and the final one. The stage becomes DONE only after a request
// exists, so if memory ran out during a release, the next refresh tick still finds ASKED and tries
// again.
void send_refresh(vexo_p2p_turn_sock* s) {
  if (s->release == RELEASE_DONE) return;
  vexo_p2p_stun_req* r = new_req(s, VEXO_P2P_STUN_REFRESH_METHOD);
  if (!r) return;
  if (s->release == RELEASE_ASKED) {
    s->release = RELEASE_DONE;
    // In TURN a Refresh with lifetime 0 deletes the allocation. A periodic refresh leaves the
    // attribute out and takes whatever lifetime the server grants.
    vexo_p2p_stun_msg_add_uint_attr(&r->msg, VEXO_P2P_STUN_ATTR_LIFETIME, 0);
  }
  send_req(s, VEXO_P2P_STUN_REFRESH_METHOD);
}

void send_permissions(vexo_p2p_turn_sock* s) {
  if (s->release != RELEASE_ACTIVE || s->perms.empty()) return;
  vexo_p2p_stun_req* r = new_req(s, VEXO_P2P_STUN_CREATE_PERM_METHOD);
  if (!r) return;
  for (const auto& p : s->perms)
    vexo_p2p_stun_msg_add_sockaddr_attr(&r->msg, VEXO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &p);
  send_req(s, VEXO_P2P_STUN_CREATE_PERM_METHOD);
}

void on_alloc_timer(p2p_timer* t) {
  send_allocate(static_cast<vexo_p2p_turn_sock*>(t->data));
}
void on_refresh_timer(p2p_timer* t) {
  send_refresh(static_cast<vexo_p2p_turn_sock*>(t->data));
}
void on_perm_timer(p2p_timer* t) {
  send_permissions(static_cast<vexo_p2p_turn_sock*>(t->data));
}

// Sends a Send indication with empty data and no peer, which gives the server nothing to relay but
// keeps traffic flowing on the path to it. An indication gets no answer, so the template can live
// on the stack and needs no slot.
void on_keepalive_timer(p2p_timer* t) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(t->data);
  if (s->release != RELEASE_ACTIVE) return;
  vexo_p2p_stun_req ind;
  vexo_p2p_stun_req_init(&ind, VEXO_P2P_STUN_SEND_METHOD, &s->server, nullptr);
  vexo_p2p_stun_msg_add_binary_attr(&ind.msg, VEXO_P2P_STUN_ATTR_DATA, nullptr, 0);
  vexo_p2p_stun_session_send_indication(s->sess, s, &ind);
  vexo_p2p_stun_req_clear(&ind);
}

// The refresh period follows the lifetime the server granted.
void follow_lifetime(vexo_p2p_turn_sock* s, const vexo_p2p_stun_msg* resp) {
  const auto* lt = reinterpret_cast<const vexo_p2p_stun_uint_attr*>(
      vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_LIFETIME, 0));
  uint32_t period = s->cfg.refresh_interval;
  // With a missing or zero lifetime the configured interval stands. With the default of 480000 ms,
  // a grant of 600 s gives min(480000, 540000) = 480000, and 300 s gives 240000. A grant of 100 s
  // is not above twice the margin, so half of it is used: 50000.
  if (lt && lt->value > 0) {
    const uint64_t granted_ms = uint64_t(lt->value) * 1000;
    const uint64_t before_end =
        granted_ms > 2 * kLifetimeMargin ? granted_ms - kLifetimeMargin : granted_ms / 2;
    period = static_cast<uint32_t>(std::min<uint64_t>(period, before_end));
  }
  // An unchanged period leaves the repeating timer running. The state test makes the first grant
  // start the timer whatever the period is, which is why the Allocate path calls this before it
  // sets ALLOCATED.
  if (period != s->refresh_period || s->state != VEXO_P2P_TURN_ALLOCATED) {
    s->refresh_period = period;
    p2p_timer_start(s->refresh_timer, on_refresh_timer, period, period);
  }
}

void sess_on_request_complete(vexo_p2p_stun_session* sess, void*, vexo_p2p_stun_req* tmpl,
                              int status, const vexo_p2p_stun_msg* resp, const vexo_p2p_sockaddr*) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(vexo_p2p_stun_session_get_user_data(sess));
  // Copied out now because tmpl is the object in the method's slot, and free_req below deletes it.
  const uint16_t method = vexo_p2p_stun_method(tmpl->msg.type);
  P2P_LOGD("turn socket %d got response(%d) for request(%d)\n", s->fd, status, method);
  if (status == 0 && resp && vexo_p2p_stun_method(resp->type) != method) return;
  // The transaction is over: release the template before any callback may destroy the socket.
  free_req(s, method, false);
  if (status == 0) {
    if (method == VEXO_P2P_STUN_ALLOCATE_METHOD) {
      const auto* ra = reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(
          vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0));
      // An Allocate answer without a usable relayed address is ignored: the state stays ALLOCATING
      // and no status is reported.
      if (!ra || !vexo_p2p_sockaddr_has_addr(&ra->sockaddr)) return;
      vexo_p2p_sockaddr_copy(&s->relay, &ra->sockaddr);
      // Timers and the success callback belong to the first answer only; a later one would just
      // update the relay address.
      if (s->state == VEXO_P2P_TURN_ALLOCATING) {
        follow_lifetime(s, resp);
        s->state = VEXO_P2P_TURN_ALLOCATED;
        p2p_timer_start(s->perm_timer, on_perm_timer, s->cfg.permission_interval,
                        s->cfg.permission_interval);
        p2p_timer_start(s->keepalive_timer, on_keepalive_timer, s->cfg.keepalive_interval,
                        s->cfg.keepalive_interval);
        if (s->cfg.on_status) s->cfg.on_status(s, 0);
      }
    } else if (method == VEXO_P2P_STUN_REFRESH_METHOD && s->state == VEXO_P2P_TURN_ALLOCATED &&
               s->release == RELEASE_ACTIVE) {
      follow_lifetime(s, resp);
    }
    return;
  }
  // Any failed transaction of these three methods counts as losing the socket, permissions
  // included. Once a release has begun, failures are expected or irrelevant and stay silent.
  if (method == VEXO_P2P_STUN_ALLOCATE_METHOD || method == VEXO_P2P_STUN_REFRESH_METHOD ||
      method == VEXO_P2P_STUN_CREATE_PERM_METHOD) {
    if (s->release == RELEASE_ACTIVE) set_failed(s);
  }
}

int sess_on_rx_indication(vexo_p2p_stun_session* sess, void*, const vexo_p2p_stun_msg* msg,
                          const vexo_p2p_sockaddr*) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(vexo_p2p_stun_session_get_user_data(sess));
  // Only messages of type 0x0017 that hold both an XOR-coded peer address and a data attribute
  // reach the owner. Everything else is dropped with 0.
  if (msg->type != 0x0017) return 0;
  const auto* peer = reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(
      vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_XOR_PEER_ADDR, 0));
  const auto* data = reinterpret_cast<const vexo_p2p_stun_binary_attr*>(
      vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_DATA, 0));
  if (!peer || !peer->xor_ed || !data) return 0;
  if (s->cfg.on_rx_data) s->cfg.on_rx_data(s, data->data, data->length, &peer->sockaddr);
  return 0;
}

int sess_on_rx_request(vexo_p2p_stun_session*, void*, const vexo_p2p_stun_msg*,
                       const vexo_p2p_sockaddr*) {
  return 0;  // a TURN client answers no requests
}

// The destination offered by the session is ignored: all traffic of this socket goes to the
// server, which relays it to the peers.
int sess_send(vexo_p2p_stun_session* sess, void*, const uint8_t* pkt, size_t len,
              const vexo_p2p_sockaddr*) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(vexo_p2p_stun_session_get_user_data(sess));
  return p2p_udp_send(s->udp, pkt, len, &s->server);
}

// Fills in the long-term credentials when the session asks for them.
int sess_get_cred(void* user, int, int, const char*, vexo_p2p_stun_cred* cred) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(user);
  cred->type = VEXO_P2P_STUN_CRED_LONG_TERM;
  // Before the first challenge there is no realm or nonce, so only the type is set. The first
  // request thus goes out without a username and draws the challenge that sess_set_credential
  // stores.
  if (s->realm.empty() && s->nonce.empty()) return 0;
  snprintf(cred->username, sizeof cred->username, "%s", s->cfg.username);
  snprintf(cred->realm, sizeof cred->realm, "%s", s->realm.c_str());
  snprintf(cred->nonce, sizeof cred->nonce, "%s", s->nonce.c_str());
  // The long-term key is the MD5 of "username:realm:password", 16 bytes. It is worked out anew on
  // each call because the server may change the realm.
  const std::string text = std::string(s->cfg.username) + ":" + s->realm + ":" + s->cfg.password;
  vexo_p2p_md5(text.data(), text.size(), cred->key);
  cred->key_len = 16;
  return 0;
}

// Stores the realm and nonce of a challenge for the next sess_get_cred. Lengths are checked before
// anything is stored, so a refused challenge leaves the earlier pair in use.
int sess_set_credential(void* user, const char* realm, int rlen, const char* nonce, int nlen) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(user);
  if (rlen < 0 || nlen < 0 || rlen >= VEXO_P2P_STUN_REALM_MAX || nlen >= VEXO_P2P_STUN_NONCE_MAX) {
    P2P_LOGE("turn socket %d: realm(%d) or nonce(%d) too long\n", s->fd, rlen, nlen);
    return P2P_EINVAL;
  }
  s->realm.assign(realm ? realm : "", rlen);
  s->nonce.assign(nonce ? nonce : "", nlen);
  P2P_LOGD("set credential: realm(%.*s), nonce(%.*s)\n", rlen, s->realm.c_str(), nlen,
           s->nonce.c_str());
  return 0;
}

// Every datagram lands in the socket's single buffer, so on_recv has to finish with it before
// returning. A handle without an owner gets an empty buffer; libuv reports that as an error, which
// on_recv ignores by the same null test.
void on_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(h->data);
  *buf = s ? uv_buf_init(reinterpret_cast<char*>(s->rx), kRxSize) : uv_buf_init(nullptr, 0);
}

void on_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr* addr, unsigned) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(h->data);
  if (!s) return;
  if (nread < 0) {
    P2P_LOGE("turn socket %d recv eof or error: %d(%s)\n", s->fd, static_cast<int>(nread),
             uv_strerror(static_cast<int>(nread)));
    set_failed(s);
    return;
  }
  // libuv passes zero bytes without an address when there is nothing more to read. Empty datagrams
  // are skipped here as well.
  if (nread == 0 || !addr) return;
  vexo_p2p_sockaddr src;
  // Only the server speaks on this socket: anything else could inject peer data.
  if (vexo_p2p_sockaddr_from_os(&src, addr) != 0 || !vexo_p2p_sockaddr_equal(&src, &s->server)) {
    P2P_LOGD("turn socket %d drops a datagram from %s\n", s->fd, vexo_p2p_sockaddr_ntoa(&src));
    return;
  }
  vexo_p2p_stun_session_on_rx_pkt(s->sess, s, s->rx, static_cast<size_t>(nread), nullptr, &src);
}

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* s = static_cast<vexo_p2p_turn_sock*>(req->data);
  free(req);
  // Destroying the socket clears the request's data pointer and then cancels. The cancel can come
  // too late for a lookup that is already running, so a null owner is checked besides
  // UV_ECANCELED; the result list is freed either way.
  if (status == UV_ECANCELED || !s) {
    uv_freeaddrinfo(res);
    return;
  }
  // The request was freed above, so the pointer must go before a later destroy could try to cancel
  // it.
  s->lookup = nullptr;
  P2P_LOGD("on nat64 discovery: status = %d\n", status);
  const bool found = vexo_p2p_sockaddr_first_ipv6(&s->server, status, res, s->cfg.server_port);
  uv_freeaddrinfo(res);
  if (found)
    p2p_timer_start(s->alloc_timer, on_alloc_timer, 0, 0);
  else
    set_failed(s);
}

}  // namespace

// Zeroing leaves the callbacks null, which is allowed since each is tested before use. The caller
// still has to set the loop, the server, the credentials and the bind address, whose family picks
// the way the server is found.
void vexo_p2p_turn_config_init(vexo_p2p_turn_config* cfg) {
  if (!cfg) return;
  memset(cfg, 0, sizeof *cfg);
  cfg->refresh_interval = 480000;
  // TURN permissions last 300 s, so this renews them 20 s before they lapse.
  cfg->permission_interval = 280000;
  cfg->keepalive_interval = 15000;
}

// Writes *out only on success. Until the UDP handle exists a plain delete is enough; later
// failures go through the destroy function, which copes with a half-built socket.
int vexo_p2p_turn_sock_create(const vexo_p2p_turn_config* cfg, vexo_p2p_turn_sock** out) {
  if (!out || !cfg) return P2P_EINVAL;
  P2P_LOGD("create turn sock, server:%s:%d\n", cfg->server_host, cfg->server_port);
  auto* s = new (std::nothrow) vexo_p2p_turn_sock;
  if (!s) return P2P_ENOMEM;
  s->cfg = *cfg;
  // The strings come from the caller's struct, so the last byte of each is forced to zero before
  // they are used as C strings.
  s->cfg.server_host[sizeof s->cfg.server_host - 1] = 0;
  s->cfg.username[sizeof s->cfg.username - 1] = 0;
  s->cfg.password[sizeof s->cfg.password - 1] = 0;
  if (p2p_udp_open(cfg->loop, &cfg->bind_addr, s, on_alloc, on_recv, &s->udp) != 0) {
    delete s;
    return P2P_ENOMEM;
  }
  uv_os_fd_t fd;
  const int r = uv_fileno(reinterpret_cast<uv_handle_t*>(s->udp), &fd);
  if (r != 0) {
    P2P_LOGE("invalid udp fileno, ret = %d, %d\n", r, static_cast<int>(fd));
    vexo_p2p_turn_sock_destroy(s);
    return P2P_ENOMEM;
  }
  s->fd = fd;
  P2P_LOGD("turn socket create, udp fd = %d\n", s->fd);
  vexo_p2p_stun_config sc;
  vexo_p2p_stun_config_init(&sc);
  sc.loop = cfg->loop;
  sc.use_fingerprint = 1;
  sc.on_send_msg = sess_send;
  sc.on_request_complete = sess_on_request_complete;
  sc.on_rx_indication = sess_on_rx_indication;
  sc.on_rx_request = sess_on_rx_request;
  s->alloc_timer = p2p_timer_new(cfg->loop, s);
  s->refresh_timer = p2p_timer_new(cfg->loop, s);
  s->keepalive_timer = p2p_timer_new(cfg->loop, s);
  s->perm_timer = p2p_timer_new(cfg->loop, s);
  if (vexo_p2p_stun_session_create(&sc, &s->sess) != 0 || !s->alloc_timer || !s->refresh_timer ||
      !s->keepalive_timer || !s->perm_timer) {
    vexo_p2p_turn_sock_destroy(s);
    return P2P_ENOMEM;
  }
  vexo_p2p_stun_session_set_user_data(s->sess, s);
  vexo_p2p_stun_cred_cb cb{s, sess_get_cred, sess_set_credential};
  vexo_p2p_stun_session_set_cb(s->sess, &cb);

  // The Allocate is sent from a zero-delay timer rather than from here. Any family other than IPv4
  // takes the lookup path, and on_resolved starts the same timer.
  if (cfg->bind_addr.family == VEXO_P2P_AF_INET) {
    vexo_p2p_sockaddr_parse(&s->server, s->cfg.server_host, s->cfg.server_port);
    p2p_timer_start(s->alloc_timer, on_alloc_timer, 0, 0);
  } else {
    s->lookup = misc_lookup_start(cfg->loop, s->cfg.server_host, nullptr, AF_INET6, SOCK_DGRAM,
                                  on_resolved, s);
    if (!s->lookup) {
      P2P_LOGE("uv_getaddrinfo failed\n");
      vexo_p2p_turn_sock_destroy(s);
      return P2P_ENOMEM;
    }
  }
  *out = s;
  return 0;
}

// Gives the allocation back but keeps the socket object. Only the first call acts; repeats return
// 0.
int vexo_p2p_turn_sock_release(vexo_p2p_turn_sock* s) {
  if (!s) return P2P_EINVAL;
  if (s->release != RELEASE_ACTIVE) return 0;
  s->release = RELEASE_ASKED;
  if (s->state == VEXO_P2P_TURN_ALLOCATED)
    send_refresh(s);
  else
    s->release = RELEASE_DONE;  // nothing allocated: nothing to give back
  return 0;
}

void vexo_p2p_turn_sock_destroy(vexo_p2p_turn_sock* s) {
  if (!s) return;
  P2P_LOGI("turn socket close\n");
  // Must come before the requests are freed. The final Refresh is sent once and its transaction is
  // then cancelled below, so destroy does not wait for an answer. The session is null when
  // creation failed early.
  if (s->sess) vexo_p2p_turn_sock_release(s);
  if (s->lookup) {
    s->lookup->data = nullptr;
    uv_cancel(reinterpret_cast<uv_req_t*>(s->lookup));
  }
  // Cancelling needs a live session, so the slots are emptied before it is destroyed. The UDP
  // handle closes last because the session sends through it.
  if (s->sess) {
    free_req(s, VEXO_P2P_STUN_ALLOCATE_METHOD, true);
    free_req(s, VEXO_P2P_STUN_REFRESH_METHOD, true);
    free_req(s, VEXO_P2P_STUN_CREATE_PERM_METHOD, true);
  }
  for (p2p_timer* t : {s->alloc_timer, s->refresh_timer, s->keepalive_timer, s->perm_timer})
    p2p_timer_free(t);
  vexo_p2p_stun_session_destroy(s->sess);
  p2p_udp_close(s->udp);
  delete s;
}

// Adds the peers not yet known and asks the server for permissions. Duplicates are dropped both
// against the stored list and within the call itself.
int vexo_p2p_turn_sock_set_perm(vexo_p2p_turn_sock* s, int count, const vexo_p2p_sockaddr* peers) {
  if (!s || count <= 0 || !peers) return P2P_ENOMEM;
  std::vector<vexo_p2p_sockaddr> add;
  for (int i = 0; i < count; i++) {
    const auto same = [&](const vexo_p2p_sockaddr& p) {
      return vexo_p2p_sockaddr_equal(&p, &peers[i]);
    };
    if (std::none_of(s->perms.begin(), s->perms.end(), same) &&
        std::none_of(add.begin(), add.end(), same))
      add.push_back(peers[i]);
  }
  // Checked before anything is stored, so it is all or nothing: with 30 peers stored, 3 new ones
  // make 33, above 32, and the list stays at 30.
  if (s->perms.size() + add.size() > VEXO_P2P_TURN_MAX_PERM) return P2P_ETOOMANY;
  for (const auto& p : add) {
    P2P_LOGD("turn socket %d create permission for peer: %s\n", s->fd, vexo_p2p_sockaddr_ntoa(&p));
    s->perms.push_back(p);
  }
  send_permissions(s);
  // Restarting the timer counts the full interval from the request just sent.
  if (s->state == VEXO_P2P_TURN_ALLOCATED)
    p2p_timer_start(s->perm_timer, on_perm_timer, s->cfg.permission_interval,
                    s->cfg.permission_interval);
  return 0;
}

// Wraps the data in a Send indication, so nothing confirms delivery. The peer should have been
// passed to vexo_p2p_turn_sock_set_perm first, since a TURN server drops data for peers without a
// permission.
int vexo_p2p_turn_sock_sendto(vexo_p2p_turn_sock* s, const uint8_t* data, size_t len,
                              const vexo_p2p_sockaddr* peer) {
  if (!s || !data || !len || !peer) return P2P_EINVAL;
  vexo_p2p_stun_req ind;
  vexo_p2p_stun_req_init(&ind, VEXO_P2P_STUN_SEND_METHOD, &s->server, nullptr);
  vexo_p2p_stun_msg_add_sockaddr_attr(&ind.msg, VEXO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, peer);
  vexo_p2p_stun_msg_add_binary_attr(&ind.msg, VEXO_P2P_STUN_ATTR_DATA, data,
                                    static_cast<unsigned>(len));
  const int r = vexo_p2p_stun_session_send_indication(s->sess, s, &ind);
  vexo_p2p_stun_req_clear(&ind);
  return r;
}

int vexo_p2p_turn_sock_get_relay_addr(vexo_p2p_turn_sock* s, vexo_p2p_sockaddr* out) {
  if (!s) return P2P_EINVAL;
  // The relay address has no meaning before the Allocate succeeds, and it is withheld again after
  // a failure.
  if (s->state != VEXO_P2P_TURN_ALLOCATED || !out) return P2P_ENOMEM;
  *out = s->relay;
  return 0;
}

// Does not look at the state: on an IPv6 socket the value is still the initial one until the
// lookup has finished.
int vexo_p2p_turn_sock_get_server_addr(vexo_p2p_turn_sock* s, vexo_p2p_sockaddr* out) {
  if (!s || !out) return P2P_EINVAL;
  *out = s->server;
  return 0;
}

void vexo_p2p_turn_sock_set_user_data(vexo_p2p_turn_sock* s, void* user) {
  if (s) s->user = user;
}

void* vexo_p2p_turn_sock_get_user_data(vexo_p2p_turn_sock* s) {
  return s ? s->user : nullptr;
}
