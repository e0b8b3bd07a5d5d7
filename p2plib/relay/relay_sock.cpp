/*
 * Drives one relay connection over TCP or UDP through the states connect, request, ack, stream and
 * failed. A periodic timer and incoming control messages both call relay_sock_run, which runs the
 * handler of the current state and looks up the next state in kNext. A handler does its one-time
 * work while entered is 0 and then judges a status word that is 0 while pending, 1 on success and
 * -1 on failure. The owner hears through on_status when the stream opens and when the connection
 * fails. Work that depends on the transport goes to the relay_tcp and relay_udp functions.
 */
#include "p2plib/relay/relay_sock.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/relay/relay_tlv.h"

namespace {

// These handler results are the column indexes of kNext, so their values must not change on their
// own.
enum { DONE = 0, FAILED = 1, PENDING = 2 };

// Indexed by state, like kNext and kHandlers; all three must keep the same order.
const char* const kStateNames[] = {"CONNECT", "REQUEST", "ACK", "STREAM", "FAILED"};

// Next state by (state, handler result); -1 where a result cannot happen.
const int kNext[5][3] = {
    /* CONNECT */ {RELAY_SOCK_REQUEST, RELAY_SOCK_FAILED, RELAY_SOCK_CONNECT},
    /* REQUEST */ {RELAY_SOCK_ACK, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST},
    /* ACK     */ {RELAY_SOCK_STREAM, RELAY_SOCK_FAILED, RELAY_SOCK_ACK},
    /* STREAM  */ {-1, RELAY_SOCK_FAILED, RELAY_SOCK_STREAM},
    /* FAILED  */ {-1, -1, RELAY_SOCK_FAILED},
};

bool is_tcp(const relay_sock* s) {
  return s->cfg.kind == RELAY_KIND_TCP;
}

// Restarts the clock, so each state gets a full RELAY_STATE_TIMEOUT of its own. Resending within a
// state does not extend it.
void enter(relay_sock* s) {
  s->entered = 1;
  s->state_start = misc_get_time_ms();
  s->state_timeout = RELAY_STATE_TIMEOUT;
}

// 0 done, 1 failed, 2 pending from a status word, with the time-out text.
int by_status(relay_sock* s, int status, const char* timeout_text) {
  // The status is looked at before the clock, so an answer that has already arrived counts even if
  // the deadline has passed too.
  if (status == 1) return DONE;
  if (status == -1) return FAILED;
  if (misc_time_expired(s->state_start, s->state_timeout)) {
    P2P_LOGE("%s %s", relay_sock_kind_name(s), timeout_text);
    return FAILED;
  }
  return PENDING;
}

int on_connect(relay_sock* s) {
  if (!s->entered) {
    enter(s);
    // Setup wipes the session, so it must run only once. No row of kNext leads back to CONNECT
    // from another state, and entered guards against later ticks.
    if (relay_session_setup(&s->rs, s->cfg.credential) != 0) return FAILED;
    const int r = is_tcp(s) ? relay_tcp_connect(s) : relay_udp_connect(s);
    if (r != 0) return FAILED;
  }
  return by_status(s, s->connect_status, "connect to server timeout\n");
}

// Builds one handshake message with build and puts it on the wire.
void send_handshake(relay_sock* s, int (*build)(relay_session_t*, uint8_t*, size_t, int*),
                    const char* what) {
  uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
  int off = 0;
  const int r = build(&s->rs, buf, sizeof buf, &off);
  // A failed build is only logged. Over UDP the next run tries again; over TCP, where the message
  // is sent once, the state ends by its time-out.
  if (r != 0) {
    P2P_LOGE("%s socket encode handshake %s failed: %d\n", relay_sock_kind_name(s), what, r);
    return;
  }
  relay_sock_write(s, buf, off);
}

void send_request(relay_sock* s) {
  send_handshake(s, relay_session_build_request, "request");
}
void send_ack(relay_sock* s) {
  send_handshake(s, relay_session_build_ack, "ack");
}

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* s = static_cast<relay_sock*>(req->data);
  // libuv is finished with the request once this callback runs, so it is freed on both paths,
  // after data has been read from it.
  free(req);
  if (!s) {  // the socket went away while the name was looked up
    uv_freeaddrinfo(res);
    return;
  }
  s->gai = nullptr;
  P2P_LOGI("%s sock on nat64 discovery: status = %d\n", relay_sock_kind_name(s), status);
  const addrinfo* pick = nullptr;
  // A failed lookup skips the loop and leaves pick null. The first IPv6 address wins; the others
  // are only logged.
  for (const addrinfo* a = status == 0 ? res : nullptr; a; a = a->ai_next) {
    P2P_LOGD("query ip, type = %d, expect(%d)\n", a->ai_family, AF_INET6);
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  if (pick) {
    vexo_p2p_sockaddr_from_os(&s->server, pick->ai_addr);
    // The lookup was started without a service name, so the port has to come from the
    // configuration.
    vexo_p2p_sockaddr_set_port(&s->server, s->cfg.port);
    P2P_LOGI("server ipv6 addr: [%s:%d]\n", vexo_p2p_sockaddr_ntoa(&s->server), s->cfg.port);
  }
  uv_freeaddrinfo(res);
  // Comes last, so s is not touched after the callback. The address is passed from s->server,
  // because the lookup result has just been freed.
  s->resolved_cb(s, pick ? vexo_p2p_sockaddr_os_ptr(&s->server) : nullptr);
}

int on_request(relay_sock* s) {
  if (!s->entered) {
    enter(s);
    // Has to come before the first request, which carries the random drawn here.
    relay_session_begin(&s->rs, s->cfg.session_id, s->cfg.username, s->cfg.client_type,
                        s->cfg.local_id, s->cfg.remote_id);
    // TCP delivers the request itself, so one send is enough. UDP sends its first copy further
    // down, in this same run.
    if (is_tcp(s)) send_request(s);
  }
  // Datagrams get lost: over UDP the request goes out on every run until the response comes.
  if (!is_tcp(s) && s->response_status == 0) send_request(s);
  return by_status(s, s->response_status, "wait handshake response timeout\n");
}

int on_ack(relay_sock* s) {
  if (!s->entered) {
    enter(s);
    if (is_tcp(s)) send_ack(s);
  }
  // Each resend is built from the relay's signature and random, so these must last through the
  // whole state; on_stream and on_failed free them.
  if (!is_tcp(s) && s->complete_status == 0) {
    P2P_LOGD("ACK: complete_status: %d\n", s->complete_status);
    send_ack(s);
  }
  return by_status(s, s->complete_status, "wait handshake complete timeout\n");
}

void on_heartbeat_timer(p2p_timer* t) {
  auto* s = static_cast<relay_sock*>(t->data);
  static const uint8_t beat[4] = {0xF5, 0x00, 0x00, 0x00};
  relay_sock_write(s, beat, sizeof beat);
}

// relay_sock_on_control restarts this one-shot timer at each heartbeat in STREAM, so it fires only
// after RELAY_KEEPALIVE ms without one. Running the machine from here fails the connection without
// waiting for the next tick.
void on_keepalive_timer(p2p_timer* t) {
  auto* s = static_cast<relay_sock*>(t->data);
  P2P_LOGE("no heartbeat from %s relay for %u ms\n", relay_sock_kind_name(s), RELAY_KEEPALIVE);
  s->keepalive_status = -1;
  relay_sock_run(s);
}

// Never returns DONE and ignores the state time-out: a stream lasts until a status word turns
// negative.
int on_stream(relay_sock* s) {
  if (!s->entered) {
    enter(s);
    // No further ack is built once streaming, so the relay's values can go.
    relay_session_clear_server(&s->rs);
    p2p_timer_start(s->hb_timer, on_heartbeat_timer, RELAY_HEARTBEAT, RELAY_HEARTBEAT);
    p2p_timer_start(s->ka_timer, on_keepalive_timer, RELAY_KEEPALIVE, 0);
    if (s->cfg.on_status) s->cfg.on_status(s, 1);
  }
  // The earlier status words are still 1 from the handshake; a negative value written to one of
  // them later ends the stream as well.
  if (s->connect_status < 0 || s->response_status < 0 || s->complete_status < 0 ||
      s->keepalive_status < 0) {
    P2P_LOGE("connect [%d] / response [%d] / complete [%d] / keepalive [%d]\n", s->connect_status,
             s->response_status, s->complete_status, s->keepalive_status);
    return FAILED;
  }
  return PENDING;
}

// Final state: reading and all three timers stop, and the owner is told once. The socket itself
// stays allocated until relay_sock_destroy.
int on_failed(relay_sock* s) {
  if (!s->entered) {
    enter(s);
    relay_session_clear_server(&s->rs);
    if (is_tcp(s))
      relay_tcp_read(s, 0);
    else
      relay_udp_read(s, 0);
    p2p_timer_stop(s->hb_timer);
    p2p_timer_stop(s->ka_timer);
    p2p_timer_stop(s->state_timer);
    if (s->cfg.on_status) s->cfg.on_status(s, -1);
  }
  return PENDING;
}

int (*const kHandlers[5])(relay_sock*) = {on_connect, on_request, on_ack, on_stream, on_failed};

void on_state_timer(p2p_timer* t) {
  relay_sock_run(static_cast<relay_sock*>(t->data));
}

}  // namespace

