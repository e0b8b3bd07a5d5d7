/*
 * Runs STUN exchanges over a transport supplied through callbacks: it builds and signs outgoing
 * messages, matches responses to requests and replays recent responses to repeated requests. A
 * message sent through the session lives in a tdata. A request waits in the pending list until its
 * transaction completes or is cancelled, and a response waits in the cached list until a timer
 * frees it. Received packets enter through one function, which decodes them, checks credentials
 * where they apply and passes the message to a transaction or a user callback. No lock guards the
 * lists, so calls must not run concurrently on one session.
 */
#include "p2plib/stun/stun_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/stun/stun_auth.h"
#include "p2plib/stun/stun_errors.h"
#include "p2plib/stun/stun_tsx.h"

namespace {
// Floor for the retransmission timeout and the default in a fresh config: a configured rto of 5
// becomes 20, while 100 stays 100.
constexpr uint16_t kMinRto = 20;
// A request repeated within these 3 seconds gets the stored response again, so the user's handler
// does not run twice for it.
constexpr uint64_t kResponseCacheMs = 3000;
constexpr size_t kPacketSize = 1500;
}  // namespace

// One message on its way out: a request in flight, a cached response, an indication being sent.
struct vexo_p2p_stun_tdata {
  // Borrowed from the caller and set for requests only. It is read again to answer a challenge and
  // handed back on completion, so the template must stay alive until then or until a cancel.
  vexo_p2p_stun_req* tmpl = nullptr;
  vexo_p2p_stun_session* sess = nullptr;
  vexo_p2p_stun_msg* msg = nullptr;
  void* token = nullptr;
  vexo_p2p_stun_tsx* tsx = nullptr;
  uint8_t tsx_id[12] = {};
  uint32_t magic = 0;
  vexo_p2p_stun_cred cred{};
  int retried = 0;
  // The encoded bytes stay here so that a retransmission or a cached resend puts the same packet
  // on the wire.
  uint8_t pkt[kPacketSize];
  size_t pkt_len = 0;
  vexo_p2p_sockaddr dst{};
  p2p_timer* timer = nullptr;
};

// Owns the tdata in both lists. Requests carry a transaction and sit in pending, responses carry a
// timer and sit in cached, and indications are in neither.
struct vexo_p2p_stun_session {
  vexo_p2p_stun_config cfg;
  void* user = nullptr;
  vexo_p2p_stun_cred_cb cred_cb{};
  std::vector<vexo_p2p_stun_tdata*> pending;
  std::vector<vexo_p2p_stun_tdata*> cached;
};

