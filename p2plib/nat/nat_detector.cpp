/*
 * Classifies the NAT in front of a local address with STUN tests against two servers, driven by a
 * timer on the caller's loop. run_states walks CHECK_DNS, CHECK_MAPPING and CHECK_FILTERING; each
 * handler starts its work on entry, then polls for results or a timeout. Resolver and STUN
 * callbacks store a result and call rearm, so the next step runs from the timer. Success and
 * failure both end in CHECK_FAILED, which reports one type through on_nat_detected. The detector
 * then stays idle until it is destroyed.
 */
#include "p2plib/nat/nat_detector.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/base/udp.h"
#include "p2plib/stun/stun_session.h"

namespace {

// CHECK_FAILED is the final state for success too; the failure flag tells the two apart.
// STATE_INVALID lies outside the range run_states accepts, so it halts the machine.
enum {
  CHECK_DNS = 0,
  CHECK_MAPPING = 1,
  CHECK_FILTERING = 2,
  CHECK_FAILED = 3,
  STATE_INVALID = 1000
};
enum { RESULT_DONE = 0, RESULT_FAILED = 1, RESULT_PENDING = 2 };
constexpr const char* kStateNames[] = {"CHECK_DNS", "CHECK_MAPPING", "CHECK_FILTERING",
                                       "CHECK_FAILED"};

struct Transition {
  int state, result, next;
};
// RESULT_PENDING maps each state to itself, which ends the run_states loop until the next tick. A
// pair with no row, such as CHECK_FAILED with RESULT_DONE, leads to STATE_INVALID.
constexpr Transition kTransitions[] = {
    {CHECK_DNS, RESULT_DONE, CHECK_MAPPING},
    {CHECK_DNS, RESULT_FAILED, CHECK_FAILED},
    {CHECK_DNS, RESULT_PENDING, CHECK_DNS},
    {CHECK_MAPPING, RESULT_DONE, CHECK_FILTERING},
    {CHECK_MAPPING, RESULT_FAILED, CHECK_FAILED},
    {CHECK_MAPPING, RESULT_PENDING, CHECK_MAPPING},
    {CHECK_FILTERING, RESULT_DONE, CHECK_FAILED},
    {CHECK_FILTERING, RESULT_FAILED, CHECK_FAILED},
    {CHECK_FILTERING, RESULT_PENDING, CHECK_FILTERING},
    {CHECK_FAILED, RESULT_PENDING, CHECK_FAILED},
};

constexpr uint64_t kTickMs = 200;
constexpr uint32_t kDnsTimeout = 5000;
constexpr uint32_t kTestTimeout = 10000;
constexpr size_t kRxSize = 2000;

struct Resolve {
  vexo_p2p_nat_detector* owner = nullptr;
  vexo_p2p_sockaddr addr{};
  uv_getaddrinfo_t* req = nullptr;
  int status = 0;  // 0 pending, 1 resolved, -1 failed
};

// One STUN transaction and its outcome. The session gets its address as the token, so it must not
// move while req is set.
struct Test {
  vexo_p2p_sockaddr dst{};
  int number = 0;
  int result = 0;  // 0 pending, 1 answered, -1 failed
  vexo_p2p_sockaddr mapped{};
  vexo_p2p_stun_req* req = nullptr;
};

}  // namespace

struct vexo_p2p_nat_detector {
  vexo_p2p_nat_detector_cfg cfg{};
  Resolve server[2];
  Test mapping[3];
  Test filtering[2];  // tests 2 and 3
  uv_udp_t* udp = nullptr;
  vexo_p2p_stun_session* sess = nullptr;
  int mapping_type = 0, filtering_type = 0, nat_type = 0;
  // Set when nat_type already holds an error, so handle_failed does not compute one.
  bool failure = false;
  p2p_timer* timer = nullptr;
  int state = CHECK_DNS;
  // Whether the current handler has done its one-time start; cleared on each state change.
  bool entered = false;
  uint64_t state_start = 0;
  uint32_t state_timeout = 0;
  void* user = nullptr;
  bool reported = false;
  uint8_t rx[kRxSize];
};

