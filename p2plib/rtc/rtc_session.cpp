// RTC sessions: creation, the four-state machine, transports and their callbacks, release.
#include <cstring>
#include <new>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/relay/tcp_relay.h"
#include "p2plib/relay/udp_relay.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

// Indexed by s->state in rtc_session_run, as kHandlers is, so the order of both has to follow the
// state numbers.
constexpr const char* kStateNames[] = {"P2P_CONNECT", "DTLS_SRTP_KEY_NEGO", "STREAM", "FAILED"};
constexpr int kNominationWaitMs = 200;
constexpr int kDtlsSlowMs = 10;

struct Transition {
  int state, result, next;
};
// rtc_session_run looks up the pair of state and result here. A pair without a row, such as STREAM
// with DONE, makes the state invalid, and no handler runs after that. FAILED has a row for PENDING
// alone, so a failed session stays there until it is released.
constexpr Transition kTransitions[] = {
    {RTC_P2P_CONNECT, RTC_RESULT_DONE, RTC_DTLS_SRTP_KEY_NEGO},
    {RTC_P2P_CONNECT, RTC_RESULT_FAILED, RTC_FAILED},
    {RTC_P2P_CONNECT, RTC_RESULT_PENDING, RTC_P2P_CONNECT},
    {RTC_DTLS_SRTP_KEY_NEGO, RTC_RESULT_DONE, RTC_STREAM},
    {RTC_DTLS_SRTP_KEY_NEGO, RTC_RESULT_FAILED, RTC_FAILED},
    {RTC_DTLS_SRTP_KEY_NEGO, RTC_RESULT_PENDING, RTC_DTLS_SRTP_KEY_NEGO},
    {RTC_STREAM, RTC_RESULT_FAILED, RTC_FAILED},
    {RTC_STREAM, RTC_RESULT_PENDING, RTC_STREAM},
    {RTC_FAILED, RTC_RESULT_PENDING, RTC_FAILED},
};

rtc_session_t* session_of_ice(vexo_p2p_ice* ice) {
  return static_cast<rtc_session_t*>(vexo_p2p_ice_get_user_data(ice));
}

// ---- transports ----------------------------------------------------------------------------

void on_status(rtc_session_t* s, int* slot, int status, const char* name) {
  P2P_LOGI("rtc session %d on %s status: %d, cost: %llu\n", s->handle, name, status,
           static_cast<unsigned long long>(misc_get_time_ms() - s->t_created));
  // A status can rise or turn negative, but a late lower one is ignored: with 2 stored after data
  // came in, a repeated 1 changes nothing, while -1 is stored and takes the transport out of use.
  if (status < 0 || status > *slot) {
    *slot = status;
    rtc_session_transport_update(s);
  }
  // Runs the handlers at once, so a transport that has just come up or failed moves the session on
  // without waiting for the timer.
  rtc_session_run(s, false);
}

void on_data(rtc_session_t* s, int* slot, const uint8_t* data, int len, const char* name) {
  // Status 1 means connected; the first data received raises it to 2, which
  // rtc_session_transport_update ranks above a transport that is merely connected. Later packets
  // find 2 and skip the update.
  if (*slot == 1) {
    *slot = 2;
    rtc_session_transport_update(s);
    P2P_LOGI("rtc %d on %s data, cost: %llu\n", s->handle, name,
             static_cast<unsigned long long>(misc_get_time_ms() - s->t_created));
  }
  rtc_session_on_data(s, data, len);
}

