// ICE session: options, the 50 ms state machine, gathering, remote candidates, sending data.
#include "p2plib/ice/ice_session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/ice/ice_internal.h"
#include "p2plib/nat/nat_detector.h"
#include "p2plib/stun/stun_sock.h"
#include "p2plib/turn/turn_sock.h"

namespace {

enum { RESULT_DONE = 0, RESULT_FAILED = 1, RESULT_PENDING = 2 };
constexpr const char* kStateNames[] = {"CANDIDATE", "CHECK", "CONNECTED", "FAILED"};
struct Transition {
  int state, result, next;
};
// A result that leads back to the same state ends the pass. A state and result pair missing here,
// such as connected with done, resolves to ICE_INVALID and halts the machine.
constexpr Transition kTransitions[] = {
    {ICE_CANDIDATE, RESULT_DONE, ICE_CHECK},        {ICE_CANDIDATE, RESULT_FAILED, ICE_FAILED},
    {ICE_CANDIDATE, RESULT_PENDING, ICE_CANDIDATE}, {ICE_CHECK, RESULT_DONE, ICE_CONNECTED},
    {ICE_CHECK, RESULT_FAILED, ICE_FAILED},         {ICE_CHECK, RESULT_PENDING, ICE_CHECK},
    {ICE_CONNECTED, RESULT_FAILED, ICE_FAILED},     {ICE_CONNECTED, RESULT_PENDING, ICE_CONNECTED},
    {ICE_FAILED, RESULT_PENDING, ICE_FAILED},
};

constexpr uint64_t kTickMs = 50;
constexpr uint32_t kCheckTimeout = 30000;
constexpr uint64_t kKeepaliveMs = 5000;
constexpr int kMaxHostAddrs = 4;

std::atomic<uint32_t> g_ice_ids{0};

// Null addresses leave the zeroed fields as they are, which is how a failed candidate is made.
// Returns null when allocation fails; otherwise the candidate is later freed through the session's
// lists.
vexo_p2p_ice_cand* new_cand(int type, int status, vexo_p2p_ice_server* srv,
                            const vexo_p2p_sockaddr* addr, const vexo_p2p_sockaddr* base) {
  auto* c = new (std::nothrow) vexo_p2p_ice_cand{};
  if (!c) return nullptr;
  c->type = type;
  c->status = status;
  c->server = srv;
  c->local_pref = 65535;
  c->priority = vexo_p2p_ice_cand_priority(type);
  if (addr) c->addr = *addr;
  if (base) c->base = *base;
  return c;
}

// Reports the end of local gathering once, as an empty candidate line. A server counts as finished
// when it has a candidate, even a failed one, or has been released; with no servers the report
// comes at the first call.
void check_gathered(vexo_p2p_ice* ice) {
  if (ice->gather_reported) return;
  for (auto* s : ice->servers)
    if (!s->cand && !s->released) return;
  // Both flags are set before the callback so that a nested call cannot report a second time.
  ice->gathered = true;
  ice->gather_reported = true;
  if (ice->opt.on_candidate) ice->opt.on_candidate(ice, 0, "");
}

// Records the server's outcome, which is what check_gathered waits for, then rearms the timer so
// the state machine notices it without waiting for the next tick.
void set_server_cand(vexo_p2p_ice* ice, vexo_p2p_ice_server* srv, vexo_p2p_ice_cand* c) {
  if (!c) return;
  srv->cand = c;
  ice_add_local_cand(ice, c, true);
  ice_rearm(ice);
}

void on_stun_status(vexo_p2p_stun_sock* sock, int status) {
  auto* srv = static_cast<vexo_p2p_ice_server*>(vexo_p2p_stun_sock_get_user_data(sock));
  vexo_p2p_ice* ice = srv->ice;
  P2P_LOGD("ice %d on stun sock status: %d\n", ice->id, status);
  if (srv->cand) return;  // a later change of the mapped address adds nothing
  vexo_p2p_sockaddr mapped, local;
  vexo_p2p_stun_sock_get_info(sock, &mapped, &local);
  // A failure still produces a candidate, marked failed, so that an unreachable server does not
  // hold up the end of gathering.
  set_server_cand(
      ice, srv,
      new_cand(VEXO_P2P_CAND_SRFLX, status == 0 ? CAND_USABLE : CAND_FAILED, srv, &mapped, &local));
}

void on_turn_status(vexo_p2p_turn_sock* sock, int status) {
  auto* srv = static_cast<vexo_p2p_ice_server*>(vexo_p2p_turn_sock_get_user_data(sock));
  vexo_p2p_ice* ice = srv->ice;
  P2P_LOGD("ice %d on turn sock status: %d\n", ice->id, status);
  if (srv->cand) {
    // The candidate stays in the list, because checks may hold pointers to it; just its status
    // changes.
    if (status != 0) srv->cand->status = CAND_FAILED;  // the allocation was lost
    return;
  }
  vexo_p2p_sockaddr relay{};
  // The address stays zeroed on failure. A relay candidate serves as its own base, unlike the
  // srflx one, whose base is the local socket address.
  if (status == 0) vexo_p2p_turn_sock_get_relay_addr(sock, &relay);
  set_server_cand(
      ice, srv,
      new_cand(VEXO_P2P_CAND_RELAY, status == 0 ? CAND_USABLE : CAND_FAILED, srv, &relay, &relay));
}

void on_stun_data(vexo_p2p_stun_sock* sock, const uint8_t* pkt, size_t len,
                  const vexo_p2p_sockaddr* src) {
  auto* srv = static_cast<vexo_p2p_ice_server*>(vexo_p2p_stun_sock_get_user_data(sock));
  ice_on_socket_data(srv->ice, srv, pkt, len, src);
}

void on_turn_data(vexo_p2p_turn_sock* sock, const uint8_t* pkt, size_t len,
                  const vexo_p2p_sockaddr* peer) {
  auto* srv = static_cast<vexo_p2p_ice_server*>(vexo_p2p_turn_sock_get_user_data(sock));
  ice_on_socket_data(srv->ice, srv, pkt, len, peer);
}

// Starts one detector per address family. Both use the same two servers, so nothing runs with
// fewer than two configured.
void start_nat_detection(vexo_p2p_ice* ice) {
  if (ice->nat_servers.size() < 2) return;
  for (int i = 0; i < 2; i++) {
    if (i == 1 && !ice->has_ipv6) {
      // With no IPv6 on this machine the application still gets an answer for that family, the
      // code -4, instead of waiting for a detector that is not created.
      if (ice->opt.on_nat_type) ice->opt.on_nat_type(ice, VEXO_P2P_AF_INET6, -4);
      break;
    }
    vexo_p2p_nat_detector_cfg cfg{};
    cfg.loop = ice->opt.loop;
    snprintf(cfg.server1, sizeof cfg.server1, "%s", ice->nat_servers[0].first.c_str());
    snprintf(cfg.server2, sizeof cfg.server2, "%s", ice->nat_servers[1].first.c_str());
    cfg.port1 = ice->nat_servers[0].second;
    cfg.port2 = ice->nat_servers[1].second;
    vexo_p2p_sockaddr_parse(&cfg.bind_addr, i == 0 ? "0.0.0.0" : "::", 0);
    cfg.on_nat_detected = on_nat_detected;
    if (vexo_p2p_nat_detector_create(&cfg, &ice->nat[i]) == 0)
      vexo_p2p_nat_detector_set_user_data(ice->nat[i], ice);
  }
}

void gather(vexo_p2p_ice* ice) {
  start_nat_detection(ice);
  // Sockets may call back into the session while it gathers: work on a copy of the list.
  const std::vector<vexo_p2p_ice_server*> servers = ice->servers;
  for (auto* srv : servers) {
    vexo_p2p_sockaddr bind;
    // An IPv4 literal binds to the IPv4 wildcard. Host names and IPv6 literals bind to "::", since
    // a name may resolve to either family.
    vexo_p2p_sockaddr_parse(
        &bind,
        misc_is_ip_literal(srv->host.c_str(), srv->host.size()) && !strchr(srv->host.c_str(), ':')
            ? "0.0.0.0"
            : "::",
        0);
    if (srv->kind == VEXO_P2P_ICE_SERVER_STUN) {
      vexo_p2p_stun_sock_config cfg;
      vexo_p2p_stun_sock_config_init(&cfg);
      cfg.loop = ice->opt.loop;
      snprintf(cfg.server_host, sizeof cfg.server_host, "%s", srv->host.c_str());
      cfg.server_port = srv->port;
      cfg.bind_addr = bind;
      cfg.on_rx_data = on_stun_data;
      cfg.on_status = on_stun_status;
      if (vexo_p2p_stun_sock_create(&cfg, &srv->stun) != 0) {
        // The failed candidate marks this server as finished; without it check_gathered would keep
        // waiting for a socket that does not exist.
        set_server_cand(ice, srv,
                        new_cand(VEXO_P2P_CAND_SRFLX, CAND_FAILED, srv, nullptr, nullptr));
        continue;
      }
      // The status and data callbacks fetch the server from here and use it without a null test,
      // so this must be set before the socket reports anything.
      vexo_p2p_stun_sock_set_user_data(srv->stun, srv);
      vexo_p2p_sockaddr addrs[kMaxHostAddrs];
      // Passes the capacity in and takes the count out. A failed query is treated as no host
      // addresses, and the srflx result is still awaited.
      int n = kMaxHostAddrs;
      if (vexo_p2p_stun_sock_get_bound_addr(srv->stun, addrs, &n) != 0) n = 0;
      for (int i = 0; i < n; i++) {
        vexo_p2p_ice_cand* c = new_cand(VEXO_P2P_CAND_HOST, CAND_USABLE, srv, &addrs[i], &addrs[i]);
        // Host candidates are not stored in srv->cand, so the server stays pending until its srflx
        // result arrives.
        if (c) ice_add_local_cand(ice, c, true);
      }
    } else {
      vexo_p2p_turn_config cfg;
      vexo_p2p_turn_config_init(&cfg);
      cfg.loop = ice->opt.loop;
      snprintf(cfg.server_host, sizeof cfg.server_host, "%s", srv->host.c_str());
      cfg.server_port = srv->port;
      snprintf(cfg.username, sizeof cfg.username, "%s", srv->username.c_str());
      snprintf(cfg.password, sizeof cfg.password, "%s", srv->credential.c_str());
      cfg.bind_addr = bind;
      cfg.on_rx_data = on_turn_data;
      cfg.on_status = on_turn_status;
      if (vexo_p2p_turn_sock_create(&cfg, &srv->turn) != 0) {
        set_server_cand(ice, srv,
                        new_cand(VEXO_P2P_CAND_RELAY, CAND_FAILED, srv, nullptr, nullptr));
        continue;
      }
      vexo_p2p_turn_sock_set_user_data(srv->turn, srv);
    }
  }
  // Covers the case where there are no servers or each one failed at creation, when no later
  // socket status would trigger the report.
  check_gathered(ice);
}

// Starts gathering and reports done without waiting for results, so checks begin while candidates
// are still arriving. The later states keep calling check_gathered for that reason.
int handle_candidate(vexo_p2p_ice* ice) {
  if (!ice->entered) {
    ice->entered = true;
    if (!ice->servers_ok) return RESULT_FAILED;
    gather(ice);
  }
  return RESULT_DONE;
}

int handle_check(vexo_p2p_ice* ice) {
  if (!ice->entered) {
    ice->entered = true;
    ice->state_timeout = kCheckTimeout;
    if (!ice->sess && ice_create_check_session(ice) != 0) return RESULT_FAILED;
    // Requests queued before the check session existed are replayed now. The list is copied and
    // cleared first, so anything appended during the replay is kept and does not disturb the loop.
    const auto backlog = ice->backlog;
    ice->backlog.clear();
    for (const auto& in : backlog) ice_process_incoming(ice, in);
  }
  check_gathered(ice);
  // Until the remote ufrag and password are known, checks stay waiting. Setting the credentials
  // rearms the timer, which brings control back here.
  if (!ice->remote.ufrag.empty() && !ice->remote.pwd.empty()) {
    // Iterates over a copy because performing a check may alter the list. Every waiting check is
    // started in the same pass, in the list's priority order.
    const auto checks = ice->checks;
    for (auto* c : checks) {
      if (c->status == CHECK_WAITING) ice_perform_check(ice, c);
      const int path = ice_path_type(ice, c);
      if (c->status == CHECK_SUCCEEDED && path == VEXO_P2P_ICE_PATH_DIRECT &&
          !ice->info.first_direct_time)
        ice->info.first_direct_time = misc_get_time_ms();
      if (c->status == CHECK_SUCCEEDED && path == VEXO_P2P_ICE_PATH_RELAYED &&
          !ice->info.first_relay_time)
        ice->info.first_relay_time = misc_get_time_ms();
    }
  }
  // The controlling side picks the pair, once. A direct pair is taken as soon as one is valid; a
  // relayed one has to wait, giving direct checks time to succeed.
  if (ice->opt.role == VEXO_P2P_ICE_ROLE_CONTROLLING && !ice->nomination_started &&
      !ice->valid.empty()) {
    // Starts at the first valid pair and is kept at 1 or more, since 0 means not started.
    if (!ice->nomination_wait_start)
      ice->nomination_wait_start = std::max<uint64_t>(misc_get_time_ms(), 1);
    vexo_p2p_ice_check* best = nullptr;
    for (auto* v : ice->valid)
      if (ice_path_type(ice, v) == VEXO_P2P_ICE_PATH_DIRECT &&
          (!best || v->priority > best->priority))
        best = v;
    if (!best) {
      const bool busy =
          std::any_of(ice->checks.begin(), ice->checks.end(), [](const vexo_p2p_ice_check* c) {
            return c->status == CHECK_WAITING || c->status == CHECK_IN_PROGRESS;
          });
      // With nomination_wait at 2000, a relayed pair that turns valid at time 1000 is held until
      // about 3000. It goes sooner if both candidate lists are complete and no check is waiting or
      // in progress.
      const bool waiting =
          !misc_time_expired(ice->nomination_wait_start, ice->opt.nomination_wait) &&
          (!ice->gathered || !ice->all_remote || busy);
      if (!waiting) best = ice->valid.front();
    }
    if (best && best->status == CHECK_SUCCEEDED) {
      // The pair has already succeeded once. Flagging it and putting it back to waiting makes the
      // next call repeat the check, this time as a nomination.
      best->nominated = true;
      best->status = CHECK_WAITING;
      P2P_LOGD("ice %u check %u: try nominate\n", ice->id, best->id);
      ice_perform_check(ice, best);
      ice->nomination_started = true;
    }
  }
  // The outcome is read from ice->nominated and not from the pair chosen above, so the controlled
  // side, which skips that block, finishes here too.
  if (ice->nominated && ice->nominated->status == CHECK_SUCCEEDED) return RESULT_DONE;
  if (ice->nominated && ice->nominated->status == CHECK_FAILED_) return RESULT_FAILED;
  // True for an empty list as well, so two complete candidate lists that form no pair fail at
  // once. If the peer does not signal the end of its candidates, failure waits for the 30 s
  // timeout.
  const bool all_failed =
      std::all_of(ice->checks.begin(), ice->checks.end(),
                  [](const vexo_p2p_ice_check* c) { return c->status == CHECK_FAILED_; });
  if (!ice->nominated && ice->gathered && ice->all_remote && all_failed) return RESULT_FAILED;
  if (misc_time_expired(ice->state_start, ice->state_timeout)) return RESULT_FAILED;
  return RESULT_PENDING;
}

// Publishes the chosen path on entry, then keeps it alive by repeating the nominated check. The
// state is entered just after handle_check saw a succeeded nominated pair, so the entry code can
// use it without a null test.
int handle_connected(vexo_p2p_ice* ice) {
  if (!ice->entered) {
    ice->entered = true;
    ice->info.nominated_time = misc_get_time_ms();
    ice->keepalive_start = misc_get_time_ms();
    vexo_p2p_ice_check* n = ice->nominated;
    vexo_p2p_sockaddr_print(&n->local->addr, ice->info.local_addr, sizeof ice->info.local_addr,
                            VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS);
    vexo_p2p_sockaddr_print(&n->remote->addr, ice->info.remote_addr, sizeof ice->info.remote_addr,
                            VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS);
    ice->info.path_type = ice_path_type(ice, n);
    P2P_LOGI("ice %u nominated check %d %s -> %s\n", ice->id, n->id, ice->info.local_addr,
             ice->info.remote_addr);
    // Comes after the info fields are filled, so the application can read the addresses and path
    // type from inside the callback.
    if (ice->opt.on_complete) ice->opt.on_complete(ice, 1);
    for (auto* s : ice->servers) {
      // TURN allocations the chosen pair does not use are given up here. STUN sockets stay open
      // until the session is destroyed.
      if (s->turn && s != n->local->server && !s->released) {
        vexo_p2p_turn_sock_release(s->turn);
        s->released = true;
      }
    }
  }
  check_gathered(ice);
  if (!ice->nominated) return RESULT_FAILED;
  // A failed keepalive shows up as the nominated check's status on a later tick and ends the
  // connection.
  if (ice->nominated->status == CHECK_FAILED_) {
    P2P_LOGE("ice %d keepalive failed\n", ice->id);
    return RESULT_FAILED;
  }
  if (ice->keepalive_now || misc_time_expired(ice->keepalive_start, kKeepaliveMs)) {
    ice->keepalive_now = false;
    ice->keepalive_start = misc_get_time_ms();
    // A check still in flight is left to finish. The interval was restarted above in either case,
    // so the next attempt comes 5 s later.
    if (ice->nominated->status != CHECK_IN_PROGRESS) ice_perform_check(ice, ice->nominated);
  }
  return RESULT_PENDING;
}

// Final state: it reports -1 once and then stays pending. A session that had connected earlier
// therefore gets a second on_complete call, after the one with 1.
int handle_failed(vexo_p2p_ice* ice) {
  if (!ice->entered) {
    ice->entered = true;
    if (ice->opt.on_complete) ice->opt.on_complete(ice, -1);
  }
  return RESULT_PENDING;
}

// Runs handlers until the state stops changing, so one tick can cover several states. On the first
// tick the candidate state returns done, the check state is entered in the same pass, and its
// pending result ends the loop. The guard bounds the number of steps.
void run_states(vexo_p2p_ice* ice) {
  for (int guard = 0; guard < 16; guard++) {
    if (ice->state < ICE_CANDIDATE || ice->state > ICE_FAILED) return;
    int result;
    switch (ice->state) {
      case ICE_CANDIDATE:
        result = handle_candidate(ice);
        break;
      case ICE_CHECK:
        result = handle_check(ice);
        break;
      case ICE_CONNECTED:
        result = handle_connected(ice);
        break;
      default:
        result = handle_failed(ice);
        break;
    }
    int next = ICE_INVALID;
    for (const auto& t : kTransitions)
      if (t.state == ice->state && t.result == result) next = t.next;
    // Leaves the machine stopped: the range test at the top of the loop returns on each later
    // tick.
    if (next == ICE_INVALID) {
      ice->state = ICE_INVALID;
      return;
    }
    if (next == ice->state) return;
    P2P_LOGI("ice %u state change: %s -> %s\n", ice->id, kStateNames[ice->state],
             kStateNames[next]);
    ice->state = next;
    // Clearing this makes the new state's handler do its entry work, and the fresh start time is
    // what its timeout is measured from.
    ice->entered = false;
    ice->state_start = misc_get_time_ms();
  }
}

void on_timer(p2p_timer* t) {
  run_states(static_cast<vexo_p2p_ice*>(t->data));
}

}  // namespace

