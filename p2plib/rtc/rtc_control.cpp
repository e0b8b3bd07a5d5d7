// Control commands on the worker, the session list, recent session ids, listen and connect.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

// Carries out control commands on the worker thread and holds the state they share with API
// callers. A caller posts its request as JSON; ctx_process_control_msg checks the envelope and
// passes the args to one handler, which marks sessions or creates one. Results come back through
// ctx->listen: ctx_push_accepted_session queues an entry, and the blocked listen or connect call
// removes the one meant for it. The session list, the recent ids and the listen queue each have
// their own mutex; where a session's own mutex is needed too, it is taken inside sessions_mu.
constexpr size_t kRecentMax = 19;
constexpr uint64_t kRecentAgeMs = 600000;
constexpr int kRetransmitGuardMs = 500;
constexpr int kConnectMinMs = 1000, kConnectMaxMs = 30000;

int cmd_connect(rtc_ctx_t* ctx, const cJSON* args) {
  const char *remote = rtc_json_text(args, "remote_id"), *trace = rtc_json_text(args, "trace_id");
  const cJSON* token = cJSON_GetObjectItem(args, "token");
  const cJSON* timeout = cJSON_GetObjectItem(args, "timeout_ms");
  const cJSON* lan = cJSON_GetObjectItem(args, "lan_mode");
  const cJSON* session = cJSON_GetObjectItem(token, "session");
  if (!remote || !trace || !cJSON_IsObject(token) || !cJSON_IsNumber(timeout) ||
      !cJSON_IsNumber(lan) || !cJSON_IsObject(session)) {
    P2P_LOGE("invalid control msg:connect: invalid args\n");
    return -1;
  }
  const char *uid = rtc_json_text(session, "uid"), *dev = rtc_json_text(session, "devId"),
             *sid = rtc_json_text(session, "sessionId");
  const char *ufrag = rtc_json_text(session, "iceUfrag"),
             *pwd = rtc_json_text(session, "icePassword"), *aes = rtc_json_text(session, "aesKey");
  if (!uid || !dev || !sid || !ufrag || !pwd || !aes) {
    P2P_LOGE("invalid control msg:connect: invalid args\n");
    return -1;
  }
  auto req = std::make_unique<rtc_create_req_t>();
  req->ctx = ctx;
  req->connect_limit_ms = timeout->valueint;
  req->incoming = 0;
  req->channel_count = static_cast<int>(ctx->opt.max_channel_number);
  rtc_copy_text(req->remote_id, sizeof req->remote_id, remote);
  rtc_copy_text(req->session_id, sizeof req->session_id, sid);
  rtc_copy_text(req->trace_id, sizeof req->trace_id, trace);
  rtc_copy_text(req->ice_ufrag, sizeof req->ice_ufrag, ufrag);
  rtc_copy_text(req->ice_pwd, sizeof req->ice_pwd, pwd);
  rtc_copy_text(req->aes_key, sizeof req->aes_key, aes);
  int tokens = 0;
  auto store = [&tokens](char* dst, const cJSON* v) {
    char* text = cJSON_PrintUnformatted(v);
    // Text longer than RTC_TOKEN_MAX is left out whole and not counted, since JSON cut in the
    // middle would no longer parse. A null from a failed print is skipped the same way.
    if (text && strlen(text) <= RTC_TOKEN_MAX) {
      rtc_copy_text(dst, RTC_TOKEN_MAX + 1, text);
      tokens++;
    }
    cJSON_free(text);
  };
  const cJSON* ices = cJSON_GetObjectItem(token, "ices");
  if (cJSON_IsArray(ices)) store(req->ice_token, ices);
  // Relay parts are stored only when lan_mode is 0. With lan_mode 1 and a token holding just
  // udpRelay, tokens stays 0 and the command returns -1; an ices array counts even when empty,
  // because it prints as [].
  if (lan->valueint == 0) {
    const cJSON *udp = cJSON_GetObjectItem(token, "udpRelay"),
                *tcp = cJSON_GetObjectItem(token, "tcpRelay");
    if (cJSON_IsObject(udp)) store(req->udp_token, udp);
    if (cJSON_IsObject(tcp)) store(req->tcp_token, tcp);
  }
  if (!tokens) {
    P2P_LOGE("format server tokens failed\n");
    return -1;
  }
  int reason = 0;
  rtc_session_t* s = ctx_create_session(ctx, req.get(), &reason);
  if (!s) {
    P2P_LOGE("create rtc session failed\n");
    return -1;
  }
  ctx_insert_session(ctx, s);
  return 0;
}