namespace {

void rearm(vexo_p2p_nat_detector* d);

// Drops what one test phase opened. Requests are cancelled while the session still exists, then
// the session and socket go. Pointers are nulled, so the next phase can start over and destroy can
// call this again.
void free_phase(vexo_p2p_nat_detector* d) {
  for (Test* set : {d->mapping, d->filtering}) {
    const int n = set == d->mapping ? 3 : 2;
    for (int i = 0; i < n; i++) {
      if (!set[i].req) continue;
      vexo_p2p_stun_session_cancel(d->sess, set[i].req);
      vexo_p2p_stun_req_clear(set[i].req);
      delete set[i].req;
      set[i].req = nullptr;
    }
  }
  vexo_p2p_stun_session_destroy(d->sess);
  d->sess = nullptr;
  p2p_udp_close(d->udp);
  d->udp = nullptr;
}

void on_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* d = static_cast<vexo_p2p_nat_detector*>(h->data);
  *buf = d ? uv_buf_init(reinterpret_cast<char*>(d->rx), kRxSize) : uv_buf_init(nullptr, 0);
}

void on_data_recvfrom(uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr* addr, unsigned) {
  auto* d = static_cast<vexo_p2p_nat_detector*>(h->data);
  if (!d || nread <= 0 || !addr) return;
  P2P_LOGD("nat detector on_data_recvfrom nread:%ld, addr:%p\n", static_cast<long>(nread),
           static_cast<const void*>(addr));
  const size_t len = static_cast<size_t>(nread);
  if (vexo_p2p_stun_msg_check({d->rx, len}, VEXO_P2P_STUN_OPT_DATAGRAM) != 0) return;
  const uint16_t type = static_cast<uint16_t>((d->rx[0] << 8) | d->rx[1]);
  // Lets through Binding success and error responses only; requests and other methods are ignored.
  if (type != 0x0101 && type != 0x0111) return;
  vexo_p2p_sockaddr src;
  vexo_p2p_sockaddr_from_os(&src, addr);
  vexo_p2p_stun_session_on_rx_pkt(d->sess, nullptr, d->rx, len, nullptr, &src);
}

int sess_send(vexo_p2p_stun_session* sess, void*, const uint8_t* pkt, size_t len,
              const vexo_p2p_sockaddr* dst) {
  auto* d = static_cast<vexo_p2p_nat_detector*>(vexo_p2p_stun_session_get_user_data(sess));
  vexo_p2p_sockaddr to = *dst;
  // An IPv4 target on an IPv6 socket gets an address synthesized with the help of server 1's
  // resolved address. Any other mismatch drops the packet but still returns 0, so the test runs
  // into its timeout instead of failing at once.
  if (dst->family != d->cfg.bind_addr.family) {
    if (!(dst->family == VEXO_P2P_AF_INET && d->cfg.bind_addr.family == VEXO_P2P_AF_INET6) ||
        vexo_p2p_sockaddr_nat64_synth(&to, dst, &d->server[0].addr) != 0)
      return 0;
  }
  p2p_udp_send(d->udp, pkt, len, &to);
  return 0;
}

void sess_on_complete(vexo_p2p_stun_session* sess, void* token, vexo_p2p_stun_req*, int status,
                      const vexo_p2p_stun_msg* resp, const vexo_p2p_sockaddr*) {
  auto* d = static_cast<vexo_p2p_nat_detector*>(vexo_p2p_stun_session_get_user_data(sess));
  auto* t = static_cast<Test*>(token);
  // A reply without a mapped address counts as failed, just like a nonzero status.
  const auto* m = reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(
      status == 0 ? vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_MAPPED_ADDR, 0) : nullptr);
  if (m) {
    t->result = 1;
    vexo_p2p_sockaddr_copy(&t->mapped, &m->sockaddr);
  } else {
    t->result = -1;
  }
  vexo_p2p_stun_req_clear(t->req);
  delete t->req;
  // The null pointer keeps free_phase from cancelling and deleting the request a second time.
  t->req = nullptr;
  rearm(d);
}

int sess_get_cred(void* user, int, int, const char*, vexo_p2p_stun_cred* cred) {
  auto* d = static_cast<vexo_p2p_nat_detector*>(user);
  vexo_p2p_stun_short_term_cred(cred, d->cfg.username, d->cfg.password, sizeof d->cfg.password);
  return 0;
}