void rtc_on_ice_status(vexo_p2p_ice* ice, int status) {
  if (rtc_session_t* s = session_of_ice(ice)) on_status(s, &s->ice_status, status, "ice");
}
void rtc_on_ice_data(vexo_p2p_ice* ice, const uint8_t* data, size_t len, const vexo_p2p_sockaddr*) {
  if (rtc_session_t* s = session_of_ice(ice))
    on_data(s, &s->ice_status, data, static_cast<int>(len), "ice");
}
void rtc_on_nat_type(vexo_p2p_ice* ice, int family, int type) {
  rtc_session_t* s = session_of_ice(ice);
  if (!s) return;
  if (family == VEXO_P2P_AF_INET) s->nat4 = type;
  if (family == VEXO_P2P_AF_INET6) s->nat6 = type;
}
void rtc_on_udp_status(relay_tp_t* tp, int status) {
  if (auto* s = static_cast<rtc_session_t*>(vexo_p2p_udp_get_user_data(tp)))
    on_status(s, &s->udp_status, status, "udp");
}
void rtc_on_udp_data(relay_tp_t* tp, const uint8_t* data, int len) {
  if (auto* s = static_cast<rtc_session_t*>(vexo_p2p_udp_get_user_data(tp)))
    on_data(s, &s->udp_status, data, len, "udp");
}
void rtc_on_tcp_status(relay_tp_t* tp, int status) {
  if (auto* s = static_cast<rtc_session_t*>(vexo_p2p_tcp_get_user_data(tp)))
    on_status(s, &s->tcp_status, status, "tcp");
}
void rtc_on_tcp_data(relay_tp_t* tp, const uint8_t* data, int len) {
  if (auto* s = static_cast<rtc_session_t*>(vexo_p2p_tcp_get_user_data(tp)))
    on_data(s, &s->tcp_status, data, len, "tcp");
}

// Returns 0 also when there is no token or the creation fails, because a P2P session can still
// connect through a relay. Only -1 ends the session.
int start_ice(rtc_session_t* s) {
  if (!s->req.ice_token[0]) return 0;
  auto opt = std::make_unique<vexo_p2p_ice_opt>();
  opt->on_candidate = rtc_on_local_candidate;
  opt->on_complete = rtc_on_ice_status;
  opt->on_rx_data = rtc_on_ice_data;
  opt->on_nat_type = rtc_on_nat_type;
  opt->role = s->req.incoming ? VEXO_P2P_ICE_ROLE_CONTROLLING : VEXO_P2P_ICE_ROLE_CONTROLLED;
  opt->loop = &s->ctx->loop;
  snprintf(opt->local_ufrag, sizeof opt->local_ufrag, "%.7s", s->local.ice_ufrag);
  snprintf(opt->local_pwd, sizeof opt->local_pwd, "%.31s", s->local.ice_pwd);
  opt->nomination_wait = kNominationWaitMs;
  snprintf(opt->ice_servers, sizeof opt->ice_servers, "%s", s->req.ice_token);
  if (vexo_p2p_ice_create(opt.get(), &s->ice) != 0) {
    P2P_LOGE("rtc session %d create ice session failed\n", s->handle);
    s->ice = nullptr;
    return 0;
  }
  // From here on transport_pending counts ICE as undecided, so the connect state waits for it.
  s->ice_status = 0;
  vexo_p2p_ice_set_user_data(s->ice, s);
  // The callbacks find their session through this pointer alone. Without it no status would ever
  // reach the session and it would sit at 0 until the time limit, so this is a hard failure.
  if (vexo_p2p_ice_get_user_data(s->ice) != s) {
    P2P_LOGE("rtc session %d set ice user data failed\n", s->handle);
    return -1;
  }
  // Candidates can arrive by signaling before ICE exists. They are kept in s->remote meanwhile and
  // handed over here; later ones go to ICE directly.
  for (const auto& c : s->remote.candidates) vexo_p2p_ice_add_remote_cand(s->ice, c.text);
  return 0;
}