int relay_sock_resolve(relay_sock* s, int socktype, relay_resolved_cb cb) {
  P2P_LOGI("getaddrinfo NAT64 from %s\n", s->cfg.host);
  // Set before the lookup starts, because on_resolved calls it. If the start fails, the caller
  // learns it from -1 and not through cb.
  s->resolved_cb = cb;
  s->gai = misc_lookup_start(s->cfg.loop, s->cfg.host, nullptr, AF_INET6, socktype, on_resolved, s);
  if (!s->gai) {
    P2P_LOGE("uv_getaddrinfo failed\n");
    return -1;
  }
  return 0;
}

void relay_sock_cancel_resolve(relay_sock* s) {
  if (!s->gai) return;
  // uv_cancel cannot stop a lookup that is already running, and the callback comes either way. The
  // null data tells it that the socket is gone.
  s->gai->data = nullptr;  // its callback frees it
  uv_cancel(reinterpret_cast<uv_req_t*>(s->gai));
  s->gai = nullptr;
}

const char* relay_sock_kind_name(const relay_sock* s) {
  return is_tcp(s) ? "tcp" : "udp";
}

// Loops so that a new state does its entry work in the same call. With response_status 1,
// on_request returns DONE, the state becomes ACK, on_ack sends the ack and returns PENDING, and
// the loop ends.
void relay_sock_run(relay_sock* s) {
  for (;;) {
    const int from = s->state;
    const int r = kHandlers[from](s);
    // An impossible result keeps the current state, which also ends the loop below.
    const int to = kNext[from][r] < 0 ? from : kNext[from][r];
    if (to != from)
      P2P_LOGI("%s %d state change: %s -> %s\n", relay_sock_kind_name(s), s->fd, kStateNames[from],
               kStateNames[to]);
    s->state = to;
    if (r == PENDING || to == from) return;
    // Makes the next handler treat its first run as an entry.
    s->entered = 0;
  }
}

