// ICE pairing, connectivity checks, incoming checks and the checks' STUN session.
#include <algorithm>
#include <cstring>
#include <new>

#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/ice/ice_internal.h"
#include "p2plib/stun/stun_errors.h"
#include "p2plib/stun/stun_sock.h"
#include "p2plib/turn/turn_sock.h"

namespace {

// Goes out in the PRIORITY attribute, as the priority a peer-reflexive candidate learnt from this
// check would have. It packs type preference 110, local preference 65535 and 255 for component 1,
// giving 1862270975.
constexpr uint32_t kCheckPriority = (110u << 24) | (65535u << 8) | 255u;

std::string addr_text(const vexo_p2p_sockaddr& a) {
  char buf[80];
  return vexo_p2p_sockaddr_print(&a, buf, sizeof buf,
                                 VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS);
}

// The controlling side's candidate priority goes first whichever side we are, so both peers pass
// the same two numbers in the same order.
uint64_t pair_priority(int role, const vexo_p2p_ice_check* c) {
  const uint32_t l = c->local->priority, r = c->remote->priority;
  return role == VEXO_P2P_ICE_ROLE_CONTROLLING ? vexo_p2p_ice_pair_priority(l, r)
                                               : vexo_p2p_ice_pair_priority(r, l);
}

// Keeps the list in falling priority. The new check goes before the first strictly lower one, so
// equal priorities stay in order of arrival: adding 30 to 50, 30, 10 puts it after the old 30.
void insert_by_priority(std::vector<vexo_p2p_ice_check*>& list, vexo_p2p_ice_check* c) {
  auto it = std::find_if(list.begin(), list.end(),
                         [c](const vexo_p2p_ice_check* o) { return o->priority < c->priority; });
  list.insert(it, c);
}

void set_status(vexo_p2p_ice* ice, vexo_p2p_ice_check* c, int status) {
  c->status = status;
  P2P_LOGD("ice %u check %u: update status %u\n", ice->id, c->id, static_cast<unsigned>(status));
}

// A check is identified by its server and remote candidate, not by the local candidate, because
// local candidates of one server share a socket.
vexo_p2p_ice_check* find_check(vexo_p2p_ice* ice, const vexo_p2p_ice_server* srv,
                               const vexo_p2p_ice_cand* remote) {
  for (auto* c : ice->checks)
    if (c->local->server == srv && c->remote == remote) return c;
  return nullptr;
}

// Does not look for duplicates, so callers go through find_check first. The check starts in the
// waiting state and is put in ice->checks by priority; null means out of memory.
vexo_p2p_ice_check* create_check(vexo_p2p_ice* ice, vexo_p2p_ice_cand* local,
                                 vexo_p2p_ice_cand* remote) {
  auto* c = new (std::nothrow) vexo_p2p_ice_check{};
  if (!c) return nullptr;
  c->id = ice->next_check_id++;
  c->role = ice->opt.role;
  c->ice = ice;
  c->local = local;
  c->remote = remote;
  c->priority = pair_priority(ice->opt.role, c);
  c->status = CHECK_WAITING;
  P2P_LOGD("ice %u check %u: create [%s->%s]\n", ice->id, c->id, addr_text(local->addr).c_str(),
           addr_text(remote->addr).c_str());
  insert_by_priority(ice->checks, c);
  return c;
}

// Silently skips candidates that are not usable, differ in address family or already have a check
// for this server and remote. That makes it harmless to offer the same pair again.
void pair(vexo_p2p_ice* ice, vexo_p2p_ice_cand* local, vexo_p2p_ice_cand* remote) {
  if (local->status != CAND_USABLE || remote->status != CAND_USABLE) return;
  if (local->addr.family != remote->addr.family) return;
  if (find_check(ice, local->server, remote)) return;
  create_check(ice, local, remote);
}

// Behind NAT64 a reply may come from an IPv6 address that embeds the IPv4 one we sent to. That
// counts as the same peer if the port agrees too.
bool addr_matches(const vexo_p2p_sockaddr& from, const vexo_p2p_sockaddr& want) {
  if (vexo_p2p_sockaddr_equal(&from, &want)) return true;
  return vexo_p2p_sockaddr_is_nat64_of(&from, &want) &&
         vexo_p2p_sockaddr_get_port(&from) == vexo_p2p_sockaddr_get_port(&want);
}

// ---- the checks' STUN session --------------------------------------------------------------

int sess_send(vexo_p2p_stun_session*, void* token, const uint8_t* pkt, size_t len,
              const vexo_p2p_sockaddr* dst) {
  auto* srv = static_cast<vexo_p2p_ice_server*>(token);
  if (!srv) return P2P_EINVAL;
  if (srv->turn) return vexo_p2p_turn_sock_sendto(srv->turn, pkt, len, dst);
  if (srv->stun) return vexo_p2p_stun_sock_sendto(srv->stun, pkt, len, dst);
  return P2P_EFAIL;
}

// Picks short-term credentials for the four cases of direction and kind. With local ufrag L and
// remote ufrag R, our requests use "R:L" and the remote password, while incoming requests use
// "L:R" and the local password. A response is keyed like the request it answers.
int sess_get_cred(void* user, int incoming, int response, const char* username,
                  vexo_p2p_stun_cred* cred) {
  auto* ice = static_cast<vexo_p2p_ice*>(user);
  cred->type = VEXO_P2P_STUN_CRED_SHORT_TERM;
  std::string name, key;
  if (!incoming) {
    // Our requests carry remote:local with the remote password; our responses local:remote.
    const std::string remote_ufrag =
        ice->remote.ufrag.empty() ? ice->provisional_ufrag : ice->remote.ufrag;
    name = response ? ice->local.ufrag + ":" + remote_ufrag
                    : ice->remote.ufrag + ":" + ice->local.ufrag;
    key = response ? ice->local.pwd : ice->remote.pwd;
  } else if (!response) {
    const char* colon = username ? strchr(username, ':') : nullptr;
    if (!colon) return P2P_ENOMEM;
    const std::string claimed = colon + 1;
    // A request may not replace the ufrag signalling gave us; before signalling, the
    // claimed ufrag is kept only once the request's MESSAGE-INTEGRITY has passed.
    if (!ice->remote.ufrag.empty() && claimed != ice->remote.ufrag) return P2P_ENOMEM;
    // Held apart from remote.ufrag for now; sess_on_rx_request moves it over. Until then our
    // responses use it for their username.
    ice->provisional_ufrag = claimed;
    name = ice->local.ufrag + ":" + claimed;
    key = ice->local.pwd;
  } else {
    name = ice->remote.ufrag + ":" + ice->local.ufrag;
    key = ice->remote.pwd;
  }
  // Names and keys longer than their fields are cut, and key_len tells the length of the key,
  // which gets no terminating zero.
  snprintf(cred->username, sizeof cred->username, "%s", name.c_str());
  const size_t n = std::min(key.size(), sizeof cred->key);
  memcpy(cred->key, key.data(), n);
  cred->key_len = static_cast<int>(n);
  return 0;
}

// The server must match as well, since the same mapped address seen through another server is a
// different candidate.
vexo_p2p_ice_cand* local_by_mapped(vexo_p2p_ice* ice, const vexo_p2p_sockaddr& mapped,
                                   const vexo_p2p_ice_server* srv) {
  for (auto* c : ice->local.list)
    if (c->server == srv && vexo_p2p_sockaddr_equal(&c->addr, &mapped)) return c;
  return nullptr;
}

// Settles one finished check. Status 487 switches role and retries, other errors fail it, and a
// success must come from the address we sent to and carry the mapped address. The pair then joins
// ice->valid, where ice_update_nominated can choose it.
void on_check_complete(vexo_p2p_ice* ice, vexo_p2p_ice_check* chk, int status,
                       const vexo_p2p_stun_msg* resp, const vexo_p2p_sockaddr* src) {
  P2P_LOGD("ice %u check %u: complete with status %d, time = %llu\n", ice->id, chk->id, status,
           static_cast<unsigned long long>(misc_get_time_ms()));
  if (status == 487) {
    // Role conflict: take the other role, re-order what is not in flight, and retry.
    ice->opt.role = chk->role == VEXO_P2P_ICE_ROLE_CONTROLLING ? VEXO_P2P_ICE_ROLE_CONTROLLED
                                                               : VEXO_P2P_ICE_ROLE_CONTROLLING;
    ice_recompute(ice);
    P2P_LOGD("ice %u check %u: role conflict, try again\n", ice->id, chk->id);
    chk->role = ice->opt.role;
    set_status(ice, chk, CHECK_WAITING);
    return;
  }
  if (status != 0) {
    set_status(ice, chk, CHECK_FAILED_);
    return;
  }
  const auto* xm = reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(
      vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
  if (!src || !addr_matches(*src, chk->remote->addr) || !xm) {
    set_status(ice, chk, CHECK_FAILED_);  // a success from elsewhere does not count
    return;
  }
  // The mapped address is how the peer sees us. If it matches no local candidate of this server, a
  // NAT has given us a new one, which is recorded as peer-reflexive.
  vexo_p2p_ice_cand* local = local_by_mapped(ice, xm->sockaddr, chk->local->server);
  if (!local) {
    local = new (std::nothrow) vexo_p2p_ice_cand{};
    if (!local) return;
    local->type = VEXO_P2P_CAND_PRFLX;
    local->status = CAND_USABLE;
    local->server = chk->local->server;
    local->local_pref = 65535;
    local->priority = vexo_p2p_ice_cand_priority(VEXO_P2P_CAND_PRFLX);
    local->addr = xm->sockaddr;
    local->base = chk->local->base;
    // report is false, so this candidate is not passed to on_candidate.
    ice_add_local_cand(ice, local, false);
  }
  // local has the same server as chk, so the look-up gives chk itself while it is in the list. A
  // newly learnt local address therefore makes no second check.
  vexo_p2p_ice_check* found = find_check(ice, local->server, chk->remote);
  if (!found) found = create_check(ice, local, chk->remote);
  set_status(ice, chk, CHECK_SUCCEEDED);
  if (found && found != chk) {
    set_status(ice, found, CHECK_SUCCEEDED);
    found->nominated = found->nominated || chk->nominated;
  }
  vexo_p2p_ice_check* v = found ? found : chk;
  // A repeated success for the same pair must not enter it twice.
  if (std::find(ice->valid.begin(), ice->valid.end(), v) == ice->valid.end()) {
    v->role = ice->opt.role;
    // The role may have changed since the check was made, so the priority is refreshed before it
    // decides the place in ice->valid.
    v->priority = pair_priority(ice->opt.role, v);
    insert_by_priority(ice->valid, v);
  }
  ice_update_nominated(ice);
}

// tmpl->user is the check set by ice_perform_check. The request is freed after the result has been
// handled, and chk->req must go back to null, or ice_perform_check would refuse to retry this
// check.
void sess_on_request_complete(vexo_p2p_stun_session* sess, void*, vexo_p2p_stun_req* tmpl,
                              int status, const vexo_p2p_stun_msg* resp,
                              const vexo_p2p_sockaddr* src) {
  auto* ice = static_cast<vexo_p2p_ice*>(vexo_p2p_stun_session_get_user_data(sess));
  auto* chk = static_cast<vexo_p2p_ice_check*>(tmpl->user);
  on_check_complete(ice, chk, status, resp, src);
  if (chk->req == tmpl) {
    vexo_p2p_stun_req_clear(tmpl);
    delete tmpl;
    chk->req = nullptr;
  }
  ice_rearm(ice);
}

// Answers a peer's binding request and then feeds it into our own checks. Other methods, and
// requests lacking PRIORITY or a role attribute, get no answer and return 0.
int sess_on_rx_request(vexo_p2p_stun_session* sess, void* token, const vexo_p2p_stun_msg* msg,
                       const vexo_p2p_sockaddr* src) {
  auto* ice = static_cast<vexo_p2p_ice*>(vexo_p2p_stun_session_get_user_data(sess));
  auto* srv = static_cast<vexo_p2p_ice_server*>(token);
  P2P_LOGD("ice %u on stun session rx request from %s\n", ice->id, addr_text(*src).c_str());
  if (vexo_p2p_stun_method(msg->type) != VEXO_P2P_STUN_BINDING_METHOD) return 0;
  const auto* prio = reinterpret_cast<const vexo_p2p_stun_uint_attr*>(
      vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_PRIORITY, 0));
  const auto* controlling = vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_ICE_CONTROLLING, 0);
  const auto* controlled = vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_ICE_CONTROLLED, 0);
  if (!prio || (!controlling && !controlled)) return 0;
  // MESSAGE-INTEGRITY has passed: a ufrag learnt from the request may now be kept.
  if (ice->remote.ufrag.empty() && !ice->provisional_ufrag.empty())
    ice->remote.ufrag = ice->provisional_ufrag;
  // Both sides claim to be controlling, and the larger tie-breaker keeps the role. With ours 9 and
  // the peer's 5 we answer 487, which tells the peer to switch, and the request goes no further. A
  // tie is answered the same way.
  if (controlling && ice->opt.role == VEXO_P2P_ICE_ROLE_CONTROLLING &&
      ice->tie_breaker >= vexo_p2p_stun_uint64_attr_value(controlling))
    return vexo_p2p_stun_session_respond(sess, token, msg, nullptr, 487, nullptr, src);
  // The reverse clash: both claim to be controlled and the smaller tie-breaker keeps that role, so
  // ours 5 against 9 answers 487.
  if (controlled && ice->opt.role == VEXO_P2P_ICE_ROLE_CONTROLLED &&
      ice->tie_breaker < vexo_p2p_stun_uint64_attr_value(controlled))
    return vexo_p2p_stun_session_respond(sess, token, msg, nullptr, 487, nullptr, src);
  vexo_p2p_stun_msg extra;
  uint8_t id[12];
  memcpy(id, msg->tsx_id, 12);
  // 0x0101 is a Binding success response. It reuses the request's transaction ID and tells the
  // peer which source address we saw.
  vexo_p2p_stun_msg_init(&extra, 0x0101, VEXO_P2P_STUN_MAGIC, id);
  vexo_p2p_stun_msg_add_sockaddr_attr(&extra, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
  const int r = vexo_p2p_stun_session_respond(sess, token, msg, &extra, 0, nullptr, src);
  vexo_p2p_stun_msg_destroy(&extra);
  // USE-CANDIDATE counts as a nomination only when it comes with ICE-CONTROLLING, as just the
  // controlling side may nominate.
  vexo_p2p_ice_incoming in{
      srv, *src, prio->value,
      controlling && vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_USE_CANDIDATE, 0)};
  // The peer has had its answer, but before our checks start the pairing work is put off in the
  // backlog.
  if (ice->state < ICE_CHECK || !ice->sess)
    ice->backlog.push_back(in);
  else
    ice_process_incoming(ice, in);
  ice_rearm(ice);
  return r;
}