namespace {

void unlink(std::vector<vexo_p2p_stun_tdata*>& list, vexo_p2p_stun_tdata* td) {
  list.erase(std::remove(list.begin(), list.end(), td), list.end());
}

// Leaves the lists alone, so a listed td must be unlinked first. It must not touch td->sess
// either, because the completion callback may already have destroyed the session.
void tdata_destroy(vexo_p2p_stun_tdata* td) {
  if (!td) return;
  p2p_timer_free(td->timer);
  vexo_p2p_stun_tsx_destroy(td->tsx);
  vexo_p2p_stun_msg_free(td->msg);
  // Key material does not outlive its use.
  memset(&td->cred, 0, sizeof td->cred);
  delete td;
}

vexo_p2p_stun_tdata* find(std::vector<vexo_p2p_stun_tdata*>& list, uint32_t magic,
                          const uint8_t* id) {
  for (auto* td : list)
    if (td->magic == magic && memcmp(td->tsx_id, id, 12) == 0) return td;
  return nullptr;
}

// Zeroing cred first means that without a callback key_len is 0 and the strings are empty, so
// messages go out unsigned. A non-zero result makes callers give up with 401.
int get_cred(vexo_p2p_stun_session* s, int incoming, int response, const char* username,
             vexo_p2p_stun_cred* cred) {
  memset(cred, 0, sizeof *cred);
  if (!s->cred_cb.get_cred) return 0;  // no credentials: nothing to add or check
  return s->cred_cb.get_cred(s->cred_cb.user, incoming, response, username, cred);
}

int error_code_of(const vexo_p2p_stun_msg* m) {
  const auto* e = reinterpret_cast<const vexo_p2p_stun_errcode_attr*>(
      vexo_p2p_stun_msg_find_attr(m, VEXO_P2P_STUN_ATTR_ERROR_CODE, 0));
  return e ? e->err_code : -1;
}

// Whether MESSAGE-INTEGRITY applies to a message of this type.
bool auth_applies(const vexo_p2p_stun_msg* m) {
  if (vexo_p2p_stun_is_request(m->type)) return true;
  if (vexo_p2p_stun_is_indication(m->type)) return false;
  if (!vexo_p2p_stun_is_error_response(m->type)) return true;
  const int code = error_code_of(m);
  if (code < 0) {
    P2P_LOGD("STUN error code attribute not present in error response\n");
    return true;
  }
  // These codes reject a request before both sides have agreed on credentials, so there may be no
  // shared key to sign with. For example, 401 gives false and 500 gives true.
  return !(code == 400 || code == 401 || code == 420 || code == 438);
}

int send_packet(vexo_p2p_stun_tdata* td) {
  auto* s = td->sess;
  if (!s->cfg.on_send_msg) return P2P_ENOMEM;
  return s->cfg.on_send_msg(s, td->token, td->pkt, td->pkt_len, &td->dst);
}

void on_tsx_send(vexo_p2p_stun_tsx* tsx, const uint8_t*, size_t) {
  send_packet(static_cast<vexo_p2p_stun_tdata*>(tsx->user));
}

void tsx_on_complete(vexo_p2p_stun_tsx* tsx, int status, const vexo_p2p_stun_msg* resp,
                     const vexo_p2p_sockaddr* src);

void on_cache_expired(p2p_timer* t) {
  auto* td = static_cast<vexo_p2p_stun_tdata*>(t->data);
  unlink(td->sess->cached, td);
  tdata_destroy(td);
}

// Adds SOFTWARE, credentials, MESSAGE-INTEGRITY and FINGERPRINT, encodes, and sends.
int prepare_and_send(vexo_p2p_stun_tdata* td) {
  // Ownership follows the result: after success a request or response belongs to its session list,
  // while an indication, or anything that failed, is still the caller's to destroy.
  auto* s = td->sess;
  vexo_p2p_stun_msg* m = td->msg;
  const bool req = vexo_p2p_stun_is_request(m->type);
  // Clearing the credentials switches off signing below: a 401 response ends up with key_len 0 and
  // gets no MESSAGE-INTEGRITY.
  if (!auth_applies(m)) memset(&td->cred, 0, sizeof td->cred);
  const vexo_p2p_stun_cred& c = td->cred;
  int r = 0;
  if (s->cfg.software[0])
    r = vexo_p2p_stun_msg_add_string_attr(m, VEXO_P2P_STUN_ATTR_SOFTWARE, s->cfg.software,
                                          static_cast<int>(strlen(s->cfg.software)));
  if (!r && req && c.username[0])
    r = vexo_p2p_stun_msg_add_string_attr(m, VEXO_P2P_STUN_ATTR_USERNAME, c.username,
                                          static_cast<int>(strlen(c.username)));
  if (!r && req && c.realm[0])
    r = vexo_p2p_stun_msg_add_string_attr(m, VEXO_P2P_STUN_ATTR_REALM, c.realm,
                                          static_cast<int>(strlen(c.realm)));
  if (!r && req && c.nonce[0])
    r = vexo_p2p_stun_msg_add_string_attr(m, VEXO_P2P_STUN_ATTR_NONCE, c.nonce,
                                          static_cast<int>(strlen(c.nonce)));
  // Order matters: MESSAGE-INTEGRITY covers what comes before it, and STUN requires FINGERPRINT to
  // be the last attribute. A key without a username adds no integrity.
  if (!r && c.key_len > 0 && c.username[0]) r = vexo_p2p_stun_msg_add_msgint_attr(m);
  if (!r && s->cfg.use_fingerprint)
    r = vexo_p2p_stun_msg_add_uint_attr(m, VEXO_P2P_STUN_ATTR_FINGERPRINT, 0);
  if (r) return r;
  vexo_p2p_buf out{td->pkt, sizeof td->pkt};
  vexo_p2p_buf key{const_cast<uint8_t*>(c.key), static_cast<size_t>(c.key_len > 0 ? c.key_len : 0)};
  if ((r = vexo_p2p_stun_msg_encode(m, &out, 0, key)) != 0) return r;
  td->pkt_len = out.len;

  if (req) {
    td->tsx = vexo_p2p_stun_tsx_create(s->cfg.loop, std::max(s->cfg.rto, kMinRto), on_tsx_send,
                                       tsx_on_complete, td);
    if (!td->tsx) return P2P_ENOMEM;
    if ((r = vexo_p2p_stun_tsx_start(td->tsx, td->pkt, td->pkt_len)) != 0) return r;
    s->pending.push_back(td);
    return 0;
  }
  if (vexo_p2p_stun_is_indication(m->type)) return send_packet(td);
  td->timer = p2p_timer_new(s->cfg.loop, td);
  if (!td->timer) return P2P_ENOMEM;
  p2p_timer_start(td->timer, on_cache_expired, kResponseCacheMs, 0);
  // Stored before sending, and the send result is ignored, because a lost response goes out again
  // when the peer repeats its request.
  s->cached.push_back(td);
  send_packet(td);
  return 0;
}

vexo_p2p_stun_tdata* tdata_new(vexo_p2p_stun_session* s, void* token, uint16_t type,
                               const uint8_t* id) {
  auto* td = new (std::nothrow) vexo_p2p_stun_tdata;
  if (!td) return nullptr;
  td->sess = s;
  td->token = token;
  // A null id hands twelve zero bytes to the message builder. The id is then read back from the
  // built message, so the lookup key equals the one in the message.
  uint8_t tid[12] = {};
  if (id) memcpy(tid, id, 12);
  if (vexo_p2p_stun_msg_create(type, s->cfg.magic, tid, &td->msg) != 0) {
    delete td;
    return nullptr;
  }
  memcpy(td->tsx_id, td->msg->tsx_id, 12);
  td->magic = s->cfg.magic;
  return td;
}

int append_clones(vexo_p2p_stun_msg* dst, const vexo_p2p_stun_msg* src) {
  for (unsigned i = 0; src && i < src->attr_count; i++) {
    const int r = vexo_p2p_stun_msg_add_attr2(dst, src->attr[i]);
    if (r) return r;
  }
  return 0;
}

int send_request(vexo_p2p_stun_session* s, void* token, vexo_p2p_stun_req* tmpl, int retried) {
  vexo_p2p_stun_tdata* td = tdata_new(s, token, tmpl->msg.type, tmpl->msg.tsx_id);
  if (!td) return P2P_ENOMEM;
  memcpy(tmpl->msg.tsx_id, td->tsx_id, 12);  // the user finds the request by this id
  td->tmpl = tmpl;
  td->retried = retried;
  vexo_p2p_sockaddr_copy(&td->dst, &tmpl->dst);
  if (get_cred(s, 0, 0, nullptr, &td->cred) != 0) {
    tdata_destroy(td);
    return 401;
  }
  int r = append_clones(td->msg, &tmpl->msg);
  if (!r) r = prepare_and_send(td);
  if (r) {
    P2P_LOGE("stun session send msg failed, ret = %d\n", r);
    unlink(s->pending, td);
    tdata_destroy(td);
  }
  return r;
}

bool string_attr_equals(const vexo_p2p_stun_msg* m, int type, const char* text) {
  const auto* a =
      reinterpret_cast<const vexo_p2p_stun_string_attr*>(vexo_p2p_stun_msg_find_attr(m, type, 0));
  return a && static_cast<size_t>(a->value.len) == strlen(text) &&
         memcmp(a->value.ptr, text, a->value.len) == 0;
}

// Answers a 401/438 challenge of long-term credentials once; true when the request went out again.
bool handle_challenge(vexo_p2p_stun_tdata* td, int status, const vexo_p2p_stun_msg* resp) {
  auto* s = td->sess;
  if ((status != 401 && status != 438) || td->cred.type != VEXO_P2P_STUN_CRED_LONG_TERM || !resp ||
      td->retried)
    return false;
  P2P_LOGD("vexo_p2p_stun_tsx_on_complete: handle challenge\n");
  const auto* realm = reinterpret_cast<const vexo_p2p_stun_string_attr*>(
      vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_REALM, 0));
  const auto* nonce = reinterpret_cast<const vexo_p2p_stun_string_attr*>(
      vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_NONCE, 0));
  if (!realm || !nonce || !s->cred_cb.set_credential) return false;
  // If the server repeats the realm and nonce already sent, another attempt would carry the same
  // values and be refused again. A changed nonce alone is enough to go on.
  if (string_attr_equals(resp, VEXO_P2P_STUN_ATTR_REALM, td->cred.realm) &&
      string_attr_equals(resp, VEXO_P2P_STUN_ATTR_NONCE, td->cred.nonce))
    return false;
  // The callback has to store the new values where get_cred will return them, because send_request
  // asks get_cred afresh.
  if (s->cred_cb.set_credential(s->cred_cb.user, realm->value.ptr, realm->value.len,
                                nonce->value.ptr, nonce->value.len) != 0)
    return false;
  vexo_p2p_stun_req* tmpl = td->tmpl;
  // The retry is a new transaction, so the old id is cleared. send_request writes the id it uses
  // back into the template.
  memset(tmpl->msg.tsx_id, 0, 12);
  return send_request(s, td->token, tmpl, 1) == 0;
}