int cmd_retransmit(rtc_ctx_t* ctx, const cJSON* args) {
  const char *sid = rtc_json_text(args, "session_id"), *remote = rtc_json_text(args, "remote_id"),
             *path = rtc_json_text(args, "path");
  if (!sid || !remote || !path) {
    P2P_LOGE("invalid control msg:retransmit_signaling: invalid args\n");
    return -1;
  }
  rtc_session_t* s = ctx_find_session_by_id(ctx, remote, sid);
  if (!s || s->state != RTC_P2P_CONNECT) return 0;
  // The path is stamped before the time check, so a request too soon to resend still records its
  // path. With the guard at 500 ms, one arriving 300 ms after last_retrans does no more than that.
  rtc_session_stamp_path(s, rtc_path_number(path));
  if (misc_time_expired(s->last_retrans, kRetransmitGuardMs)) rtc_session_retransmit_signaling(s);
  return 0;
}

int cmd_close(rtc_ctx_t* ctx, const cJSON* args) {
  const char* handle = rtc_json_text(args, "handle");
  const cJSON* reason = cJSON_GetObjectItem(args, "reason");
  if (!handle || !cJSON_IsNumber(reason)) {
    P2P_LOGE("invalid control msg:close: invalid args\n");
    return -1;
  }
  // The handle arrives as text. atoi turns text without digits into 0, which ctx_insert_session
  // does not hand out, so such a command matches no session and still returns 0.
  const int h = atoi(handle);
  std::lock_guard<std::mutex> lk(ctx->sessions_mu);
  for (rtc_session_t* s : ctx->sessions) {
    if (s->handle != h) continue;
    // The first local close wins: a second one with another reason leaves close_reason_local as it
    // was. A session already marked by cmd_reset records no reason here either.
    if (s->closed_local.load() == 0) {
      s->closed_local = 1;
      s->close_reason_local = reason->valueint;
    }
    rtc_session_set_reason(s, RTC_CLOSE_LOCAL);
    rtc_session_restart_timer(s);
  }
  return 0;
}

int cmd_set_remote_online(rtc_ctx_t* ctx, const cJSON* args) {
  const char* remote = rtc_json_text(args, "remote_id");
  if (!remote) {
    P2P_LOGE("invalid control msg:set_remote_online: invalid args\n");
    return -1;
  }
  std::lock_guard<std::mutex> lk(ctx->sessions_mu);
  for (rtc_session_t* s : ctx->sessions) {
    if (strcmp(s->req.remote_id, remote) != 0) continue;
    // Each message halves the interval again for every session to that remote: 1000 becomes 500,
    // then 250 on the next one.
    s->retrans_interval /= 2;
    s->remote_online = misc_get_time_ms();
  }
  return 0;
}

int cmd_reset(rtc_ctx_t* ctx, const cJSON* args) {
  const char* id = rtc_json_text(args, "local_id");
  if (!id) {
    P2P_LOGE("invalid control msg:reset: invalid args\n");
    return -1;
  }
  P2P_LOGI("handling reset local id\n");
  {
    std::lock_guard<std::mutex> lk(ctx->sessions_mu);
    for (rtc_session_t* s : ctx->sessions) {
      if (s->closed_local.load() == 0) s->closed_local = 1;
      rtc_session_set_reason(s, RTC_CLOSE_RESET);
      rtc_session_restart_timer(s);
    }
  }
  // The new id only waits here. ctx_worker_iteration moves it into the options once session_count
  // is 0, so the sessions being closed end under the old id. An empty id reads there as nothing
  // pending, and a second reset before the switch replaces the first.
  snprintf(ctx->pending_local_id, sizeof ctx->pending_local_id, "%s", id);
  return 0;
}