// Restarts the timer with no initial delay and the usual 50 ms period. Callers use it after
// changing session data, so the reaction comes from the loop and not inside their own call.
void ice_rearm(vexo_p2p_ice* ice) {
  p2p_timer_start(ice->timer, on_timer, 0, kTickMs);
}

// Failures return P2P_ENOMEM whatever the cause, and out is written just on success. No socket is
// opened here; that happens on the first tick.
int vexo_p2p_ice_create(const vexo_p2p_ice_opt* opt, vexo_p2p_ice** out) {
  if (!opt || !out) return P2P_ENOMEM;
  auto* ice = new (std::nothrow) vexo_p2p_ice;
  if (!ice) return P2P_ENOMEM;
  ice->opt = *opt;
  // The option strings were copied as fixed arrays, so the last byte is forced to zero before they
  // are read as C strings.
  ice->opt.local_ufrag[sizeof ice->opt.local_ufrag - 1] = 0;
  ice->opt.local_pwd[sizeof ice->opt.local_pwd - 1] = 0;
  ice->opt.ice_servers[sizeof ice->opt.ice_servers - 1] = 0;
  ice->id = g_ice_ids.fetch_add(1);
  P2P_LOGD("create ice session: %d, time: %llu\n", ice->id,
           static_cast<unsigned long long>(misc_get_time_ms()));
  misc_check_ip_stack(&ice->has_ipv4, &ice->has_ipv6);
  ice->local.ufrag = ice->opt.local_ufrag;
  ice->local.pwd = ice->opt.local_pwd;
  // The high half is all ones and the low half random. In an ICE role conflict the larger value
  // wins the controlling role, so this side tends to prevail over a peer using a fully random
  // value.
  ice->tie_breaker = (uint64_t{0xFFFFFFFF} << 32) | misc_random_u32();
  vexo_p2p_ice_servers parsed;
  if (vexo_p2p_ice_parse_servers(ice->opt.ice_servers, ice->has_ipv6, &parsed) != 0) {
    P2P_LOGE("ice %u: ice servers are not a JSON array\n", ice->id);
    delete ice;
    return P2P_ENOMEM;
  }
  for (const auto& e : parsed.servers) {
    auto* s = new (std::nothrow) vexo_p2p_ice_server{
        ice, e.kind, e.host, e.port, e.username, e.credential, nullptr, nullptr, nullptr, false};
    if (s) ice->servers.push_back(s);
  }
  ice->nat_servers = parsed.nat;
  ice->timer = p2p_timer_new(ice->opt.loop, ice);
  if (!ice->timer) {
    // The session now owns server records, so it needs the full teardown; the plain delete above
    // is enough because nothing had been attached yet.
    vexo_p2p_ice_destroy(ice);
    return P2P_ENOMEM;
  }
  ice->state_start = misc_get_time_ms();
  ice_rearm(ice);
  *out = ice;
  return 0;
}