int sess_on_rx_indication(vexo_p2p_stun_session*, void*, const vexo_p2p_stun_msg*,
                          const vexo_p2p_sockaddr*) {
  return 0;
}

}  // namespace

// A relay on either end makes the path relayed. The local end is judged by its server, so a
// peer-reflexive address learnt through TURN counts too. A peer-reflexive remote gives unknown
// until all_remote is set, and direct after that.
int ice_path_type(const vexo_p2p_ice* ice, const vexo_p2p_ice_check* c) {
  if ((c->local->server && c->local->server->kind == VEXO_P2P_ICE_SERVER_TURN) ||
      c->remote->type == VEXO_P2P_CAND_RELAY)
    return VEXO_P2P_ICE_PATH_RELAYED;
  if (c->remote->type == VEXO_P2P_CAND_HOST || c->remote->type == VEXO_P2P_CAND_SRFLX)
    return VEXO_P2P_ICE_PATH_DIRECT;
  return ice->all_remote ? VEXO_P2P_ICE_PATH_DIRECT : VEXO_P2P_ICE_PATH_UNKNOWN;
}

// Picks the highest-priority pair that is both nominated and succeeded. The comparison is strict,
// so an equal priority does not displace the pair in use. Call it after either property changes.
void ice_update_nominated(vexo_p2p_ice* ice) {
  for (auto* v : ice->valid) {
    if (!v->nominated || v->status != CHECK_SUCCEEDED) continue;
    P2P_LOGD("ice %d update check: %d, priority %llu\n", ice->id, v->id,
             static_cast<unsigned long long>(v->priority));
    if (!ice->nominated) {
      P2P_LOGD("ice %d has first nominate check\n", ice->id);
      ice->nominated = v;
    } else if (v->priority > ice->nominated->priority) {
      P2P_LOGD("ice %d nominated check updated, old check %d\n", ice->id, ice->nominated->id);
      ice->nominated = v;
    }
  }
}