// Follows the rule of start_ice: a missing token or a failed creation gives 0, so the remaining
// transports get their chance, and only a relay that cannot be tied to its session gives -1.
int start_relay(rtc_session_t* s, int kind) {
  const bool tcp = kind == RELAY_KIND_TCP;
  const char* token = tcp ? s->req.tcp_token : s->req.udp_token;
  if (!token[0]) return 0;
  relay_tp_cfg cfg{};
  cfg.loop = &s->ctx->loop;
  cfg.on_status = tcp ? rtc_on_tcp_status : rtc_on_udp_status;
  cfg.on_data = tcp ? rtc_on_tcp_data : rtc_on_udp_data;
  cfg.role = s->req.incoming;
  snprintf(cfg.local_id, sizeof cfg.local_id, "%s", s->ctx->opt.local_id);
  snprintf(cfg.remote_id, sizeof cfg.remote_id, "%s", s->req.remote_id);
  snprintf(cfg.rtc_session_id, sizeof cfg.rtc_session_id, "%s", s->req.session_id);
  // Points into s->req, which lives as long as the session, not into a local buffer like the other
  // texts.
  cfg.token = token;
  relay_tp_t** slot = tcp ? &s->tcp : &s->udp;
  const int r = tcp ? vexo_p2p_tcp_create(&cfg, slot) : vexo_p2p_udp_create(&cfg, slot);
  if (r != 0) {
    P2P_LOGE("rtc session %d create %s session failed\n", s->handle, tcp ? "tcp" : "udp");
    *slot = nullptr;
    return 0;
  }
  (tcp ? s->tcp_status : s->udp_status) = 0;
  if ((tcp ? vexo_p2p_tcp_set_user_data(*slot, s) : vexo_p2p_udp_set_user_data(*slot, s)) != 0) {
    P2P_LOGE("rtc session %d set %s session user data failed\n", s->handle, tcp ? "tcp" : "udp");
    return -1;
  }
  return 0;
}

void send_offer_or_answer(rtc_session_t* s) {
  const char* type = s->req.incoming ? "answer" : "offer";
  char sdp[4096];
  // A description that cannot be written goes out as an empty text; the message itself is still
  // sent.
  if (sdp_to_string(&s->local, type, sdp, sizeof sdp) < 0) sdp[0] = 0;
  RTC_SIGNALING_MSG* root = rtc_signaling_header(s, type);
  cJSON* m = cJSON_AddObjectToObject(root, "msg");
  cJSON_AddStringToObject(m, "sdp", sdp);
  const std::pair<const char*, const char*> tokens[] = {{"token", s->req.ice_token},
                                                        {"udp_token", s->req.udp_token},
                                                        {"tcp_token", s->req.tcp_token}};
  for (const auto& t : tokens) {
    // The tokens are held as JSON text and parsed back, so the peer gets real arrays and objects
    // instead of quoted strings, as create_from_offer demands. An empty or unreadable token is
    // left out.
    if (cJSON* v = t.second[0] ? cJSON_Parse(t.second) : nullptr)
      cJSON_AddItemToObject(m, t.first, v);
  }
  // Takes over root and deletes it, so neither root nor m may be used afterwards.
  rtc_session_send_message(s, root, type);
  P2P_LOGI("rtc session %d %s sent\n", s->handle, type);
}

// Media and data travel over a connected transport: WebRTC over ICE alone, P2P over any.
bool transport_up(const rtc_session_t* s) {
  if (s->req.webrtc) return s->ice_status >= 1;
  return s->ice_status >= 1 || s->udp_status >= 1 || s->tcp_status >= 1;
}

bool transport_pending(const rtc_session_t* s) {
  if (s->req.webrtc) return s->ice_status == 0;
  return s->ice_status == 0 || s->udp_status == 0 || s->tcp_status == 0;
}

// Hands each received pair of credentials to ICE once: the texts are emptied after use, and a
// later description fills them again for the next run. The first pair also sets t_answer, which
// ends the periodic retransmission, even when the session has no ICE. It has to run after
// start_ice, or the pair would be emptied before ICE could take it.
void hand_credentials(rtc_session_t* s) {
  if (!s->remote.ice_ufrag[0] || !s->remote.ice_pwd[0]) return;
  if (s->ice) vexo_p2p_ice_set_remote_credentials(s->ice, s->remote.ice_ufrag, s->remote.ice_pwd);
  s->remote.ice_ufrag[0] = 0;
  s->remote.ice_pwd[0] = 0;
  if (!s->t_answer) s->t_answer = misc_get_time_ms();
}