int relay_sock_create(const relay_sock_cfg* cfg, relay_sock** out) {
  if (!cfg || !out) {
    P2P_LOGE("!cfg || !sock\n");
    return P2P_ENOMEM;
  }
  *out = nullptr;
  if (cfg->kind == RELAY_KIND_UDP) P2P_LOGI("create udp sock to: [%s:%d]\n", cfg->host, cfg->port);
  auto* s = static_cast<relay_sock*>(calloc(1, sizeof(relay_sock)));
  if (!s) {
    P2P_LOGE("malloc & memset(0) failed\n");
    return P2P_ENOMEM;
  }
  s->cfg = *cfg;
  s->fd = -1;
  snprintf(s->info.addr, sizeof s->info.addr, "%s:%u", cfg->host, cfg->port);
  s->state_timer = p2p_timer_new(cfg->loop, s);
  s->hb_timer = p2p_timer_new(cfg->loop, s);
  s->ka_timer = p2p_timer_new(cfg->loop, s);
  // A half-built socket can go through relay_sock_destroy: cfg.kind is already set for choosing
  // the transport, and rs.ready is still 0, so the session release returns at once. The first
  // tick, due after 0 ms, starts the connection.
  if (!s->state_timer || !s->hb_timer || !s->ka_timer ||
      p2p_timer_start(s->state_timer, on_state_timer, 0, RELAY_TICK) != 0) {
    relay_sock_destroy(s);
    return P2P_ENOMEM;
  }
  *out = s;
  return 0;
}

int relay_sock_destroy(relay_sock* s) {
  if (!s) return 0;
  P2P_LOGI("%s sock destroy\n", relay_sock_kind_name(s));
  // Tells whoever holds the flag that s no longer exists; it must be set before s is freed.
  if (s->gone) *s->gone = true;
  if (is_tcp(s))
    relay_tcp_close(s);
  else
    relay_udp_close(s);
  p2p_timer_free(s->state_timer);
  p2p_timer_free(s->hb_timer);
  p2p_timer_free(s->ka_timer);
  relay_session_release(&s->rs);
  free(s);
  return 0;
}

