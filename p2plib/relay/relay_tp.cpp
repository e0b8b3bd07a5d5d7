/*
 * Tries several relay servers at once and settles on the first whose socket finishes its
 * handshake. Creation parses the JSON token into one entry per usable url and starts a timer; its
 * first tick opens the sockets. Socket status callbacks just note the outcome in selected and
 * status and restart that timer, and run then moves the state machine, so losing sockets are not
 * destroyed from inside a socket callback. After the choice one entry is left, and data flows
 * through it in both directions. The owner learns of success or failure through on_status and
 * destroys the transport itself.
 */
#include "p2plib/relay/relay_tp.h"

#include <cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"

namespace {

enum { DONE = 0, FAILED = 1, PENDING = 2 };

const char* const kStateNames[] = {"HANDSHAKE", "CONNECTED", "FAILED"};
// A -1 marks a result with no transition, which run treats as staying in the state.
const int kNext[3][3] = {
    /* HANDSHAKE */ {RELAY_TP_CONNECTED, RELAY_TP_FAILED, RELAY_TP_HANDSHAKE},
    /* CONNECTED */ {-1, RELAY_TP_FAILED, RELAY_TP_CONNECTED},
    /* FAILED    */ {-1, -1, RELAY_TP_FAILED},
};

std::atomic<uint32_t> g_next_id{1};

const char* kind_name(const relay_tp_t* tp) {
  return tp->kind == RELAY_KIND_TCP ? "tcp" : "udp";
}
const char* kind_upper(const relay_tp_t* tp) {
  return tp->kind == RELAY_KIND_TCP ? "TCP" : "UDP";
}

// Missing, non-string and empty members all come back as null. The text belongs to the JSON tree
// and has to be copied before cJSON_Delete.
const char* text_member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItem(o, name);
  return (cJSON_IsString(m) && m->valuestring[0]) ? m->valuestring : nullptr;
}

bool parse_port(const char* s, uint16_t* port) {
  if (!*s) return false;
  long v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    // Testing after each digit keeps v from overflowing on long input; 65536 is rejected at its
    // last digit, and a port of 0 after the loop.
    if (v > 65535) return false;
  }
  *port = static_cast<uint16_t>(v);
  return v > 0;
}

relay_server_entry* entry_of(relay_sock* s) {
  return static_cast<relay_server_entry*>(s->entry);
}

void restart_timer(relay_tp_t* tp);

void on_sock_status(relay_sock* s, int status) {
  relay_server_entry* e = entry_of(s);
  // entry is set only after relay_sock_create returns, so a status raised during creation is
  // ignored.
  if (!e) return;
  relay_tp_t* tp = e->tp;
  if (tp->selected && tp->selected != e) {
    P2P_LOGD("%s status not from selected network source\n", kind_upper(tp));
    return;
  }
  P2P_LOGI("%s %u on %s sock status: %d\n", kind_name(tp), tp->id, kind_name(tp), status);
  // A -1 during the handshake changes nothing here: another server may still answer, and the
  // transport's own timeout ends the wait if none does.
  if (tp->state == RELAY_TP_HANDSHAKE && status == 1 && !tp->selected) {
    tp->selected = e;
    tp->status = 1;
  } else if (tp->state == RELAY_TP_CONNECTED && status == -1 && tp->selected == e) {
    tp->status = -1;
  }
  restart_timer(tp);
}

void on_sock_data(relay_sock* s, const uint8_t* data, int len) {
  relay_server_entry* e = entry_of(s);
  if (!e) return;
  relay_tp_t* tp = e->tp;
  if (tp->selected != e) {
    P2P_LOGD("%s data not from selected network source\n", kind_upper(tp));
    return;
  }
  if (tp->cfg.on_data) tp->cfg.on_data(tp, data, len);
}

void enter(relay_tp_t* tp) {
  tp->entered = 1;
  tp->state_start = misc_get_time_ms();
  tp->state_timeout = RELAY_STATE_TIMEOUT;
}

int on_handshake(relay_tp_t* tp) {
  if (!tp->entered) {
    enter(tp);
    for (relay_server_entry* e : tp->entries) {
      relay_sock_cfg c{};
      c.kind = tp->kind;
      c.loop = tp->cfg.loop;
      c.tp_id = tp->id;
      c.on_status = on_sock_status;
      c.on_data = on_sock_data;
      c.client_type = static_cast<uint32_t>(1 - tp->cfg.role);
      snprintf(c.local_id, sizeof c.local_id, "%s", tp->cfg.local_id);
      snprintf(c.remote_id, sizeof c.remote_id, "%s", tp->cfg.remote_id);
      snprintf(c.session_id, sizeof c.session_id, "%s", e->session_id.ptr);
      snprintf(c.username, sizeof c.username, "%s", e->username.ptr);
      snprintf(c.credential, sizeof c.credential, "%s", e->credential.ptr);
      snprintf(c.host, sizeof c.host, "%s", e->host.ptr);
      c.ipv6 = e->ipv6;
      c.port = e->port;
      // One server's failure does not stop the others; its entry stays in the list.
      if (relay_sock_create(&c, &e->sock) != 0) {
        P2P_LOGE("failed to create %s_socket on %s:%d\n", kind_name(tp), e->host.ptr, e->port);
        continue;
      }
      e->sock->entry = e;
    }
  }
  // Tested before the timeout, so a success noted just before the deadline still counts.
  if (tp->status == 1) return DONE;
  if (tp->status == -1) return FAILED;
  if (misc_time_expired(tp->state_start, tp->state_timeout)) {
    P2P_LOGE("%s handshake timeout\n", kind_name(tp));
    return FAILED;
  }
  return PENDING;
}