int cmd_connect_break(rtc_ctx_t* ctx) {
  std::lock_guard<std::mutex> lk(ctx->sessions_mu);
  for (rtc_session_t* s : ctx->sessions) {
    s->connect_break = 1;
    // Every session gets the connect_break flag, but only one still connecting or negotiating keys
    // gets the close reason; a session in RTC_STREAM is not given it.
    if (s->state == RTC_P2P_CONNECT || s->state == RTC_DTLS_SRTP_KEY_NEGO)
      rtc_session_set_reason(s, RTC_CLOSE_CONNECT_BREAK);
    rtc_session_restart_timer(s);
  }
  return 0;
}

int cmd_listen_break(rtc_ctx_t* ctx) {
  std::lock_guard<std::mutex> lk(ctx->listen_mu);
  // Handle -1 marks the entry as a break, and incoming 1 makes vexo_p2p_rtc_listen pick it up.
  // With no listener waiting, it stays queued and ends the next listen call.
  ctx->listen.push_back({-1, 0, 1, ""});
  ctx->listen_cv.notify_all();
  return 0;
}

// Sessions are looked up by remote id and session id under the list's mutex; the worker alone
// changes the list, so the pointer stays good on the worker thread.
rtc_session_t* find_locked(rtc_ctx_t* ctx, int handle) {
  for (rtc_session_t* s : ctx->sessions)
    if (s->handle == handle) return s;
  return nullptr;
}

}  // namespace

// Dispatches one parsed command. The tree is borrowed: drain_incoming deletes it after the call,
// so handlers must not keep pointers into it. Returns -1 for a malformed or failed command; an
// unknown one is ignored with 0.
int ctx_process_control_msg(rtc_ctx_t* ctx, cJSON* msg) {
  const cJSON* cmd = cJSON_GetObjectItem(msg, "cmd");
  if (!cJSON_IsString(cmd)) {
    P2P_LOGE("invalid control msg: invalid json, no cmd field\n");
    return -1;
  }
  const cJSON* args = cJSON_GetObjectItem(msg, "args");
  // Commands that use no arguments need this object too, which is why the two break calls post an
  // empty one.
  if (!cJSON_IsObject(args)) {
    P2P_LOGE("invalid control msg: invalid json, no args field\n");
    return -1;
  }
  const std::string c = cmd->valuestring;
  P2P_LOGI("process control %s\n", c.c_str());
  if (c == "connect") return cmd_connect(ctx, args);
  if (c == "connect_break") return cmd_connect_break(ctx);
  if (c == "listen_break") return cmd_listen_break(ctx);
  if (c == "retransmit_signaling") return cmd_retransmit(ctx, args);
  if (c == "close") return cmd_close(ctx, args);
  if (c == "set_remote_online") return cmd_set_remote_online(ctx, args);
  if (c == "reset") return cmd_reset(ctx, args);
  return 0;
}

// Records a session id and tells new from repeated: 0 when it was added, -1 when the list still
// holds it. New entries go to the back, so the front is the oldest.
int ctx_add_session(rtc_ctx_t* ctx, const char* session_id) {
  const std::string id(session_id, strnlen(session_id, 64));
  std::lock_guard<std::mutex> lk(ctx->recent_mu);
  for (const auto& e : ctx->recent)
    if (e.session_id == id) return -1;
  const uint64_t now = misc_get_time_ms();
  ctx->recent.push_back({id, now, ""});
  P2P_LOGT("ctx_add_session: session id: %s\n", id.c_str());
  // Trimming runs only after a successful push. The 20th id makes the size 20, above 19, so the
  // first one goes; entries ten minutes old go as well. The new entry has age 0 and stays.
  while (!ctx->recent.empty() &&
         (ctx->recent.size() > kRecentMax || now - ctx->recent.front().added >= kRecentAgeMs)) {
    P2P_LOGT("ctx_del_session: session id: %s\n", ctx->recent.front().session_id.c_str());
    ctx->recent.pop_front();
  }
  return 0;
}