// The first run authenticates, prepares the keys, sends the offer or answer and starts the
// transports. Each later run only polls for a break, retransmits if needed and checks whether a
// transport is up. rtc_session_run clears `entered` on a state change, which makes the first part
// run once.
int p2p_connect_handler(rtc_session_t* s) {
  rtc_ctx_t* ctx = s->ctx;
  if (!s->entered) {
    s->entered = true;
    s->state_start = misc_get_time_ms();
    s->state_limit = static_cast<uint32_t>(s->req.connect_limit_ms);
    if (s->req.webrtc && s->req.incoming) {
      const int r =
          ctx->opt.cb.auth
              ? ctx->opt.cb.auth(ctx->opt.local_id, static_cast<int>(strlen(ctx->opt.local_id)),
                                 s->req.auth, static_cast<int>(strlen(s->req.auth)))
              : -1;
      // Without an auth callback r is -1, so incoming WebRTC sessions are refused unless the
      // application supplies one.
      if (r < 0) {
        rtc_session_set_reason(s, RTC_CLOSE_AUTH);
        P2P_LOGE("rtc session %d auth failed(%s)\n", s->handle,
                 ctx->opt.cb.auth ? "refused" : "no callback");
        return RTC_RESULT_FAILED;
      }
      P2P_LOGI("rtc session %d auth success\n", s->handle);
    }
    if (s->req.webrtc && rtc_dtls_init(s) != 0) {
      P2P_LOGE("rtc session %d init mbedtls failed\n", s->handle);
      rtc_session_set_reason(s, RTC_CLOSE_DTLS);
      return RTC_RESULT_FAILED;
    }
    if (!s->req.webrtc && rtc_session_setup_p2p_keys(s) != 0) {
      P2P_LOGE("rtc session %d init mbedtls failed\n", s->handle);
      return RTC_RESULT_FAILED;
    }
    // Has to come before start_ice, which can begin to send candidates: a peer that has not yet
    // seen the offer has no session and drops them.
    send_offer_or_answer(s);
    if (start_ice(s) != 0) return RTC_RESULT_FAILED;
    if (s->req.webrtc) {
      // DTLS and SRTP travel over ICE alone: a relay could never carry this session.
      if (s->req.udp_token[0] || s->req.tcp_token[0])
        P2P_LOGI("rtc session %d: relays not used for webrtc\n", s->handle);
    } else if (start_relay(s, RELAY_KIND_UDP) != 0 || start_relay(s, RELAY_KIND_TCP) != 0) {
      return RTC_RESULT_FAILED;
    }
    rtc_session_transport_update(s);
  }
  if (s->connect_break.load()) {
    P2P_LOGI("rtc session %d connect break\n", s->handle);
    return RTC_RESULT_FAILED;
  }
  hand_credentials(s);
  // The wait is measured from the creation of the session, not from the last send. With an
  // interval of 1000 the resends fall at about 1, 2, 4 and 8 seconds. The floor of 1000 lifts a
  // small start value, 100 for example, after its first use and keeps a zero from staying zero. On
  // the answering side the offer's own credentials have normally set t_answer already.
  if (s->ice_status == 0 && !s->t_answer &&
      misc_time_expired(s->t_created, static_cast<uint32_t>(s->retrans_interval))) {
    rtc_session_retransmit_signaling(s);
    s->retrans_interval *= 2;
    if (s->retrans_interval < 1000) s->retrans_interval = 1000;
  }
  // Closing and the time limit are looked at only while nothing is connected. Once a transport is
  // up the session moves on, and the next states notice a close themselves.
  if (!transport_up(s)) {
    if (s->closed_local.load() || s->closed_remote.load()) {
      P2P_LOGI("rtc session %d close: %d,%d\n", s->handle, s->closed_local.load(),
               s->closed_remote.load());
      return RTC_RESULT_FAILED;
    }
    if (misc_time_expired(s->state_start, s->state_limit)) {
      rtc_session_set_reason(s, RTC_CLOSE_CONNECT);
      P2P_LOGE("rtc session %d connect timeout\n", s->handle);
      return RTC_RESULT_FAILED;
    }
    // One undecided transport is enough to keep waiting: ICE at -1 with UDP at 0 is still pending.
    // When none is left at 0 the session fails at once instead of using up the time limit.
    if (transport_pending(s)) return RTC_RESULT_PENDING;
    rtc_session_set_reason(s, RTC_CLOSE_CONNECT);
    P2P_LOGE("rtc session %d connect failed\n", s->handle);
    return RTC_RESULT_FAILED;
  }
  s->t_connected = misc_get_time_ms();
  return RTC_RESULT_DONE;
}