void tsx_on_complete(vexo_p2p_stun_tsx* tsx, int status, const vexo_p2p_stun_msg* resp,
                     const vexo_p2p_sockaddr* src) {
  auto* td = static_cast<vexo_p2p_stun_tdata*>(tsx->user);
  auto* s = td->sess;
  // Leaving the list first means a repeated response no longer finds this td, and a session
  // destroyed in the callback does not free it a second time.
  unlink(s->pending, td);
  const bool challenged = (status == 401 || status == 438) && resp && !td->retried;
  // The new tdata now holds the token and template, so the old one goes without a callback and the
  // user is told only of the retry's outcome.
  if (handle_challenge(td, status, resp)) {
    tdata_destroy(td);
    return;
  }
  if (challenged && td->cred.type == VEXO_P2P_STUN_CRED_LONG_TERM)
    P2P_LOGD("vexo_p2p_stun_tsx_on_complete: handle challenge failed\n");
  else
    P2P_LOGD("vexo_p2p_stun_tsx_on_complete\n");
  // The tdata is off every list: the callback may destroy the session.
  auto cb = s->cfg.on_request_complete;
  void* token = td->token;
  vexo_p2p_stun_req* tmpl = td->tmpl;
  // The callback may free the template or destroy the session, so neither may be used after this
  // call.
  if (cb) cb(s, token, tmpl, status, resp, src);
  tdata_destroy(td);
}