// Keeps at most 63 bytes of the text. An id that is absent or already trimmed is passed over
// without an error.
void ctx_set_session_user_string(rtc_ctx_t* ctx, const char* session_id, const char* user_str) {
  std::lock_guard<std::mutex> lk(ctx->recent_mu);
  for (auto& e : ctx->recent) {
    if (e.session_id != session_id) continue;
    e.user_str.assign(user_str, strnlen(user_str, 63));
    P2P_LOGD("ctx_set_user_string: session id: %s, user str: %s\n", session_id, e.user_str.c_str());
  }
}

std::string ctx_get_session_user_string(rtc_ctx_t* ctx, const char* session_id) {
  std::lock_guard<std::mutex> lk(ctx->recent_mu);
  P2P_LOGD("ctx_get_user_string: session id: %s\n", session_id);
  for (const auto& e : ctx->recent)
    if (e.session_id == session_id) return e.user_str;
  return "";
}

// Gives the session its handle, lists it and takes one reference. Both locks are released before
// ctx_add_session takes recent_mu, so these mutexes do not nest. An id that is already among the
// recent ones does not undo the insertion.
void ctx_insert_session(rtc_ctx_t* ctx, rtc_session_t* s) {
  {
    std::lock_guard<std::mutex> lk(ctx->sessions_mu);
    // The unsigned addition keeps the step defined at the top of the int range. After 5 comes 6;
    // both -1 and a sum of zero lead to 1, so 0 is not used as a handle.
    int h =
        ctx->last_handle == -1 ? 1 : static_cast<int>(static_cast<uint32_t>(ctx->last_handle) + 1u);
    if (h == 0) h = 1;
    ctx->last_handle = h;
    s->handle = h;
    ctx->sessions.push_back(s);
    std::lock_guard<std::mutex> slk(s->mu);
    s->refcount++;
  }
  ctx_add_session(ctx, s->req.session_id);
}

// The count is raised while sessions_mu is still held, leaving no gap between finding the session
// and holding it. Each non-null result needs one ctx_put_session.
rtc_session_t* ctx_get_session(rtc_ctx_t* ctx, int handle) {
  std::lock_guard<std::mutex> lk(ctx->sessions_mu);
  rtc_session_t* s = find_locked(ctx, handle);
  if (s) {
    std::lock_guard<std::mutex> slk(s->mu);
    s->refcount++;
  }
  return s;
}

// Gives back one reference and accepts null. It only lowers the count; reaching zero frees nothing
// here.
void ctx_put_session(rtc_session_t* s) {
  if (!s) return;
  std::lock_guard<std::mutex> slk(s->mu);
  s->refcount--;
}

// Both ids must match. No reference is taken, unlike in ctx_get_session, so the result is for the
// worker thread only.
rtc_session_t* ctx_find_session_by_id(rtc_ctx_t* ctx, const char* remote_id,
                                      const char* session_id) {
  std::lock_guard<std::mutex> lk(ctx->sessions_mu);
  for (rtc_session_t* s : ctx->sessions)
    if (strcmp(s->req.remote_id, remote_id) == 0 && strcmp(s->req.session_id, session_id) == 0)
      return s;
  return nullptr;
}

// Reports a session's outcome once: result 1 in RTC_STREAM, -1 in any other state. The incoming
// flag picks the receiver: 1 goes to vexo_p2p_rtc_listen, 0 to the connect call waiting for the
// same session id.
void ctx_push_accepted_session(rtc_session_t* s) {
  if (s->accepted_notified) return;
  s->accepted_notified = 1;
  rtc_ctx_t* ctx = s->ctx;
  std::lock_guard<std::mutex> lk(ctx->listen_mu);
  ctx->listen.push_back(
      {s->handle, s->state == RTC_STREAM ? 1 : -1, s->req.incoming, s->req.session_id});
  // Listen and connect callers share one condition variable but test for different entries, so
  // waking a single waiter could pick the wrong one and leave the right one asleep.
  ctx->listen_cv.notify_all();
}