// The header is read before len is used, so msg must hold a complete TLV header.
void relay_sock_on_control(relay_sock* s, const uint8_t* msg, int len) {
  uint16_t type = 0;
  root_tlv_get_header(msg, &type, nullptr);
  if (type == ROOT_TLV_HEARTBEAT) {
    P2P_LOGD("recv %s heartbeat\n", is_tcp(s) ? "TCP" : "UDP");
    // The silence timer first starts on entering STREAM, so earlier heartbeats must not start it.
    if (s->state == RELAY_SOCK_STREAM)
      p2p_timer_start(s->ka_timer, on_keepalive_timer, RELAY_KEEPALIVE, 0);
    return;
  }
  // Handshake messages in other states, such as a late complete while streaming, are dropped
  // before any decryption.
  if (type != ROOT_TLV_HANDSHAKE || (s->state != RELAY_SOCK_REQUEST && s->state != RELAY_SOCK_ACK))
    return;
  const int r = relay_session_handle_handshake(&s->rs, msg, static_cast<size_t>(len));
  switch (r) {
    case RELAY_HS_RESPONSE_OK:
      s->response_status = 1;
      s->info.response_time = misc_get_time_ms();
      break;
    case RELAY_HS_COMPLETE_OK:
      // A complete counts only after the relay has proved the key in its response.
      if (s->response_status == 1) {
        s->complete_status = 1;
        s->info.complete_time = misc_get_time_ms();
      }
      break;
    case RELAY_HS_COMPLETE_REFUSED:
      s->complete_status = -1;
      break;
    // Returns without running the machine, which over UDP would send yet another request or ack
    // for each duplicate.
    case RELAY_HS_DUPLICATE:
      P2P_LOGD("skip duplicated handshake pkt\n");
      return;
    case RELAY_HS_ERROR:
      // response_seen separates a response that was opened but failed from a message that could
      // not be opened at all. A garbled datagram before any response is thus ignored.
      P2P_LOGE("relay session handle handshake msg fail: %d\n", r);
      // A relay that refuses the session (400, 1000, 1001) fails the handshake at once.
      if (s->rs.response_seen && s->response_status == 0 && s->state == RELAY_SOCK_REQUEST)
        s->response_status = -1;
      else
        return;
      break;
    default:
      return;  // a proof mismatch: keep waiting until the state times out
  }
  // Acts on the new status at once instead of at the next tick.
  relay_sock_run(s);
}

// Sends the bytes as they are; framing is up to the caller.
int relay_sock_write(relay_sock* s, const uint8_t* data, int len) {
  return is_tcp(s) ? relay_tcp_write(s, data, len) : relay_udp_write(s, data, len);
}

int relay_sock_read_ctl(relay_sock* s, int on) {
  const char* verb = on ? "resume" : "stop";
  if (!s || (!s->tcp && !s->udp)) {
    P2P_LOGE("%s %s read with invalid params\n", verb, s ? relay_sock_kind_name(s) : "relay");
    return -1;
  }
  const int r = is_tcp(s) ? relay_tcp_read(s, on) : relay_udp_read(s, on);
  if (r) {
    P2P_LOGE("%s %s read failed: %d\n", on ? "start" : "stop", relay_sock_kind_name(s), r);
    return -1;
  }
  P2P_LOGI("%s %s [%d] read success\n", verb, relay_sock_kind_name(s), s->fd);
  return 0;
}

int relay_sock_send_data(relay_sock* s, const uint8_t* data, int len) {
  if (!s || !data || len <= 0 || (!s->tcp && !s->udp)) return P2P_EINVAL;
  // A datagram keeps its own boundaries and goes out unframed. TCP is a byte stream, so there each
  // datagram is wrapped in a TLV, which also limits it to RELAY_DATA_MAX bytes.
  if (!is_tcp(s)) return relay_udp_write(s, data, len);
  uint8_t buf[RELAY_DATA_BUF] = {};
  int off = 0;
  if (relay_session_encode_data(&s->rs, data, len, buf, sizeof buf, &off) != 0) {
    P2P_LOGE("encode tcp in kcp fail\n");
    return -1;
  }
  return relay_tcp_write(s, buf, off);
}