// A request without a USERNAME is refused. The refusal is only returned, up through on_rx_pkt; no
// error response is sent from here.
int authenticate_req(vexo_p2p_stun_session* s, const vexo_p2p_buf pkt,
                     const vexo_p2p_stun_msg* msg) {
  const auto* user = reinterpret_cast<const vexo_p2p_stun_string_attr*>(
      vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_USERNAME, 0));
  if (!user) {
    P2P_LOGE("authenticate_req failed, no username\n");
    return 401;
  }
  // One byte is kept for the terminator: 63 bytes fit, 64 are refused.
  if (!user->value.ptr || user->value.len >= 64) {
    P2P_LOGE("authenticate_req failed, invalid username\n");
    return 401;
  }
  char name[64];
  memcpy(name, user->value.ptr, user->value.len);
  name[user->value.len] = 0;
  vexo_p2p_stun_cred cred;
  const int r = get_cred(s, 1, 0, name, &cred);
  if (r) {
    P2P_LOGE("authenticate_req failed, get_cred = %d\n", r);
    return 401;
  }
  const int a = vexo_p2p_stun_authenticate_request(pkt, msg, cred.username, cred.key, cred.key_len);
  memset(&cred, 0, sizeof cred);
  return a;
}

}  // namespace

int vexo_p2p_stun_config_init(vexo_p2p_stun_config* cfg) {
  if (!cfg) return P2P_EINVAL;
  memset(cfg, 0, sizeof *cfg);
  cfg->rto = kMinRto;
  cfg->magic = VEXO_P2P_STUN_MAGIC;
  strcpy(cfg->software, "vexo_p2p_sdk_v3.3.1");
  return 0;
}