// ---- listen and connect --------------------------------------------------------------------

int vexo_p2p_rtc_listen(void) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("p2p sdk not inited\n");
    return -1;
  }
  P2P_LOGI("try listen\n");
  // Each round takes one incoming entry. A failed session is closed and the wait starts again, so
  // the caller gets only the handle of a session that came up, or -16 for a break or shutdown.
  for (;;) {
    rtc_listen_entry e;
    {
      std::unique_lock<std::mutex> lk(ctx->listen_mu);
      auto has = [ctx] {
        return ctx->quit.load() ||
               std::any_of(ctx->listen.begin(), ctx->listen.end(),
                           [](const rtc_listen_entry& x) { return x.incoming == 1; });
      };
      ctx->listen_cv.wait(lk, has);
      if (ctx->quit.load()) return -16;
      auto it = std::find_if(ctx->listen.begin(), ctx->listen.end(),
                             [](const rtc_listen_entry& x) { return x.incoming == 1; });
      e = *it;
      ctx->listen.erase(it);
    }
    if (e.handle < 0) {
      P2P_LOGI("listen break\n");
      return -16;
    }
    if (e.result >= 0) {
      P2P_LOGI("listen result %d\n", e.handle);
      return e.handle;
    }
    P2P_LOGI("accept failed session\n");
    vexo_p2p_rtc_close(e.handle, 0);
  }
}

int vexo_p2p_rtc_listen_break(void) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("p2p sdk not inited\n");
    return -1;
  }
  P2P_LOGI("break listen\n");
  return ctx_post_control_msg(ctx, "{\"cmd\":\"listen_break\",\"args\":{}}");
}

// Returns once the command is queued, without waiting for the worker to mark the sessions.
int vexo_p2p_rtc_connect_break(void) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  P2P_LOGI("connect break\n");
  return ctx_post_control_msg(ctx, "{\"cmd\":\"connect_break\",\"args\":{}}");
}

namespace {

// Fills or checks the token's "session" member; the session id, or empty when the token is refused.
std::string prepare_connect_token(cJSON* token, int lan_mode) {
  // In hex mode n counts digits, not bytes: 32 draws 16 random bytes and prints two digits for
  // each.
  auto random_text = [](int n, bool hex) {
    std::string s(static_cast<size_t>(n), '0');
    if (hex) {
      uint8_t b[32];
      misc_random_fill(b, static_cast<size_t>(n / 2));
      char buf[80];
      misc_bytes_to_hex(buf, sizeof buf, b, static_cast<size_t>(n / 2), nullptr);
      return std::string(buf);
    }
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    misc_random_string(buf.data(), n + 1);
    return std::string(buf.data());
  };
  cJSON* session = cJSON_GetObjectItem(token, "session");
  if (!session) {
    session = cJSON_AddObjectToObject(token, "session");
    cJSON_AddStringToObject(session, "uid", "");
    cJSON_AddStringToObject(session, "devId", "");
    cJSON_AddStringToObject(session, "sessionId", random_text(32, false).c_str());
    cJSON_AddStringToObject(session, "icePassword", random_text(24, false).c_str());
    cJSON_AddStringToObject(session, "iceUfrag", random_text(4, false).c_str());
    // The key is read as hex digits: any other character would weaken it.
    cJSON_AddStringToObject(session, "aesKey", random_text(32, true).c_str());
  } else {
    if (!cJSON_IsObject(session)) return "";
    for (const char* name : {"sessionId", "icePassword", "iceUfrag", "aesKey"}) {
      cJSON* v = cJSON_GetObjectItem(session, name);
      if (!cJSON_IsString(v)) return "";
      // In LAN mode the supplied values are replaced by random ones of the same length, session id
      // included, so the caller must wait for the returned id and not the one it passed in. The
      // key comes as digit pairs, so an odd length drops by one: 33 becomes 32.
      if (lan_mode) {
        const int n = static_cast<int>(strlen(v->valuestring));
        const bool hex = strcmp(name, "aesKey") == 0;
        cJSON_SetValuestring(v, random_text(hex ? (n & ~1) : n, hex).c_str());
      }
    }
  }
  // The conversion to std::string copies the id, which has to outlive the tree: the caller deletes
  // that before it waits.
  return cJSON_GetObjectItem(session, "sessionId")->valuestring;
}

}  // namespace