int dtls_handler(rtc_session_t* s) {
  if (s->connect_break.load()) {
    P2P_LOGI("rtc session %d connect break\n", s->handle);
    return RTC_RESULT_FAILED;
  }
  // P2P sessions got their keys in the connect state and pass straight through to STREAM in the
  // same rtc_session_run call.
  if (!s->req.webrtc) return RTC_RESULT_DONE;
  if (!s->entered) {
    s->entered = true;
    s->state_start = misc_get_time_ms();
    s->state_limit = RTC_DTLS_LIMIT_MS;
  }
  // The first non-zero result is kept and the handshake is not stepped again: 1 is success,
  // anything else a failure.
  if (s->dtls_result == 0) {
    const uint64_t t0 = misc_get_time_ms();
    const int r = rtc_dtls_step(s);
    const uint64_t spent = misc_get_time_ms() - t0;
    if (spent > kDtlsSlowMs)
      P2P_LOGD("mbedtls_ssl_handshake: %llu ms\n", static_cast<unsigned long long>(spent));
    if (r != 0) s->dtls_result = r;
  }
  // Checked after the step and before its result, so a handshake that finishes just as the session
  // closes or loses ICE still fails. No DTLS reason is set then, as DTLS was not the cause.
  if (s->closed_local.load() || s->closed_remote.load() || !transport_up(s))
    return RTC_RESULT_FAILED;
  if (s->dtls_result == 1) return RTC_RESULT_DONE;
  if (s->dtls_result == 0 && !misc_time_expired(s->state_start, s->state_limit))
    return RTC_RESULT_PENDING;
  // Reached when the handshake itself failed or was still unfinished at the time limit.
  rtc_session_set_reason(s, RTC_CLOSE_DTLS);
  return RTC_RESULT_FAILED;
}

// Does the periodic work of a running session. It returns PENDING or FAILED but never DONE, for
// which the transition table has no row.
int stream_handler(rtc_session_t* s) {
  if (!s->entered) {
    s->entered = true;
    ctx_push_accepted_session(s);
    s->state_start = misc_get_time_ms();
    s->t_stream = s->state_start;
    s->last_report = s->state_start;
  }
  // Repeated here because a later offer or answer may bring new credentials while the session is
  // streaming.
  hand_credentials(s);
  if (s->closed_local.load() || s->closed_remote.load()) {
    P2P_LOGI("rtc %d closed by remote or local, local:%d remote:%d\n", s->handle,
             s->closed_local.load(), s->closed_remote.load());
    return RTC_RESULT_FAILED;
  }
  // The status of a transport drops when its callback reports a negative value, so this is how a
  // connection lost in mid-stream is noticed. For P2P all three have to be gone.
  if (!transport_up(s)) {
    P2P_LOGE("rtc %d keepalive failed\n", s->handle);
    rtc_session_set_reason(s, RTC_CLOSE_KEEPALIVE);
    return RTC_RESULT_FAILED;
  }
  if (s->req.webrtc)
    rtc_media_work(s);
  else
    rtc_channels_update(s);
  return RTC_RESULT_PENDING;
}

