// Signaling messages: the two receive stages, sessions made from offers, outgoing paths and
// retransmission.
#include <cctype>
#include <cstring>
#include <memory>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

struct PathName {
  const char* name;
  int number;
};
constexpr PathName kPaths[] = {
    {"lan", RTC_PATH_LAN}, {"http", RTC_PATH_HTTP}, {"relay", RTC_PATH_RELAY}};

// Sets header.path, replacing a path the text already had.
void set_path(cJSON* header, const char* path) {
  // cJSON would accept a second member of the same name, and a lookup would still return the
  // first, older one. The header owns v afterwards.
  cJSON* v = cJSON_CreateString(path);
  if (cJSON_GetObjectItem(header, "path"))
    cJSON_ReplaceItemInObject(header, "path", v);
  else
    cJSON_AddItemToObject(header, "path", v);
}

// Answers an offer for which no session exists, so the header is built from the offer's own, with
// its sender as the receiver. A reason of 0 means the cause has no code.
void refuse_offer(rtc_ctx_t* ctx, const cJSON* hdr, int path, int reason) {
  cJSON* root = cJSON_CreateObject();
  cJSON* h = cJSON_AddObjectToObject(root, "header");
  // A field missing in the offer becomes an empty text, so the reply has the same set of header
  // fields in every case.
  auto add = [&](const char* name, const char* v) { cJSON_AddStringToObject(h, name, v ? v : ""); };
  add("from", ctx->opt.local_id);
  add("to", rtc_json_text(hdr, "from"));
  add("sub_dev_id", rtc_json_text(hdr, "sub_dev_id"));
  add("sessionid", rtc_json_text(hdr, "sessionid"));
  add("moto_id", rtc_json_text(hdr, "moto_id"));
  add("type", "disconnect");
  add("trace_id", rtc_json_text(hdr, "trace_id"));
  cJSON* m = cJSON_AddObjectToObject(root, "msg");
  cJSON_AddNumberToObject(m, "close_reason_local", 0);
  cJSON_AddNumberToObject(m, "close_reason", reason);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  // Goes back by the path the offer came on. An offer that came through a relay gets no reply,
  // since that path has no queue.
  if (text) ctx_queue_outgoing_signaling(ctx, text, path);
  cJSON_free(text);
}