int vexo_p2p_stun_session_create(const vexo_p2p_stun_config* cfg, vexo_p2p_stun_session** out) {
  if (!cfg || !out) return P2P_EINVAL;
  auto* s = new (std::nothrow) vexo_p2p_stun_session;
  if (!s) return P2P_ENOMEM;
  s->cfg = *cfg;
  s->cfg.software[sizeof s->cfg.software - 1] = 0;
  *out = s;
  return 0;
}

void vexo_p2p_stun_session_set_cb(vexo_p2p_stun_session* s, const vexo_p2p_stun_cred_cb* cb) {
  if (s && cb) s->cred_cb = *cb;
}

void vexo_p2p_stun_session_set_user_data(vexo_p2p_stun_session* s, void* user) {
  if (s) s->user = user;
}

void* vexo_p2p_stun_session_get_user_data(vexo_p2p_stun_session* s) {
  return s ? s->user : nullptr;
}

// Pending requests are dropped without on_request_complete, so their owners must release the
// templates themselves.
void vexo_p2p_stun_session_destroy(vexo_p2p_stun_session* s) {
  if (!s) return;
  for (auto* td : s->pending) tdata_destroy(td);
  for (auto* td : s->cached) tdata_destroy(td);
  delete s;
}

int vexo_p2p_stun_session_send_request(vexo_p2p_stun_session* s, void* token,
                                       vexo_p2p_stun_req* tmpl) {
  if (!s || !tmpl) return P2P_EINVAL;
  return send_request(s, token, tmpl, 0);
}

int vexo_p2p_stun_session_send_indication(vexo_p2p_stun_session* s, void* token,
                                          vexo_p2p_stun_req* tmpl) {
  if (!s || !tmpl) return P2P_EINVAL;
  // Joins the bare method with the indication class bits, so a template typed as a request works
  // here: Binding 0x0001 becomes 0x0011.
  const uint16_t type =
      static_cast<uint16_t>(vexo_p2p_stun_method(tmpl->msg.type) | VEXO_P2P_STUN_INDICATION_CLASS);
  vexo_p2p_stun_tdata* td = tdata_new(s, token, type, nullptr);
  if (!td) return P2P_ENOMEM;
  vexo_p2p_sockaddr_copy(&td->dst, &tmpl->dst);
  int r = append_clones(td->msg, &tmpl->msg);
  if (!r) r = prepare_and_send(td);
  tdata_destroy(td);
  return r;
}