int failed_handler(rtc_session_t* s) {
  if (!s->entered) {
    // Called here as well as on entering STREAM, so that a session that failed before streaming is
    // handed over too.
    ctx_push_accepted_session(s);
    RTC_SIGNALING_MSG* root = rtc_signaling_header(s, "disconnect");
    cJSON* m = cJSON_AddObjectToObject(root, "msg");
    cJSON_AddNumberToObject(m, "close_reason_local", s->close_reason_local);
    cJSON_AddNumberToObject(m, "close_reason", s->close_reason);
    // Has to precede the closing of the channels below, because a P2P session also sends its
    // signaling through one of them.
    rtc_session_send_message(s, root, "disconnect");
    if (s->req.webrtc)
      rtc_media_close(s);
    else
      rtc_channels_close(s);
    s->entered = true;
    s->t_closed = misc_get_time_ms();
    ctx_session_upload_log_connection(s);
  }
  // A failed session stays in the table until the application has closed it, even if the peer
  // ended it. Moving closed_local from 1 to 2 makes the removal and the release of one reference
  // happen once. The locks are taken as sessions_mu, then s->mu; code that needs both has to keep
  // that order or risk a deadlock.
  if (s->closed_local.load() == 1) {
    rtc_ctx_t* ctx = s->ctx;
    std::lock_guard<std::mutex> lk(ctx->sessions_mu);
    ctx->sessions.remove(s);
    std::lock_guard<std::mutex> slk(s->mu);
    s->refcount--;
    s->closed_local = 2;
  }
  // PENDING ends the loop in rtc_session_run and is also what its release check asks for.
  return RTC_RESULT_PENDING;
}

int (*const kHandlers[])(rtc_session_t*) = {p2p_connect_handler, dtls_handler, stream_handler,
                                            failed_handler};

// Only the session's own timer may release it: a transport callback runs inside that transport.
void on_state_timer(p2p_timer* t) {
  rtc_session_run(static_cast<rtc_session_t*>(t->data), true);
}

}  // namespace

// The offering side made its key in ctx_create_session; the answering side reads it from the
// offer, which must therefore have been parsed into s->remote before the first run of the connect
// state.
int rtc_session_setup_p2p_keys(rtc_session_t* s) {
  if (s->req.incoming && sdp_get_aes_key(&s->remote, s->key, 16) != 0) return -1;
  mbedtls_md_init(&s->hmac);
  // Set before the setup can fail, so rtc_session_free also releases a context that was only
  // partly set up.
  s->hmac_ready = true;
  if (mbedtls_md_setup(&s->hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1) != 0 ||
      mbedtls_md_hmac_starts(&s->hmac, s->key, sizeof s->key) != 0)
    return -1;
  for (rtc_channel_t* c : s->channels) {
    const vexo_p2p_rtc_aes_cb& a = s->ctx->opt.cb.aes;
    // Application hooks, where given, replace mbedtls for every channel. Both directions use the
    // one session key; its length is 128 in bits here and 16 in bytes above.
    if (a.on_create) {
      if (a.on_create(&c->enc_hook, "cbc", "encrypt", s->key, 128) != 0 ||
          a.on_create(&c->dec_hook, "cbc", "decrypt", s->key, 128) != 0)
        return -1;
    } else if (mbedtls_aes_setkey_enc(&c->enc, s->key, 128) != 0 ||
               mbedtls_aes_setkey_dec(&c->dec, s->key, 128) != 0) {
      return -1;
    }
    // Marks this channel alone, so after a failure part way through the list the flags tell which
    // channels have finished their setup.
    c->aes_ready = true;
  }
  return 0;
}

// Reads two hex digits per byte, at most 32 digits, and leaves the rest of the key zero. "0a1f"
// gives 0x0a, 0x1f and fourteen zero bytes; in "0a1" the last digit has no partner and is ignored.
void rtc_key_from_text(const char* text, uint8_t key[16]) {
  memset(key, 0, 16);
  const size_t n = strnlen(text, 64);
  for (size_t i = 0; i < 16 && 2 * i + 1 < n; i++)
    key[i] =
        static_cast<uint8_t>(misc_hex_value(text[2 * i]) << 4 | misc_hex_value(text[2 * i + 1]));
}

// The first reason stays, since later ones tend to be consequences of it: a refused login is not
// overwritten by a failure that follows. 0 stands for no reason yet.
void rtc_session_set_reason(rtc_session_t* s, int reason) {
  if (!s->close_reason) s->close_reason = reason;
}