// A P2P offer must bring its session key: without one the channels would be neither secret nor
// authenticated, so such an offer is refused like any session that cannot be made.
bool offer_has_aes_key(const char* sdp_text) {
  if (!sdp_text) return false;
  rtc_sdp_t probe;
  sdp_init(&probe, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  sdp_parse(&probe, sdp_text);
  // 32 hex digits make the 16 bytes of the key. Only the first 32 are examined; anything longer
  // passes too.
  bool ok = strlen(probe.aes_key) >= 32;
  for (int i = 0; ok && i < 32; i++)
    ok = isxdigit(static_cast<unsigned char>(probe.aes_key[i])) != 0;
  sdp_free(&probe);
  return ok;
}

rtc_session_t* create_from_offer(rtc_ctx_t* ctx, const cJSON* hdr, const cJSON* msg, int path) {
  const char* mode = rtc_json_text(msg, "mode");
  const cJSON* token = cJSON_GetObjectItem(msg, "token");
  const cJSON* udp = cJSON_GetObjectItem(msg, "udp_token");
  const cJSON* tcp = cJSON_GetObjectItem(msg, "tcp_token");
  // At least one transport must be offered in the right shape: the ICE token as an array, a relay
  // token as an object. An offer with none is dropped without a disconnect being sent back.
  if (!cJSON_IsArray(token) && !cJSON_IsObject(udp) && !cJSON_IsObject(tcp)) {
    P2P_LOGE("invalid signaling: invalid json, no token field\n");
    return nullptr;
  }
  auto req = std::make_unique<rtc_create_req_t>();
  req->ctx = ctx;
  req->webrtc = mode && strcmp(mode, "webrtc") == 0;
  req->incoming = 1;
  req->connect_limit_ms = RTC_INCOMING_CONNECT_MS;
  req->channel_count = req->webrtc ? 0 : static_cast<int>(ctx->opt.max_channel_number);
  const cJSON* st = cJSON_GetObjectItem(msg, "stream_type");
  req->stream_type = cJSON_IsNumber(st) && st->valueint > 0 ? st->valueint : 0;
  auto store = [](char* dst, const cJSON* v) {
    if (!v) return;
    char* text = cJSON_PrintUnformatted(v);
    // A token that is too long is left out whole. Cut short it would no longer parse when
    // send_offer_or_answer turns it back into JSON; left empty, its transport is simply not
    // started.
    if (text && strlen(text) <= RTC_TOKEN_MAX) rtc_copy_text(dst, RTC_TOKEN_MAX + 1, text);
    cJSON_free(text);
  };
  if (cJSON_IsArray(token)) store(req->ice_token, token);
  if (cJSON_IsObject(udp)) store(req->udp_token, udp);
  if (cJSON_IsObject(tcp)) store(req->tcp_token, tcp);
  rtc_copy_text(req->remote_id, sizeof req->remote_id, rtc_json_text(hdr, "from"));
  rtc_copy_text(req->session_id, sizeof req->session_id, rtc_json_text(hdr, "sessionid"));
  rtc_copy_text(req->sub_dev_id, sizeof req->sub_dev_id, rtc_json_text(hdr, "sub_dev_id"));
  rtc_copy_text(req->moto_id, sizeof req->moto_id, rtc_json_text(hdr, "moto_id"));
  rtc_copy_text(req->trace_id, sizeof req->trace_id, rtc_json_text(hdr, "trace_id"));
  rtc_copy_text(req->auth, sizeof req->auth, rtc_json_text(msg, "auth"));
  misc_random_string(req->ice_ufrag, 5);
  misc_random_string(req->ice_pwd, 25);
  int reason = 0;
  rtc_session_t* s = nullptr;
  if (!req->webrtc && !offer_has_aes_key(rtc_json_text(msg, "sdp"))) {
    P2P_LOGE("incoming connection refused: offer without aes key\n");
  } else {
    s = ctx_create_session(ctx, req.get(), &reason);
  }
  if (!s) {
    P2P_LOGE("create session failed\n");
    refuse_offer(ctx, hdr, path, reason);
    return nullptr;
  }
  // From here on ctx_find_session_by_id can find the session, which the candidates that follow the
  // offer depend on.
  ctx_insert_session(ctx, s);
  return s;
}

// Compares the whole text, so only an exact repeat counts. The same message with another path in
// its header is a different text and is processed again.
bool already_received(const rtc_session_t* s, const char* text) {
  const cJSON* e;
  cJSON_ArrayForEach(e, s->sig_in) {
    const char* c = rtc_json_text(e, "content");
    if (c && strcmp(c, text) == 0) return true;
  }
  return false;
}

// Hands ICE the remote description's candidates (one it knows already only refreshes it).
void give_candidates(rtc_session_t* s) {
  if (!s->ice) return;
  for (const auto& c : s->remote.candidates) vexo_p2p_ice_add_remote_cand(s->ice, c.text);
}

}  // namespace

int rtc_path_number(const char* path) {
  for (const auto& p : kPaths)
    if (path && strcmp(path, p.name) == 0) return p.number;
  // Covers "mqtt", which has no row in the table, as well as an unknown or absent path.
  return RTC_PATH_MQTT;
}

// Keeps the time of the first message on each path. For incoming sessions these stamps also choose
// the way back: rtc_session_send_signaling answers on paths that have one.
void rtc_session_stamp_path(rtc_session_t* s, int path) {
  uint64_t* stamp = path == RTC_PATH_LAN     ? &s->first_lan
                    : path == RTC_PATH_HTTP  ? &s->first_http
                    : path == RTC_PATH_RELAY ? &s->first_relay
                                             : &s->first_mqtt;
  if (!*stamp) *stamp = misc_get_time_ms();
}