void vexo_p2p_ice_destroy(vexo_p2p_ice* ice) {
  if (!ice) return;
  // The timer goes first so that no tick runs on a session being taken apart. Checks follow, ahead
  // of the candidates and the STUN session they refer to.
  p2p_timer_free(ice->timer);
  for (auto*& d : ice->nat) {
    vexo_p2p_nat_detector_destroy(d);
    d = nullptr;
  }
  // ice_destroy_check must not alter this vector, as the loop is still walking it.
  for (auto* c : ice->checks) ice_destroy_check(ice, c);
  ice->checks.clear();
  ice->valid.clear();
  for (auto* c : ice->local.list) delete c;
  for (auto* c : ice->remote.list) delete c;
  for (auto* s : ice->servers) {
    vexo_p2p_stun_sock_destroy(s->stun);
    vexo_p2p_turn_sock_destroy(s->turn);
    delete s;
  }
  vexo_p2p_stun_session_destroy(ice->sess);
  delete ice;
}

int vexo_p2p_ice_set_remote_credentials(vexo_p2p_ice* ice, const char* ufrag, const char* pwd) {
  if (!ice || !ufrag || !pwd) return P2P_EINVAL;
  // At most 63 characters are kept. An empty string is accepted but leaves the checks held back.
  ice->remote.ufrag.assign(ufrag, strnlen(ufrag, 63));
  ice->remote.pwd.assign(pwd, strnlen(pwd, 63));
  ice_rearm(ice);
  return 0;
}