int rtc_session_any_transport_up(const rtc_session_t* s) {
  return transport_up(s) ? 1 : 0;
}

// Turns the three statuses into sending weights. ICE that has received data takes everything: 2,
// 2, 1 for ICE, UDP and TCP gives 100, 0, 0. Otherwise a relay with data leads, UDP before TCP.
// With no data anywhere the first connected one gets 100 and the others connected get 10, so 0, 1,
// 1 gives 0, 100, 10. With nothing connected all weights are 0.
void rtc_session_transport_update(rtc_session_t* s) {
  const int I = s->ice_status, U = s->udp_status, T = s->tcp_status;
  int wi = 0, wu = 0, wt = 0;
  if (I == 2) {
    wi = 100;
  } else if (U == 2) {
    // ICE can be at most 1 here. It gets full weight beside the relay, so 1, 2, 1 gives 100, 100,
    // 0: the relay is known to deliver, while the direct path has yet to show it.
    wi = I > 0 ? 100 : 0;
    wu = 100;
  } else if (T == 2) {
    wi = I > 0 ? 100 : 0;
    wu = U > 0 ? 10 : 0;
    wt = 100;
  } else if (I == 1) {
    wi = 100;
    wu = U > 0 ? 10 : 0;
    wt = T > 0 ? 10 : 0;
  } else if (U == 1) {
    wu = 100;
    wt = T > 0 ? 10 : 0;
  } else if (T == 1) {
    wt = 100;
  }
  s->ice_pref = wi;
  s->udp_pref = wu;
  s->tcp_pref = wt;
  P2P_LOGI("rtc %d transport update %d: %d %d %d, %d %d %d\n", s->handle, ++s->transport_updates, I,
           U, T, wi, wu, wt);
}

// Called when a session is created and after new signaling or a local candidate, so that the
// handlers act on it without waiting out the current tick.
void rtc_session_restart_timer(rtc_session_t* s) {
  if (s->timer) p2p_timer_start(s->timer, on_state_timer, 0, RTC_STATE_TICK_MS);
}

// Runs handlers until one has to wait. A P2P session whose relay has just connected goes through
// connect, key negotiation and STREAM in a single call. The guard of 8 bounds the loop, although
// the shown transitions only lead forward.
void rtc_session_run(rtc_session_t* s, bool may_free) {
  int result = RTC_RESULT_PENDING;
  for (int guard = 0; guard < 8; guard++) {
    if (s->state < RTC_P2P_CONNECT || s->state > RTC_FAILED) break;
    result = kHandlers[s->state](s);
    int next = RTC_STATE_INVALID;
    for (const auto& t : kTransitions)
      if (t.state == s->state && t.result == result) next = t.next;
    if (next == RTC_STATE_INVALID) {
      s->state = RTC_STATE_INVALID;
      break;
    }
    if (next != s->state)
      P2P_LOGI("rtc session %u state change: %s -> %s\n", static_cast<unsigned>(s->handle),
               kStateNames[s->state], kStateNames[next]);
    // Leaves before `entered` is cleared; otherwise each tick would repeat the entry part of the
    // state, sending the offer again for example.
    if (result == RTC_RESULT_PENDING) break;
    s->entered = false;
    s->state = next;
  }
  int refs;
  {
    // The count is changed under this lock, so it is read under it too. The lock is released
    // before the free below, which destroys the mutex along with the session.
    std::lock_guard<std::mutex> lk(s->mu);
    refs = s->refcount;
  }
  // Released only once failed_handler has taken the session out of the table and nobody holds a
  // reference. This must remain the last statement, as s is gone afterwards.
  if (may_free && result == RTC_RESULT_PENDING && refs == 0 && s->closed_local.load() == 2)
    rtc_session_free(s);
}