// First receive stage: checks only that the header is usable and queues the message for
// ctx_process_signaling_msg, so no session state is changed by the message here. Texts read from a
// relay channel enter here too.
void ctx_set_signaling(rtc_ctx_t* ctx, const char* msg, int len, const char* user_str) {
  if (!msg || len <= 0) return;
  cJSON* root = cJSON_ParseWithLength(msg, static_cast<size_t>(len));
  if (!root) {
    // The text itself is not logged: it may carry credentials.
    P2P_LOGE("set signaling: not a json (%d bytes)\n", len);
    return;
  }
  const cJSON* hdr = cJSON_GetObjectItem(root, "header");
  const char *sid = rtc_json_text(hdr, "sessionid"), *from = rtc_json_text(hdr, "from"),
             *type = rtc_json_text(hdr, "type");
  if (!cJSON_IsObject(hdr) || !sid || !from || !type) {
    P2P_LOGE("set signaling: invalid json\n");
    cJSON_Delete(root);
    return;
  }
  const char* path = rtc_json_text(hdr, "path");
  if (!path) path = "mqtt";
  // Repeats are normal, as the offering side sends over both LAN and MQTT and resends until it has
  // an answer. In place of a known offer a control command is queued that asks for this session's
  // own messages to be sent again, since the peer may have missed them. ctx_add_session is called
  // for offers only.
  if (strcmp(type, "offer") == 0 && ctx_add_session(ctx, sid) != 0) {
    P2P_LOGI("got repeated offer, drop\n");
    cJSON* cmd = cJSON_CreateObject();
    cJSON_AddStringToObject(cmd, "cmd", "retransmit_signaling");
    cJSON* args = cJSON_AddObjectToObject(cmd, "args");
    cJSON_AddStringToObject(args, "session_id", sid);
    cJSON_AddStringToObject(args, "remote_id", from);
    cJSON_AddStringToObject(args, "path", path);
    char* text = cJSON_PrintUnformatted(cmd);
    cJSON_Delete(cmd);
    if (text)
      msg_queue_post(ctx->incoming, RTC_TOPIC_CONTROL, text, static_cast<int>(strlen(text)));
    cJSON_free(text);
  } else {
    msg_queue_post(ctx->incoming, RTC_TOPIC_SIGNALING, msg, len);
  }
  if (user_str) ctx_set_session_user_string(ctx, sid, user_str);
  // sid, from, type and usually path point into root, so it has to outlive their last use above.
  cJSON_Delete(root);
}

// Second receive stage: finds or creates the session and applies the message to it. The caller
// keeps root, which is not deleted on any return. text is the same message in its raw form, used
// to detect repeats and for the record.
void ctx_process_signaling_msg(rtc_ctx_t* ctx, RTC_SIGNALING_MSG* root, const char* text) {
  const cJSON* hdr = cJSON_GetObjectItem(root, "header");
  if (!cJSON_IsObject(hdr)) {
    P2P_LOGE("invalid signaling: invalid json, no header field\n");
    return;
  }
  const char *from = rtc_json_text(hdr, "from"), *to = rtc_json_text(hdr, "to"),
             *sid = rtc_json_text(hdr, "sessionid"), *type = rtc_json_text(hdr, "type");
  if (!from || !to || !sid || !type) {
    P2P_LOGE("invalid signaling: invalid header\n");
    return;
  }
  const int path = rtc_path_number(rtc_json_text(hdr, "path"));
  // Compared with the current local id, so a message addressed to any other id goes no further.
  if (strcmp(to, ctx->opt.local_id) != 0) {
    P2P_LOGE("invalid signaling: invalid local id\n");
    return;
  }
  const cJSON* msg = cJSON_GetObjectItem(root, "msg");
  if (!cJSON_IsObject(msg)) {
    P2P_LOGE("invalid signaling: invalid json, no msg field\n");
    return;
  }
  P2P_LOGI("process signaling %s\n", type);
  rtc_session_t* s = ctx_find_session_by_id(ctx, from, sid);
  // Only an offer can create a session. Anything else that arrives first, a candidate for example,
  // is dropped and not kept for later.
  if (!s) {
    if (strcmp(type, "offer") != 0) {
      P2P_LOGI("can not find rtc session\n");
      return;
    }
    s = create_from_offer(ctx, hdr, msg, path);
    if (!s) return;
  }
  rtc_session_stamp_path(s, path);
  if (already_received(s, text)) return;
  // Recorded before the content is examined, so a malformed message is also recognised when it is
  // repeated.
  rtc_session_record_signaling(s, "incoming", type, text);
  if (strcmp(type, "candidate") == 0) {
    const char* cand = rtc_json_text(msg, "candidate");
    if (!cand) {
      P2P_LOGE("invalid signaling: type: candidate\n");
      return;
    }
    // Stored even when ICE can take it at once: before ICE exists this list is the only place the
    // candidate is kept, and start_ice reads it.
    sdp_add_candidate(&s->remote, cand);
    if (s->ice) vexo_p2p_ice_add_remote_cand(s->ice, cand);
  } else if (strcmp(type, "offer") == 0 || strcmp(type, "answer") == 0) {
    const char* sdp = rtc_json_text(msg, "sdp");
    if (!sdp) {
      P2P_LOGE("invalid signaling: type: sdp\n");
      return;
    }
    // The order matters: the answer is derived from the remote description, and the candidates
    // handed to ICE are those just parsed into it.
    sdp_parse(&s->remote, sdp);
    sdp_make_answer(&s->local, &s->remote, type);
    give_candidates(s);
  } else if (strcmp(type, "disconnect") == 0) {
    // Only marks the session. The state handlers see the flag on their next run and move it to
    // FAILED, where the channels or media are closed.
    s->closed_remote = 1;
    rtc_session_set_reason(s, RTC_CLOSE_REMOTE);
  } else {
    P2P_LOGE("invalid signaling msg type\n");
    return;
  }
  rtc_session_restart_timer(s);
}