// A line without the candidate marker, such as the empty one that on_candidate delivers, means the
// peer has no more candidates. The marker has to open the line, since the parser refuses text
// before it.
int vexo_p2p_ice_add_remote_cand(vexo_p2p_ice* ice, const char* line) {
  if (!ice || !line) return P2P_EINVAL;
  if (!strstr(line, "a=candidate:")) {
    ice->all_remote = true;
    P2P_LOGI("ice %d has all remote candidate\n", ice->id);
    ice_rearm(ice);
    return 0;
  }
  P2P_LOGD("ice %d add remote cand: %s\n", ice->id, line);
  vexo_p2p_ice_remote_line r;
  if (vexo_p2p_ice_parse_cand_line(line, &r) != 0) return -1;
  vexo_p2p_ice_cand* cand = nullptr;
  for (auto* c : ice->remote.list)
    if (vexo_p2p_sockaddr_equal(&c->addr, &r.addr)) cand = c;
  // The address may already be known, for example from an earlier incoming check. The record is
  // updated in place because checks point at it, and pairs are recomputed since their order
  // depends on the priority.
  if (cand) {
    cand->status = CAND_USABLE;
    cand->type = r.type;
    cand->priority = r.priority;
    cand->foundation = r.foundation;
    ice_recompute(ice);
  } else {
    cand = new (std::nothrow) vexo_p2p_ice_cand{};
    if (!cand) return P2P_ENOMEM;
    cand->type = r.type;
    cand->status = CAND_USABLE;
    cand->local_pref = 65535;
    cand->priority = r.priority;
    cand->foundation = r.foundation;
    cand->addr = cand->base = r.addr;
    ice->remote.list.push_back(cand);
    ice_pair_remote(ice, cand);
  }
  if (r.type == VEXO_P2P_CAND_RELAY) {
    // A peer reached through NAT64 showed up as prflx before its relay line arrived.
    for (auto* c : ice->remote.list) {
      if (c->type != VEXO_P2P_CAND_PRFLX || !vexo_p2p_sockaddr_is_nat64_of(&c->addr, &r.addr))
        continue;
      c->type = VEXO_P2P_CAND_RELAY;
      c->priority = r.priority;
      c->foundation = r.foundation;
    }
    ice_recompute(ice);
  }
  ice_rearm(ice);
  return 0;
}