// Puts c in the local list, pairs it with the known remotes and then, if asked, reports its
// candidate line. Candidates that are not usable are stored but not reported.
void ice_add_local_cand(vexo_p2p_ice* ice, vexo_p2p_ice_cand* c, bool report) {
  char found[16];
  // Below one thousand million, so the text fits found and atoi can read it back as an int.
  snprintf(found, sizeof found, "%u", misc_random_u32() % 1000000000u);
  c->foundation = found;
  ice->local.list.push_back(c);
  ice_pair_local(ice, c);
  if (report && c->status == CAND_USABLE && ice->opt.on_candidate) {
    const std::string line = vexo_p2p_ice_cand_line(atoi(found), c->priority, c->addr, c->type);
    if (!line.empty()) ice->opt.on_candidate(ice, 0, line.c_str());
  }
}

void ice_pair_local(vexo_p2p_ice* ice, vexo_p2p_ice_cand* local) {
  // Only the transport's own (host or relay) candidate sends checks; srflx and prflx share its
  // socket.
  if (local->type == VEXO_P2P_CAND_SRFLX || local->type == VEXO_P2P_CAND_PRFLX) return;
  for (auto* r : ice->remote.list) pair(ice, local, r);
}

// The mirror of ice_pair_local, for a remote that arrives after the local candidates.
void ice_pair_remote(vexo_p2p_ice* ice, vexo_p2p_ice_cand* remote) {
  for (auto* l : ice->local.list)
    if (l->type == VEXO_P2P_CAND_HOST || l->type == VEXO_P2P_CAND_RELAY) pair(ice, l, remote);
}