// HTTP shares the MQTT queue; a relay has none and gives -1. A result of 0 means only that the
// path has a queue: when that is full the new text is dropped. Texts a session has recorded can
// still go out again through rtc_session_retransmit_signaling.
int ctx_queue_outgoing_signaling(rtc_ctx_t* ctx, const char* text, int path) {
  msg_queue* q = (path == RTC_PATH_MQTT || path == RTC_PATH_HTTP) ? ctx->mqtt_out
                 : path == RTC_PATH_LAN                           ? ctx->lan_out
                                                                  : nullptr;
  if (!q) return -1;
  if (msg_queue_size(q) < RTC_QUEUE_LIMIT)
    msg_queue_post(q, 0, text, static_cast<int>(strlen(text)));
  return 0;
}

int ctx_dispatch_outgoing_signaling(rtc_ctx_t* ctx, const char* text, int path) {
  cJSON* root = cJSON_Parse(text);
  cJSON* hdr = cJSON_GetObjectItem(root, "header");
  if (!cJSON_IsObject(hdr)) {
    cJSON_Delete(root);
    return -1;
  }
  // The receiver reads this field to learn how the message travelled and answers accordingly, so
  // it has to name the path used now and not one left from before.
  set_path(hdr, path == RTC_PATH_LAN ? "lan" : "mqtt");
  char* out = cJSON_PrintUnformatted(root);
  const char *moto = rtc_json_text(hdr, "moto_id"), *to = rtc_json_text(hdr, "to");
  if (out) {
    const int n = static_cast<int>(strlen(out));
    const vexo_p2p_rtc_cb& cb = ctx->opt.cb;
    // LAN messages go by the receiver's id. Otherwise a moto_id takes precedence over it, and with
    // a moto_id present the plain signaling callback is not tried, even if no moto_signaling is
    // set.
    if (path == RTC_PATH_LAN) {
      if (to && to[0] && cb.lan_signaling) cb.lan_signaling(to, out, n);
    } else if (moto && moto[0]) {
      if (cb.moto_signaling) cb.moto_signaling(moto, out, n);
    } else if (to && to[0] && cb.signaling) {
      cb.signaling(to, out, n);
    }
  }
  // Must follow the callbacks, which are given out as well as texts that point into root.
  cJSON_free(out);
  cJSON_Delete(root);
  return 0;
}

// The caller adds its "msg" object and owns root until it passes it to rtc_session_send_message.
RTC_SIGNALING_MSG* rtc_signaling_header(rtc_session_t* s, const char* type) {
  RTC_SIGNALING_MSG* root = cJSON_CreateObject();
  cJSON* h = cJSON_AddObjectToObject(root, "header");
  cJSON_AddStringToObject(h, "from", s->ctx->opt.local_id);
  cJSON_AddStringToObject(h, "to", s->req.remote_id);
  cJSON_AddStringToObject(h, "sub_dev_id", s->req.sub_dev_id);
  cJSON_AddStringToObject(h, "sessionid", s->req.session_id);
  cJSON_AddStringToObject(h, "moto_id", s->req.moto_id);
  cJSON_AddStringToObject(h, "type", type);
  cJSON_AddStringToObject(h, "trace_id", s->req.trace_id);
  return root;
}

void rtc_session_send_message(rtc_session_t* s, RTC_SIGNALING_MSG* root, const char* type) {
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (!text) return;
  // Recorded whether or not any path takes it, because retransmission works from this record.
  rtc_session_record_signaling(s, "outgoing", type, text);
  rtc_session_send_signaling(s, text, 0);
  cJSON_free(text);
}