int vexo_p2p_ice_send(vexo_p2p_ice* ice, const uint8_t* data, size_t len) {
  // In progress is accepted as well as succeeded: each keepalive repeats the check on the
  // nominated pair, and sending has to continue while the answer is pending.
  if (!ice || ice->state != ICE_CONNECTED || !ice->nominated ||
      (ice->nominated->status != CHECK_IN_PROGRESS && ice->nominated->status != CHECK_SUCCEEDED))
    return P2P_EINVAL;
  vexo_p2p_ice_server* srv = ice->nominated->local->server;
  const vexo_p2p_sockaddr* dst = &ice->nominated->remote->addr;
  // The destination is the peer in both cases; with TURN the packet travels there through the
  // relay.
  if (srv->turn) return vexo_p2p_turn_sock_sendto(srv->turn, data, len, dst);
  if (srv->stun) return vexo_p2p_stun_sock_sendto(srv->stun, data, len, dst);
  return P2P_EFAIL;
}

void vexo_p2p_ice_set_user_data(vexo_p2p_ice* ice, void* user) {
  if (ice) ice->user = user;
}

void* vexo_p2p_ice_get_user_data(vexo_p2p_ice* ice) {
  return ice ? ice->user : nullptr;
}

int vexo_p2p_ice_get_info(vexo_p2p_ice* ice, vexo_p2p_ice_info* out) {
  // The copy can be taken at any stage. Addresses and path type are filled on connecting, while
  // the first direct and relay times are set during checks.
  if (!ice || !out) return P2P_EINVAL;
  *out = ice->info;
  return 0;
}

void on_nat_detected(vexo_p2p_nat_detector* det, int family, int nat_type) {
  P2P_LOGI("on nat type detector: ip_type %d, nat_type %d\n", family, nat_type);
  auto* ice = static_cast<vexo_p2p_ice*>(vexo_p2p_nat_detector_get_user_data(det));
  // The family passed on tells the two detectors apart, since both report through this function. A
  // detector with no session attached is ignored.
  if (ice && ice->opt.on_nat_type) ice->opt.on_nat_type(ice, family, nat_type);
}