// To be called when the role changes, since the order of the two numbers in a pair priority
// depends on it. Requests in flight keep their priority but take part in the sort, which leaves
// equals in their old order.
void ice_recompute(vexo_p2p_ice* ice) {
  for (auto* c : ice->checks)
    if (c->status != CHECK_IN_PROGRESS) c->priority = pair_priority(ice->opt.role, c);
  std::stable_sort(ice->checks.begin(), ice->checks.end(),
                   [](const vexo_p2p_ice_check* a, const vexo_p2p_ice_check* b) {
                     return a->priority > b->priority;
                   });
}

// Sends one binding request for the check. It fails with P2P_EFAIL if there is no server or
// session, or if a request is still outstanding, since c->req holds just one.
int ice_perform_check(vexo_p2p_ice* ice, vexo_p2p_ice_check* c) {
  P2P_LOGD("ice %u check %u: perform connectivity check, time = %llu\n", ice->id, c->id,
           static_cast<unsigned long long>(misc_get_time_ms()));
  P2P_LOGD("ice %u check %u: [%s(%s) -> %s] status %d priority %llu nominated %d\n", ice->id, c->id,
           addr_text(c->local->addr).c_str(), vexo_p2p_ice_cand_type_name(c->local->type),
           addr_text(c->remote->addr).c_str(), c->status,
           static_cast<unsigned long long>(c->priority), c->nominated);
  vexo_p2p_ice_server* srv = c->local->server;
  if (!srv || !ice->sess) return P2P_EFAIL;
  // A TURN server drops packets from peers without a permission, so the remote address is
  // registered before the request goes out.
  if (srv->turn) vexo_p2p_turn_sock_set_perm(srv->turn, 1, &c->remote->addr);
  if (c->req) return P2P_EFAIL;
  c->req = new (std::nothrow) vexo_p2p_stun_req;
  if (!c->req) return P2P_ENOMEM;
  vexo_p2p_stun_req_init(c->req, VEXO_P2P_STUN_BINDING_METHOD, &c->remote->addr, c);
  vexo_p2p_stun_msg_add_uint_attr(&c->req->msg, VEXO_P2P_STUN_ATTR_PRIORITY, kCheckPriority);
  if (ice->opt.role == VEXO_P2P_ICE_ROLE_CONTROLLING) {
    // Our nomination travels as USE-CANDIDATE, which the controlled side must not send.
    if (c->nominated)
      vexo_p2p_stun_msg_add_empty_attr(&c->req->msg, VEXO_P2P_STUN_ATTR_USE_CANDIDATE);
    vexo_p2p_stun_msg_add_uint64_attr(&c->req->msg, VEXO_P2P_STUN_ATTR_ICE_CONTROLLING,
                                      ice->tie_breaker);
  } else {
    vexo_p2p_stun_msg_add_uint64_attr(&c->req->msg, VEXO_P2P_STUN_ATTR_ICE_CONTROLLED,
                                      ice->tie_breaker);
  }
  // Remembers the role this request claims; on_check_complete needs it to settle a 487.
  c->role = ice->opt.role;
  set_status(ice, c, CHECK_IN_PROGRESS);
  const int r = vexo_p2p_stun_session_send_request(ice->sess, srv, c->req);
  if (r) {
    // The send failed, so the request is released here and c->req reset to keep the check
    // reusable.
    vexo_p2p_stun_req_clear(c->req);
    delete c->req;
    c->req = nullptr;
    set_status(ice, c, CHECK_FAILED_);
  }
  return r;
}