int vexo_p2p_stun_session_respond(vexo_p2p_stun_session* s, void* token,
                                  const vexo_p2p_stun_msg* req, const vexo_p2p_stun_msg* extra,
                                  int err_code, const char* reason, const vexo_p2p_sockaddr* dst) {
  if (!s || !req || !dst) return P2P_EINVAL;
  auto* td = new (std::nothrow) vexo_p2p_stun_tdata;
  if (!td) return P2P_ENOMEM;
  td->sess = s;
  td->token = token;
  int r = vexo_p2p_stun_msg_create_response(req, err_code, reason, &td->msg);
  if (r) {
    delete td;
    return r;
  }
  // The id and magic are taken from the request because on_rx_pkt uses them to recognise a repeat
  // of it.
  memcpy(td->tsx_id, req->tsx_id, 12);
  td->magic = req->magic;
  vexo_p2p_sockaddr_copy(&td->dst, dst);
  if (get_cred(s, 0, 1, nullptr, &td->cred) != 0) {
    tdata_destroy(td);
    return 401;
  }
  r = append_clones(td->msg, extra);
  if (!r) r = prepare_and_send(td);
  if (r) {
    unlink(s->cached, td);
    tdata_destroy(td);
  }
  return r;
}

// Relies on the id that send_request stored in the template. A request that has completed or was
// cancelled is no longer found and gives P2P_EINVAL.
int vexo_p2p_stun_session_retransmit(vexo_p2p_stun_session* s, const vexo_p2p_stun_req* tmpl) {
  if (!s || !tmpl) return P2P_EINVAL;
  vexo_p2p_stun_tdata* td = find(s->pending, s->cfg.magic, tmpl->msg.tsx_id);
  if (!td) return P2P_EINVAL;
  return vexo_p2p_stun_tsx_retransmit(td->tsx);
}

// No completion callback follows. After success the session no longer points to the template, so
// the caller may free it.
int vexo_p2p_stun_session_cancel(vexo_p2p_stun_session* s, const vexo_p2p_stun_req* tmpl) {
  if (!s || !tmpl) return P2P_EINVAL;
  vexo_p2p_stun_tdata* td = find(s->pending, s->cfg.magic, tmpl->msg.tsx_id);
  if (!td) return P2P_EINVAL;
  unlink(s->pending, td);
  tdata_destroy(td);
  return 0;
}