int setup_phase(vexo_p2p_nat_detector* d) {
  if (p2p_udp_open(d->cfg.loop, &d->cfg.bind_addr, d, on_alloc, on_data_recvfrom, &d->udp) != 0) {
    P2P_LOGE("create udp socket failed\n");
    return -1;
  }
  vexo_p2p_stun_config sc;
  vexo_p2p_stun_config_init(&sc);
  sc.loop = d->cfg.loop;
  sc.magic = misc_random_u32();  // RFC 3489 messages: the magic field is part of the id
  // Keeps the random value from equalling the standard magic cookie, which would mark the message
  // as the newer format.
  if (sc.magic == VEXO_P2P_STUN_MAGIC) sc.magic ^= 1;
  sc.use_fingerprint = 0;
  sc.on_send_msg = sess_send;
  sc.on_request_complete = sess_on_complete;
  if (vexo_p2p_stun_session_create(&sc, &d->sess) != 0) {
    P2P_LOGE("create stun session failed\n");
    return -2;
  }
  vexo_p2p_stun_session_set_user_data(d->sess, d);
  vexo_p2p_stun_cred_cb cb{d, sess_get_cred, nullptr};
  vexo_p2p_stun_session_set_cb(d->sess, &cb);
  return 0;
}

int send_test(vexo_p2p_nat_detector* d, Test& t, int number, const vexo_p2p_sockaddr& dst,
              uint32_t change) {
  t = Test{};
  t.number = number;
  t.dst = dst;
  t.req = new (std::nothrow) vexo_p2p_stun_req;
  if (!t.req) return -1;
  vexo_p2p_stun_req_init(t.req, VEXO_P2P_STUN_BINDING_METHOD, &dst, nullptr);
  vexo_p2p_stun_msg_add_uint_attr(&t.req->msg, VEXO_P2P_STUN_ATTR_CHANGE_REQUEST, change);
  if (vexo_p2p_stun_session_send_request(d->sess, &t, t.req) != 0) {
    vexo_p2p_stun_req_clear(t.req);
    delete t.req;
    t.req = nullptr;
    return -1;
  }
  return 0;
}

// Turns unanswered tests into -1 and leaves answers alone. For mapping that is a failure, for
// filtering an ordinary result.
void time_out_pending(Test* set, int n, bool log) {
  for (int i = 0; i < n; i++) {
    if (set[i].result != 0) continue;
    set[i].result = -1;
    if (log) P2P_LOGE("mapping test %d timeout\n", set[i].number);
  }
}

void on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* r = static_cast<Resolve*>(req->data);
  free(req);
  // A null r means the detector is gone.
  if (!r || status == UV_ECANCELED) {
    uv_freeaddrinfo(res);
    return;
  }
  r->req = nullptr;
  P2P_LOGD("nat detector on dns resolved: status = %d\n", status);
  r->status = -1;
  // The first address that converts wins; if none does, status stays -1.
  for (addrinfo* ai = res; status == 0 && ai; ai = ai->ai_next) {
    vexo_p2p_sockaddr a;
    if (vexo_p2p_sockaddr_from_os(&a, ai->ai_addr) != 0) continue;
    r->addr = a;
    r->status = 1;
    P2P_LOGD("nat detector on dns resolved: server: %s\n", vexo_p2p_sockaddr_ntoa(&a));
    break;
  }
  uv_freeaddrinfo(res);
  rearm(r->owner);
}

int start_lookup(vexo_p2p_nat_detector* d, int i, const char* host, uint16_t port) {
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  // Looks up addresses of the socket's own family, so the tests can be sent from it.
  const int family = d->cfg.bind_addr.family == VEXO_P2P_AF_INET6 ? AF_INET6 : AF_INET;
  d->server[i].req =
      misc_lookup_start(d->cfg.loop, host, service, family, SOCK_DGRAM, on_resolved, &d->server[i]);
  return d->server[i].req ? 0 : -1;
}

int handle_dns(vexo_p2p_nat_detector* d) {
  if (!d->entered) {
    d->entered = true;
    d->state_timeout = kDnsTimeout;
    if (start_lookup(d, 0, d->cfg.server1, d->cfg.port1) != 0 ||
        start_lookup(d, 1, d->cfg.server2, d->cfg.port2) != 0) {
      P2P_LOGE("nat detector uv_getaddrinfo failed\n");
      d->nat_type = VEXO_P2P_NAT_BAD_TYPES;
      d->failure = true;
      return RESULT_FAILED;
    }
  }
  // Success is tested before the timeout, so two answers in hand count even on a late tick.
  if (d->server[0].status == 1 && d->server[1].status == 1) return RESULT_DONE;
  if (d->server[0].status < 0 || d->server[1].status < 0 ||
      misc_time_expired(d->state_start, d->state_timeout)) {
    d->nat_type = VEXO_P2P_NAT_DNS_FAILED;
    d->failure = true;
    return RESULT_FAILED;
  }
  return RESULT_PENDING;
}