// Creates the session that carries the checks in both directions. The ice pointer is stored twice:
// as session user data for the request handlers and in the callback structure for sess_get_cred.
int ice_create_check_session(vexo_p2p_ice* ice) {
  vexo_p2p_stun_config cfg;
  vexo_p2p_stun_config_init(&cfg);
  cfg.loop = ice->opt.loop;
  cfg.use_fingerprint = 1;
  cfg.on_send_msg = sess_send;
  cfg.on_request_complete = sess_on_request_complete;
  cfg.on_rx_request = sess_on_rx_request;
  cfg.on_rx_indication = sess_on_rx_indication;
  const int r = vexo_p2p_stun_session_create(&cfg, &ice->sess);
  if (r) return r;
  vexo_p2p_stun_session_set_user_data(ice->sess, ice);
  vexo_p2p_stun_cred_cb cb{ice, sess_get_cred, nullptr};
  vexo_p2p_stun_session_set_cb(ice->sess, &cb);
  return 0;
}

// Turns a peer's check into a pair of our own: find the local candidate it arrived on, find or
// learn the remote, then mark or trigger the check. It serves both live requests and ones held in
// the backlog.
void ice_process_incoming(vexo_p2p_ice* ice, const vexo_p2p_ice_incoming& in) {
  P2P_LOGD(
      "baklog: ice %u process incoming check: tp type %u, nominate flag %u, role %u, src_addr %s\n",
      ice->id, static_cast<unsigned>(in.server->kind), in.nominate,
      static_cast<unsigned>(ice->opt.role), addr_text(in.src).c_str());
  // The first incoming check also asks for a keepalive at once.
  if (!ice->incoming_seen) {
    ice->incoming_seen = true;
    ice->keepalive_now = true;
  }
  vexo_p2p_ice_cand* local = nullptr;
  // Takes the highest-priority usable host or relay candidate of the receiving server. Without one
  // the request is dropped here.
  for (auto* c : ice->local.list)
    if (c->server == in.server &&
        (c->type == VEXO_P2P_CAND_HOST || c->type == VEXO_P2P_CAND_RELAY) &&
        c->status == CAND_USABLE && (!local || c->priority > local->priority))
      local = c;
  if (!local) return;
  P2P_LOGD("remote cand count: %d\n", static_cast<int>(ice->remote.list.size()));
  vexo_p2p_ice_cand* remote = nullptr;
  for (auto* r : ice->remote.list) {
    P2P_LOGD("try add new remote cand, %s : %s\n", addr_text(r->addr).c_str(),
             addr_text(in.src).c_str());
    if (vexo_p2p_sockaddr_equal(&r->addr, &in.src)) remote = r;
  }
  if (!remote) {
    remote = new (std::nothrow) vexo_p2p_ice_cand{};
    if (!remote) return;
    // An unknown source becomes a peer-reflexive remote with the priority the peer sent. If the
    // address is the NAT64 form of a known relay candidate, it is typed as relay instead, so
    // ice_path_type reports the path as relayed.
    remote->type = VEXO_P2P_CAND_PRFLX;
    for (auto* list : {&ice->remote.list, &ice->local.list})
      for (auto* r : *list)
        if (r->type == VEXO_P2P_CAND_RELAY && vexo_p2p_sockaddr_is_nat64_of(&in.src, &r->addr))
          remote->type = VEXO_P2P_CAND_RELAY;
    remote->status = CAND_USABLE;
    remote->priority = in.priority;
    remote->addr = in.src;
    remote->base = in.src;
    remote->foundation = "prflx";
    ice->remote.list.push_back(remote);
  }
  vexo_p2p_ice_check* c = find_check(ice, local->server, remote);
  if (!c) c = create_check(ice, local, remote);
  if (!c) return;
  // Nomination is sticky: a later request without the flag does not undo it. If the check has not
  // succeeded yet, the flag waits until on_check_complete calls ice_update_nominated.
  c->nominated = c->nominated || in.nominate;
  if (c->status == CHECK_SUCCEEDED && in.nominate) {
    for (auto* v : ice->valid)
      if (v->local->server == local->server && v->remote == remote) v->nominated = true;
    ice_update_nominated(ice);
  } else if (c->status != CHECK_SUCCEEDED && c->status != CHECK_IN_PROGRESS) {
    set_status(ice, c, CHECK_WAITING);  // a triggered check
  }
}