// Builds a session and starts its timer, but does not put it in the table: the caller has to
// insert it. On failure it returns null, and *reason stays 0 unless the session limit was the
// cause.
rtc_session_t* ctx_create_session(rtc_ctx_t* ctx, const rtc_create_req_t* req, int* reason) {
  *reason = 0;
  if (ctx->session_count.load() >= static_cast<int>(ctx->opt.max_session_number)) {
    P2P_LOGE("incoming connection refused: %d/%d, sessionid: %s\n", ctx->session_count.load(),
             static_cast<int>(ctx->opt.max_session_number), req->session_id);
    *reason = RTC_CLOSE_TABLE_FULL;
    return nullptr;
  }
  if (ctx->pending_local_id[0]) {
    P2P_LOGE("incoming connection refused: reseting local id\n");
    return nullptr;
  }
  auto* s = new (std::nothrow) rtc_session_t;
  if (!s) return nullptr;
  // Balanced by rtc_session_free, which is why every failure after this point has to go through
  // that function and not a plain delete.
  ctx->session_count++;
  s->ctx = ctx;
  // A full copy, so the caller may release its request as soon as this returns.
  s->req = *req;
  s->t_created = misc_get_time_ms();
  s->sig_out = cJSON_CreateArray();
  s->sig_in = cJSON_CreateArray();
  s->timer = p2p_timer_new(&ctx->loop, s);
  // In DTLS setup terms actpass leaves the choice to the answering side, and this code then
  // answers active, which makes the side that received the offer start the handshake.
  sdp_init(&s->local, req->session_id, ctx->opt.local_id, nullptr, req->ice_ufrag, req->ice_pwd,
           req->incoming ? SDP_SETUP_ACTIVE : SDP_SETUP_ACTPASS);
  sdp_init(&s->remote, nullptr, nullptr, nullptr, nullptr, nullptr, SDP_SETUP_ACTPASS);
  bool ok = s->sig_out && s->sig_in && s->timer;
  if (ok && req->webrtc) {
    ok = rtc_media_create(s) == 0;
    // Only the offering side names media sections here. The answering side derives its description
    // from the offer through sdp_make_answer.
    if (!req->incoming) {
      sdp_add_media(&s->local, "audio0", "audio");
      sdp_add_media(&s->local, "video0", "video");
    }
    sdp_add_rtpmap(&s->local, "PCMU", 0, misc_random_u32(), 8000, 1);
    sdp_add_video_rtpmap(&s->local, "H264", 96, misc_random_u32(), 90000, "42001f");
    sdp_add_rtx(&s->local, 96, 97, misc_random_u32(), 90000);
  } else if (ok) {
    ok = rtc_channels_create(s) == 0;
    if (!req->incoming) sdp_add_media(&s->local, "vexo0", "vexo");
    sdp_add_app_format(&s->local, "AES/KCP", 6001, req->channel_count);
    if (!req->incoming) {
      // The offering side chooses the key and sends it within its description; the answering side
      // picks it up in rtc_session_setup_p2p_keys.
      rtc_key_from_text(req->aes_key, s->key);
      sdp_set_aes_key(&s->local, s->key, 16);
    }
  }
  if (!ok) {
    rtc_session_free(s);
    return nullptr;
  }
  rtc_session_restart_timer(s);
  return s;
}

// Also called for a session whose creation failed half way, so whatever is added here has to cope
// with members that were never set up.
void rtc_session_free(rtc_session_t* s) {
  if (!s) return;
  P2P_LOGI("destroy rtc session %d\n", s->handle);
  if (s->req.webrtc) {
    rtc_dtls_free(s);
    rtc_media_free(s);
  } else {
    rtc_channels_free(s);
  }
  // The transports hold s as their user data, so they have to be gone before the session is
  // deleted.
  vexo_p2p_ice_destroy(s->ice);
  vexo_p2p_tcp_destroy(s->tcp);
  vexo_p2p_udp_destroy(s->udp);
  cJSON_Delete(s->sig_out);
  cJSON_Delete(s->sig_in);
  sdp_free(&s->local);
  sdp_free(&s->remote);
  p2p_timer_free(s->timer);
  if (s->hmac_ready) mbedtls_md_free(&s->hmac);
  s->ctx->session_count--;
  delete s;
}