int handle_mapping(vexo_p2p_nat_detector* d) {
  if (!d->entered) {
    d->entered = true;
    d->state_timeout = kTestTimeout;
    // All three tests leave through this one socket, so their mapped addresses can be compared.
    if (setup_phase(d) != 0) {
      d->nat_type = VEXO_P2P_NAT_MAPPING_FAILED;
      d->failure = true;
      return RESULT_FAILED;
    }
    vexo_p2p_sockaddr alt = d->server[0].addr;
    // The third target is server 1 with the next port up, such as 3479 for 3478, to see whether
    // the port alone changes the mapping.
    vexo_p2p_sockaddr_set_port(&alt, static_cast<uint16_t>(vexo_p2p_sockaddr_get_port(&alt) + 1));
    if (send_test(d, d->mapping[0], 1, d->server[0].addr, 0) ||
        send_test(d, d->mapping[1], 2, d->server[1].addr, 0) ||
        send_test(d, d->mapping[2], 3, alt, 0)) {
      P2P_LOGE("create mapping test failed\n");
      d->nat_type = VEXO_P2P_NAT_MAPPING_FAILED;
      d->failure = true;
      free_phase(d);
      return RESULT_FAILED;
    }
  }
  if (misc_time_expired(d->state_start, d->state_timeout)) time_out_pending(d->mapping, 3, true);
  const Test* t = d->mapping;
  if (t[0].result < 0 || t[1].result < 0 || t[2].result < 0) {
    d->nat_type = VEXO_P2P_NAT_MAPPING_FAILED;
    d->failure = true;
    P2P_LOGE("mapping test result: %d %d %d\n", t[0].result, t[1].result, t[2].result);
    free_phase(d);
    return RESULT_FAILED;
  }
  if (t[0].result == 1 && t[1].result == 1 && t[2].result == 1) {
    vexo_p2p_nat_mapping_results r{{t[0].mapped, t[1].mapped, t[2].mapped}};
    d->mapping_type = vexo_p2p_nat_mapping_type(&r);
    free_phase(d);
    return RESULT_DONE;
  }
  return RESULT_PENDING;
}

int handle_filtering(vexo_p2p_nat_detector* d) {
  if (!d->entered) {
    d->entered = true;
    d->state_timeout = kTestTimeout;
    const int r = setup_phase(d);
    // failure stays unset here, so handle_failed computes the type from filtering_type 0 and gets
    // VEXO_P2P_NAT_BAD_TYPES.
    if (r != 0) return RESULT_FAILED;
    // Both go to server 1; 6 asks for an answer from another address and port, 2 from another port
    // only.
    if (send_test(d, d->filtering[0], 2, d->server[0].addr, 6) ||
        send_test(d, d->filtering[1], 3, d->server[0].addr, 2)) {
      P2P_LOGE("create filtering test failed\n");
      free_phase(d);
      return RESULT_FAILED;
    }
  }
  if (misc_time_expired(d->state_start, d->state_timeout)) time_out_pending(d->filtering, 2, false);
  const int f = vexo_p2p_nat_filtering_type(d->filtering[0].result, d->filtering[1].result);
  if (!f) return RESULT_PENDING;
  d->filtering_type = f;
  free_phase(d);
  return RESULT_DONE;
}

int handle_failed(vexo_p2p_nat_detector* d) {
  // The timer keeps ticking in this state; this flag keeps the callback to a single call.
  if (d->reported) return RESULT_PENDING;
  d->reported = true;
  if (!d->failure) {
    d->nat_type = vexo_p2p_nat_type(d->mapping_type, d->filtering_type);
    if (d->nat_type < 0)
      P2P_LOGE("nat detector: mapping type = %d, filtering type = %d\n", d->mapping_type,
               d->filtering_type);
  }
  // run_states reads d->state after this returns, so the detector has to outlive the callback.
  if (d->cfg.on_nat_detected) d->cfg.on_nat_detected(d, d->cfg.bind_addr.family, d->nat_type);
  return RESULT_PENDING;
}