// Separates STUN from application data arriving on the same socket. STUN goes to the check session
// and is not passed to the application, while data is delivered if its source is the remote
// address of a valid pair.
void ice_on_socket_data(vexo_p2p_ice* ice, vexo_p2p_ice_server* srv, const uint8_t* pkt, size_t len,
                        const vexo_p2p_sockaddr* src) {
  if (vexo_p2p_stun_msg_check({const_cast<uint8_t*>(pkt), len},
                              VEXO_P2P_STUN_OPT_DATAGRAM | VEXO_P2P_STUN_OPT_NO_FINGERPRINT) == 0) {
    if (!ice->sess) {
      if (srv->turn) P2P_LOGD("recv from stun sock while stun_sess == NULL\n");
      // Requests before the checks start are answered once the session exists.
      if (ice_create_check_session(ice) != 0) return;
    }
    vexo_p2p_stun_session_on_rx_pkt(ice->sess, srv, pkt, len, nullptr, src);
    return;
  }
  bool ok = false;
  if (ice->state == ICE_CONNECTED && ice->nominated && ice->nominated->local->server == srv &&
      vexo_p2p_sockaddr_equal(&ice->nominated->remote->addr, src))
    ok = true;
  // Data may arrive on any pair that passed its check, not just the nominated one, because the
  // peer may choose or switch pairs at a different moment.
  for (auto* v : ice->valid)
    if (!ok && vexo_p2p_sockaddr_equal(&v->remote->addr, src)) ok = true;
  if (ok && ice->opt.on_rx_data) ice->opt.on_rx_data(ice, pkt, len, src);
}

// Frees the check and its pending request but does not take it out of ice->checks or ice->valid,
// or reset ice->nominated. The caller must drop those pointers.
void ice_destroy_check(vexo_p2p_ice* ice, vexo_p2p_ice_check* c) {
  if (c->req) {
    // Cancelled before the delete, so the session does not go on using a freed request.
    if (ice->sess) vexo_p2p_stun_session_cancel(ice->sess, c->req);
    vexo_p2p_stun_req_clear(c->req);
    delete c->req;
  }
  delete c;
}