// The entries vector still holds the pointer afterwards, so callers must replace or discard the
// list.
void drop_entry(relay_server_entry* e) {
  relay_sock_destroy(e->sock);
  misc_str_free(e->session_id);
  misc_str_free(e->username);
  misc_str_free(e->credential);
  misc_str_free(e->host);
  delete e;
}

int on_connected(relay_tp_t* tp) {
  if (!tp->entered) {
    enter(tp);
    tp->select_time = misc_get_time_ms();
    snprintf(tp->selected_text, sizeof tp->selected_text, "%s:%u", tp->selected->host.ptr,
             tp->selected->port);
    P2P_LOGI("select server [%s]\n", tp->selected_text);
    for (relay_server_entry* e : tp->entries)
      if (e != tp->selected) drop_entry(e);
    tp->entries.assign(1, tp->selected);
    tp->report = 1;
  }
  return tp->status == -1 ? FAILED : PENDING;
}

int on_failed(relay_tp_t* tp) {
  if (!tp->entered) {
    enter(tp);
    // FAILED is final, so ticking ends; the remaining entries and their sockets stay until
    // relay_tp_destroy.
    p2p_timer_stop(tp->timer);
    tp->report = -1;
  }
  return PENDING;
}

int (*const kHandlers[3])(relay_tp_t*) = {on_handshake, on_connected, on_failed};

// Runs the machine; the session hears the outcome last, so it may destroy the transport from its
// callback.
void run(relay_tp_t* tp) {
  // Goes on until a handler returns PENDING, so the new state's entry work is done in the same
  // call. A status of 1 in HANDSHAKE gives DONE, the table gives CONNECTED, entered drops to 0,
  // and on_connected drops the losers and sets report to 1 before the loop ends.
  for (;;) {
    const int from = tp->state;
    const int r = kHandlers[from](tp);
    const int to = kNext[from][r] < 0 ? from : kNext[from][r];
    if (to != from)
      P2P_LOGI("%s session state change: %s -> %s\n", kind_name(tp), kStateNames[from],
               kStateNames[to]);
    tp->state = to;
    if (r == PENDING || to == from) break;
    tp->entered = 0;
  }
  // Copied and cleared first because tp may no longer exist once the callback returns.
  const int report = tp->report;
  tp->report = 0;
  if (report && tp->cfg.on_status) tp->cfg.on_status(tp, report);
}

void on_timer(p2p_timer* t) {
  run(static_cast<relay_tp_t*>(t->data));
}

// The zero delay runs the machine soon from the loop instead of waiting out the tick; in FAILED
// the timer stays stopped.
void restart_timer(relay_tp_t* tp) {
  if (tp->state != RELAY_TP_FAILED) p2p_timer_start(tp->timer, on_timer, 0, RELAY_TICK);
}

}  // namespace

// Returns false for a bad token only; unusable urls are skipped, so true can come with an empty
// list. urls is appended to, not cleared.
bool relay_token_parse(int kind, const char* token, std::vector<relay_url>* urls,
                       std::string* session_id, std::string* username, std::string* credential,
                       int has_ipv6) {
  const char* k = kind == RELAY_KIND_TCP ? "tcp" : "udp";
  cJSON* o = token && strlen(token) <= RELAY_TOKEN_MAX ? cJSON_Parse(token) : nullptr;
  const cJSON* list = cJSON_GetObjectItem(o, "urls");
  const char *domain = text_member(o, "domain"), *sid = text_member(o, "sessionId");
  const char *user = text_member(o, "username"), *cred = text_member(o, "credential");
  if (!cJSON_IsObject(o) || !cJSON_IsArray(list) || !domain || !sid || !user || !cred) {
    P2P_LOGE("%sRelay token invalid\n", k);
    cJSON_Delete(o);
    return false;
  }
  *session_id = sid;
  *username = user;
  *credential = cred;
  const cJSON* u;
  cJSON_ArrayForEach(u, list) {
    if (!cJSON_IsString(u)) continue;
    const std::string url = u->valuestring;
    const std::string scheme = url.substr(0, url.find(':'));
    if (scheme == "tls4" || scheme == "tls6") {
      // The relays' TLS endpoints are not spoken here; a plain url of the same token serves
      // instead.
      P2P_LOGW("currently %s not supported\n", scheme.c_str());
      continue;
    }
    if (url.size() <= 5 || url[4] != ':' || scheme.size() != 4 || scheme.compare(0, 3, k) != 0)
      continue;
    const bool v6 = scheme[3] == '6';
    if (!v6 && scheme[3] != '4') continue;
    const std::string rest = url.substr(5);
    relay_url r;
    // An IPv4 url splits at the last colon: tcp4:relay:3478 gives host relay and port 3478. For
    // IPv6 the port follows the first colon after the scheme, and the text before it gives way to
    // the token's domain.
    const size_t colon = v6 ? rest.find(':') : rest.rfind(':');
    if (colon == std::string::npos || !parse_port(rest.c_str() + colon + 1, &r.port)) continue;
    if (v6) {
      if (!has_ipv6) {
        if (kind == RELAY_KIND_TCP) P2P_LOGW("client no ipv6 address, ignore domain connect\n");
        continue;
      }
      r.host = domain;
    } else {
      r.host = rest.substr(0, colon);
    }
    // Decided by the host, not the scheme: a name in a tcp4 url also gets 1 and so is resolved
    // before connecting.
    r.ipv6 = misc_is_ipv4_literal(r.host.c_str(), r.host.size()) ? 0 : 1;
    P2P_LOGI("%s addr %s, port %d\n", k, r.host.c_str(), r.port);
    urls->push_back(r);
  }
  cJSON_Delete(o);
  return true;
}