// Runs handlers back to back while the state changes and returns once one is pending, so a
// finished phase starts the next without waiting for a tick.
void run_states(vexo_p2p_nat_detector* d) {
  for (;;) {
    if (d->state < 0 || d->state > CHECK_FAILED) return;
    int result;
    switch (d->state) {
      case CHECK_DNS:
        result = handle_dns(d);
        break;
      case CHECK_MAPPING:
        result = handle_mapping(d);
        break;
      case CHECK_FILTERING:
        result = handle_filtering(d);
        break;
      default:
        result = handle_failed(d);
        break;
    }
    int next = STATE_INVALID;
    for (const auto& t : kTransitions)
      if (t.state == d->state && t.result == result) next = t.next;
    if (next == STATE_INVALID) {
      d->state = STATE_INVALID;
      return;
    }
    if (next != d->state) {
      P2P_LOGD("nat detector state change: %s -> %s\n", kStateNames[d->state], kStateNames[next]);
      d->state = next;
      d->entered = false;
      d->state_start = misc_get_time_ms();
      continue;
    }
    if (result == RESULT_PENDING) return;
  }
}

void on_timer(p2p_timer* t) {
  run_states(static_cast<vexo_p2p_nat_detector*>(t->data));
}

// Runs the state machine soon, but from the timer: the handlers may destroy the session, which
// must not happen inside its own callback.
void rearm(vexo_p2p_nat_detector* d) {
  p2p_timer_start(d->timer, on_timer, 0, kTickMs);
}

}  // namespace

// Compares the addresses seen by server 1, server 2 and server 1's next port. 1: the mapping is
// the same for both servers; 2: it changes with the server but not with its port; 3: it changes
// with the port too. Mapped ports 5000, 5001, 5000 on one host give 2.
int vexo_p2p_nat_mapping_type(const vexo_p2p_nat_mapping_results* r) {
  if (vexo_p2p_sockaddr_equal(&r->mapped[0], &r->mapped[1])) return 1;
  if (vexo_p2p_sockaddr_equal(&r->mapped[0], &r->mapped[2])) return 2;
  return 3;
}

// 0 means undecided: with test2 still 0 and test3 = 1 the result waits, because an answer to test2
// would make it 1 instead of 2.
int vexo_p2p_nat_filtering_type(int test2, int test3) {
  // An answer to the change-address-and-port test means any endpoint may reach us.
  if (test2 == 1) return 1;
  if (test2 == -1 && test3 == 1) return 2;
  if (test2 == -1 && test3 == -1) return 3;
  return 0;
}

// Numbers the nine pairs 1 to 9: mapping 2 with filtering 3 gives 3 * 1 + 3 = 6.
int vexo_p2p_nat_type(int mapping, int filtering) {
  if (mapping < 1 || mapping > 3 || filtering < 1 || filtering > 3) return VEXO_P2P_NAT_BAD_TYPES;
  return 3 * (mapping - 1) + filtering;
}

int vexo_p2p_nat_detector_create(const vexo_p2p_nat_detector_cfg* cfg,
                                 vexo_p2p_nat_detector** out) {
  if (!cfg || !out) return P2P_ENOMEM;
  P2P_LOGD("create nat detector, server1:%s:%d, server2:%s:%d\n", cfg->server1, cfg->port1,
           cfg->server2, cfg->port2);
  auto* d = new (std::nothrow) vexo_p2p_nat_detector;
  if (!d) return P2P_ENOMEM;
  d->cfg = *cfg;
  d->server[0].owner = d->server[1].owner = d;
  d->cfg.server1[sizeof d->cfg.server1 - 1] = 0;
  d->cfg.server2[sizeof d->cfg.server2 - 1] = 0;
  d->timer = p2p_timer_new(cfg->loop, d);
  if (!d->timer) {
    delete d;
    return P2P_ENOMEM;
  }
  // The first state is not entered through the change branch of run_states, so its start time is
  // set here.
  d->state_start = misc_get_time_ms();
  p2p_timer_start(d->timer, on_timer, 0, kTickMs);
  *out = d;
  return 0;
}

void vexo_p2p_nat_detector_destroy(vexo_p2p_nat_detector* d) {
  if (!d) return;
  P2P_LOGI("nat detector destroy\n");
  for (auto& s : d->server) {
    if (!s.req) continue;
    // The callback may still run after the delete below; without data it only frees the request
    // and the address list.
    s.req->data = nullptr;
    uv_cancel(reinterpret_cast<uv_req_t*>(s.req));
  }
  p2p_timer_free(d->timer);
  free_phase(d);
  delete d;
}

int vexo_p2p_nat_detector_set_user_data(vexo_p2p_nat_detector* d, void* user) {
  if (!d) return P2P_ENOMEM;
  d->user = user;
  return 0;
}

void* vexo_p2p_nat_detector_get_user_data(vexo_p2p_nat_detector* d) {
  return d ? d->user : nullptr;
}