void rtc_session_send_signaling(rtc_session_t* s, const char* text, int retransmission) {
  rtc_ctx_t* ctx = s->ctx;
  // First sends of a P2P session also go through its own channels, which works without any
  // signaling server once a transport is up. Retransmissions skip this.
  if (!retransmission && !s->req.webrtc && !s->channels.empty()) {
    cJSON* root = cJSON_Parse(text);
    cJSON* hdr = cJSON_GetObjectItem(root, "header");
    if (cJSON_IsObject(hdr)) {
      set_path(hdr, "relay");
      char* relayed = cJSON_PrintUnformatted(root);
      if (relayed) {
        const int n = static_cast<int>(strlen(relayed));
        std::vector<uint8_t> frame(static_cast<size_t>(rtc_relay_frame_size(n)));
        const int size =
            rtc_relay_frame_encode(relayed, n, frame.data(), static_cast<int>(frame.size()));
        // The application's channels are numbered from 0 to channel_count - 1, so with 4 of them
        // signaling uses number 4. A text too long for a frame gives size -1 and is not sent this
        // way. Either failure is only logged, as the queues below do not depend on it.
        const int r =
            size > 0 ? rtc_session_chan_send(s, s->req.channel_count, frame.data(), size, 0) : -1;
        if (r < 0) P2P_LOGW("rtc %d send signaling through relay failed, ret = %d\n", s->handle, r);
      }
      cJSON_free(relayed);
    }
    cJSON_Delete(root);
  }
  // The offering side does not know where the peer can be reached, so it tries LAN and MQTT
  // together. Retransmissions use MQTT alone.
  if (!s->req.incoming) {
    if (!retransmission) ctx_queue_outgoing_signaling(ctx, text, RTC_PATH_LAN);
    ctx_queue_outgoing_signaling(ctx, text, RTC_PATH_MQTT);
    return;
  }
  // The answering side replies only on paths the peer has used, for first sends and
  // retransmissions alike. A peer seen over both gets the message twice.
  if (s->first_mqtt || s->first_http) ctx_queue_outgoing_signaling(ctx, text, RTC_PATH_MQTT);
  if (s->first_lan) ctx_queue_outgoing_signaling(ctx, text, RTC_PATH_LAN);
}

// Feeds two lists: sig_out is what gets retransmitted, sig_in is what already_received searches.
// Any direction other than "outgoing" lands in sig_in.
void rtc_session_record_signaling(rtc_session_t* s, const char* dir, const char* type,
                                  const char* text) {
  cJSON* arr = strcmp(dir, "outgoing") == 0 ? s->sig_out : s->sig_in;
  cJSON* e = cJSON_CreateObject();
  cJSON_AddStringToObject(e, "type", type);
  // JSON numbers are doubles here, which hold milliseconds exactly up to 2^53, far beyond any
  // present time.
  cJSON_AddNumberToObject(e, "time", static_cast<double>(misc_get_time_ms()));
  cJSON_AddStringToObject(e, "content", text);
  cJSON_AddItemToArray(arr, e);
}

void rtc_session_retransmit_signaling(rtc_session_t* s) {
  P2P_LOGI("rtc session %d retransmit signaling, time: %llu\n", s->handle,
           static_cast<unsigned long long>(misc_get_time_ms()));
  s->last_retrans = misc_get_time_ms();
  const cJSON* e;
  // Goes through the record in its original order, so the offer precedes its candidates. It calls
  // rtc_session_send_signaling directly because rtc_session_send_message would append to the very
  // list being walked.
  cJSON_ArrayForEach(e, s->sig_out) {
    const char* c = rtc_json_text(e, "content");
    if (c) rtc_session_send_signaling(s, c, 1);
  }
}

void rtc_on_local_candidate(vexo_p2p_ice* ice, int status, const char* line) {
  auto* s = static_cast<rtc_session_t*>(vexo_p2p_ice_get_user_data(ice));
  P2P_LOGI("on local ice candidate: status[%d] %s\n", status, line ? line : "");
  if (!s || status != 0 || !line) return;
  // An empty line is not kept as a candidate in the local description, but the message below is
  // still sent with it.
  if (line[0]) sdp_add_candidate(&s->local, line);
  RTC_SIGNALING_MSG* root = rtc_signaling_header(s, "candidate");
  cJSON* m = cJSON_AddObjectToObject(root, "msg");
  cJSON_AddStringToObject(m, "candidate", line);
  rtc_session_send_message(s, root, "candidate");
  rtc_session_restart_timer(s);
}

// Drains the signaling channel until it has no more data, reading straight into the reassembly
// buffer. A frame may arrive split over several reads or calls; relay_rx keeps the part already
// received in between.
void rtc_session_read_relay_frames(rtc_session_t* s) {
  rtc_relay_reassembly& r = s->relay_rx;
  for (;;) {
    // len goes in as the free room and comes back as the number of bytes read, so a read cannot
    // pass the end of the buffer.
    uint32_t len = static_cast<uint32_t>(rtc_relay_room(&r));
    if (len == 0) break;
    if (rtc_session_chan_recv(s, s->req.channel_count, r.buf + r.fill, &len, 0) != 0 || len == 0)
      break;
    // Has to follow each read at once: it adds len to fill, which is where the next read starts.
    // Complete texts go to the first receive stage and are queued there, so no session is changed
    // from within this loop.
    rtc_relay_take(&r, static_cast<int>(len),
                   [s](const char* text, int n) { ctx_set_signaling(s->ctx, text, n, nullptr); });
  }
}