int relay_tp_create(int kind, const relay_tp_cfg* cfg, relay_tp_t** out) {
  if (!cfg || !out) return P2P_ENOMEM;
  *out = nullptr;
  auto* tp = new (std::nothrow) relay_tp_t{};
  if (!tp) return P2P_ENOMEM;
  tp->kind = kind;
  tp->cfg = *cfg;
  tp->token = cfg->token ? cfg->token : "";
  // Points at the transport's own copy, so the caller's string need not outlive this call.
  tp->cfg.token = tp->token.c_str();
  tp->id = g_next_id.fetch_add(1);
  P2P_LOGI("create %s session: %u, time: %lld\n", kind_name(tp), tp->id,
           static_cast<long long>(misc_get_time_ms()));
  // Has to come before parsing, which skips IPv6 urls when has_ipv6 is 0.
  misc_check_ip_stack(&tp->has_ipv4, &tp->has_ipv6);
  std::vector<relay_url> urls;
  std::string sid, user, cred;
  if (!relay_token_parse(kind, tp->cfg.token, &urls, &sid, &user, &cred, tp->has_ipv6)) {
    delete tp;
    return P2P_ENOMEM;
  }
  for (const relay_url& u : urls) {
    auto* e = new (std::nothrow) relay_server_entry{};
    if (!e) {
      P2P_LOGE("malloc %s_tp_t failed\n", kind_name(tp));
      P2P_LOGE("create socket to [%s:%d] failed\n", u.host.c_str(), u.port);
      continue;
    }
    e->ipv6 = u.ipv6;
    misc_memdup(&e->session_id, sid.data(), static_cast<int>(sid.size()));
    misc_memdup(&e->username, user.data(), static_cast<int>(user.size()));
    misc_memdup(&e->credential, cred.data(), static_cast<int>(cred.size()));
    misc_memdup(&e->host, u.host.data(), static_cast<int>(u.host.size()));
    e->port = u.port;
    e->tp = tp;
    tp->entries.push_back(e);
  }
  tp->timer = p2p_timer_new(cfg->loop, tp);
  if (!tp->timer || p2p_timer_start(tp->timer, on_timer, 0, RELAY_TICK) != 0) {
    relay_tp_destroy(tp);
    return P2P_ENOMEM;
  }
  *out = tp;
  return 0;
}

int relay_tp_destroy(relay_tp_t* tp) {
  if (!tp) return 0;
  // The timer goes first so that no tick can reach entries being freed.
  p2p_timer_free(tp->timer);
  for (relay_server_entry* e : tp->entries) drop_entry(e);
  delete tp;
  return 0;
}

int relay_tp_send(relay_tp_t* tp, const uint8_t* data, int len) {
  if (!tp || tp->state != RELAY_TP_CONNECTED || !tp->selected || !tp->selected->sock)
    return P2P_EINVAL;
  return relay_sock_send_data(tp->selected->sock, data, len);
}

int relay_tp_get_info(relay_tp_t* tp, relay_tp_info* info) {
  if (!tp || !info) return P2P_EINVAL;
  // Zeroing also starts count at 0. Before the selection this lists the candidates up to
  // RELAY_TP_MAX_INFO, afterwards just the chosen server.
  std::memset(info, 0, sizeof *info);
  info->select_time = tp->select_time;
  snprintf(info->selected, sizeof info->selected, "%s", tp->selected_text);
  for (relay_server_entry* e : tp->entries)
    if (e->sock && info->count < RELAY_TP_MAX_INFO) info->socks[info->count++] = e->sock->info;
  return 0;
}

// The socket stays owned by the transport; the result is null until a server is selected.
relay_sock* relay_tp_selected_sock(relay_tp_t* tp) {
  return (tp && tp->selected) ? tp->selected->sock : nullptr;
}