// Posts a connect command and blocks until its session reports. Returns the handle, -1 without a
// context, -5 when the token is refused or the command cannot be queued, and -3 when the session
// fails or no result comes.
int vexo_p2p_rtc_connect(const char* remote_id, const char* token, int token_len,
                         const char* trace_id, int lan_mode, int timeout_ms) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("p2p sdk not inited\n");
    return -1;
  }
  P2P_LOGI("try connect to %s, token len = %d\n", remote_id ? remote_id : "", token_len);
  // 200 becomes 1000 and 60000 becomes 30000. The wait below adds 20000 to this, so it lasts
  // between 21 and 50 seconds at most.
  timeout_ms = std::min(std::max(timeout_ms, kConnectMinMs), kConnectMaxMs);
  cJSON* tok = (token && token_len > 0)
                   ? cJSON_ParseWithLength(token, static_cast<size_t>(token_len))
                   : nullptr;
  const std::string sid = cJSON_IsObject(tok) ? prepare_connect_token(tok, lan_mode) : "";
  if (sid.empty()) {
    P2P_LOGE("connect failed: invalid token\n");
    cJSON_Delete(tok);
    return -5;
  }
  cJSON* cmd = cJSON_CreateObject();
  cJSON_AddStringToObject(cmd, "cmd", "connect");
  cJSON* args = cJSON_AddObjectToObject(cmd, "args");
  cJSON_AddStringToObject(args, "remote_id", remote_id ? remote_id : "");
  // The command tree owns the token from here on, so deleting cmd frees both.
  cJSON_AddItemToObject(args, "token", tok);
  cJSON_AddStringToObject(args, "trace_id", trace_id ? trace_id : "");
  cJSON_AddNumberToObject(args, "timeout_ms", timeout_ms);
  cJSON_AddNumberToObject(args, "lan_mode", lan_mode);
  char* text = cJSON_PrintUnformatted(cmd);
  cJSON_Delete(cmd);
  // Built with the JSON library, so a long token is never cut short.
  const int posted = text ? ctx_post_control_msg(ctx, text) : -1;
  cJSON_free(text);
  if (posted != 0) return -5;
  // The session gives up by itself after its limit; the wait has a deadline all the same.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + 20000);
  rtc_listen_entry e{-1, -1, 0, ""};
  bool found = false;
  {
    std::unique_lock<std::mutex> lk(ctx->listen_mu);
    auto match = [&] {
      return std::find_if(ctx->listen.begin(), ctx->listen.end(), [&](const rtc_listen_entry& x) {
        return x.incoming == 0 && x.session_id == sid;
      });
    };
    // The queue is tested before the first sleep, so a result that arrives between the post and
    // this wait is not missed. Shutdown ends the wait as well and is told apart below.
    found = ctx->listen_cv.wait_until(
        lk, deadline, [&] { return ctx->quit.load() || match() != ctx->listen.end(); });
    if (found && !ctx->quit.load()) {
      auto it = match();
      e = *it;
      ctx->listen.erase(it);
    } else {
      found = false;
    }
  }
  if (found && e.result >= 0) {
    P2P_LOGI("connect to %s result %d\n", remote_id ? remote_id : "", e.handle);
    return e.handle;
  }
  // A failed session still has a handle. It is closed here because the caller receives only -3 and
  // could not do it.
  if (found) vexo_p2p_rtc_close(e.handle, 0);
  P2P_LOGI("connect to %s timeout\n", remote_id ? remote_id : "");
  return -3;
}