int vexo_p2p_stun_session_on_rx_pkt(vexo_p2p_stun_session* s, void* token, const uint8_t* pkt,
                                    size_t len, size_t* parsed, const vexo_p2p_sockaddr* src) {
  if (!s || !pkt) return P2P_EINVAL;
  vexo_p2p_buf in{const_cast<uint8_t*>(pkt), len};
  vexo_p2p_stun_msg *msg = nullptr, *err = nullptr;
  int r = vexo_p2p_stun_msg_decode(in, 0, &msg, parsed, &err);
  if (r) {
    // The decoder may supply an error reply for a bad packet. It is sent unsigned and not cached,
    // and the decode error is returned whether or not the reply went out.
    if (err && s->cfg.on_send_msg && src) {
      uint8_t out[kPacketSize];
      vexo_p2p_buf ob{out, sizeof out};
      if (vexo_p2p_stun_msg_encode(err, &ob, 0, {}) == 0)
        s->cfg.on_send_msg(s, token, out, ob.len, src);
    }
    vexo_p2p_stun_msg_free(err);
    return r;
  }
  if (vexo_p2p_stun_is_response(msg->type)) {
    vexo_p2p_stun_tdata* td =
        msg->magic == s->cfg.magic ? find(s->pending, s->cfg.magic, msg->tsx_id) : nullptr;
    // A response that arrives after completion or cancel ends here and counts as handled, not as
    // an error.
    if (!td) {
      P2P_LOGD("on_incoming_response cant find tdata!\n");
      vexo_p2p_stun_msg_free(msg);
      return 0;
    }
    // Verified only if the request had a key and this response type carries integrity, so a 401
    // goes on to the challenge handling. A response that fails leaves the request pending.
    if (td->cred.key_len > 0 && auth_applies(msg)) {
      vexo_p2p_stun_cred cred;
      int a = get_cred(s, 1, 1, nullptr, &cred) ? 401 : 0;
      if (!a) a = vexo_p2p_stun_authenticate_response(in, msg, cred.key, cred.key_len);
      memset(&cred, 0, sizeof cred);
      if (a) {
        P2P_LOGE("on_incoming_response vexo_p2p_stun_authenticate_response status:%d!\n", a);
        vexo_p2p_stun_msg_free(msg);
        return a;
      }
    }
    // This can complete the request, free td and, through the user's callback, destroy the
    // session. Only msg may be used afterwards.
    vexo_p2p_stun_tsx_on_rx_response(td->tsx, msg, src);
    vexo_p2p_stun_msg_free(msg);
    return 0;
  }
  if (vexo_p2p_stun_is_request(msg->type)) {
    // A repeat is answered from the stored packet before authentication, and on_rx_request is not
    // called for it.
    if (vexo_p2p_stun_tdata* c = find(s->cached, msg->magic, msg->tsx_id);
        c && c->magic == s->cfg.magic) {
      send_packet(c);
      vexo_p2p_stun_msg_free(msg);
      return 0;
    }
    r = authenticate_req(s, in, msg);
    if (r) {
      P2P_LOGE("authenticate_req ret = %d\n", r);
    } else {
      // msg is freed once the handler returns, so a handler that answers later must keep its own
      // copy.
      r = s->cfg.on_rx_request ? s->cfg.on_rx_request(s, token, msg, src) : P2P_ENOMEM;
    }
    vexo_p2p_stun_msg_free(msg);
    return r;
  }
  if (s->cfg.on_rx_indication) s->cfg.on_rx_indication(s, token, msg, src);
  vexo_p2p_stun_msg_free(msg);
  return 0;
}

void vexo_p2p_stun_req_init(vexo_p2p_stun_req* tmpl, uint16_t method, const vexo_p2p_sockaddr* dst,
                            void* user) {
  // Overwrites without freeing, so a template that holds attributes needs vexo_p2p_stun_req_clear
  // first.
  memset(tmpl, 0, sizeof *tmpl);
  tmpl->msg.type = method;
  tmpl->msg.magic = VEXO_P2P_STUN_MAGIC;
  if (dst) vexo_p2p_sockaddr_copy(&tmpl->dst, dst);
  tmpl->user = user;
}

// Type, id, destination and user pointer stay as they were. The zero count makes a second call do
// nothing.
void vexo_p2p_stun_req_clear(vexo_p2p_stun_req* tmpl) {
  if (!tmpl) return;
  for (unsigned i = 0; i < tmpl->msg.attr_count; i++) vexo_p2p_stun_attr_free(tmpl->msg.attr[i]);
  tmpl->msg.attr_count = 0;
}

void vexo_p2p_stun_short_term_cred(vexo_p2p_stun_cred* cred, const char* username,
                                   const char* password, size_t password_max) {
  cred->type = VEXO_P2P_STUN_CRED_SHORT_TERM;
  snprintf(cred->username, sizeof cred->username, "%s", username ? username : "");
  // The password need not be terminated if password_max bounds it. Only what fits the key is used:
  // 80 characters give a 64-byte key. A null password gives key_len 0, hence no signing. The realm
  // and nonce are not touched, so cred should arrive zeroed, as get_cred ensures.
  const size_t n = password ? std::min(strnlen(password, password_max), sizeof cred->key) : 0;
  if (n) memcpy(cred->key, password, n);
  cred->key_len = static_cast<int>(n);
}
