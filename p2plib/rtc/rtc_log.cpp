// The connection log of each ended session and the statistics report of a streaming WebRTC session.
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/relay/tcp_relay.h"
#include "p2plib/relay/udp_relay.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

// Members of server tokens that are secrets: shown by name only.
constexpr const char* kSecretMembers[] = {"username", "credential", "password"};

// cJSON stores numbers as double, so counts and stamps stay exact up to 2^53.
double num(int64_t v) {
  return static_cast<double>(v);
}

// The stored token text parsed back, with its secrets masked; null when it does not parse.
cJSON* masked_token(const char* text) {
  cJSON* t = text[0] ? cJSON_Parse(text) : nullptr;
  if (!t) return nullptr;
  // Works on the parsed copy, so the token text in the session keeps its real values. A member
  // that is absent is not added.
  auto mask = [](cJSON* o) {
    for (const char* name : kSecretMembers)
      if (cJSON_GetObjectItem(o, name))
        cJSON_ReplaceItemInObject(o, name, cJSON_CreateString("***"));
  };
  // A token may be one server object or an array of them. With an array the mask must visit the
  // elements, as the array itself has no named members.
  if (cJSON_IsArray(t)) {
    cJSON* e;
    cJSON_ArrayForEach(e, t) mask(e);
  } else {
    mask(t);
  }
  return t;
}

cJSON* open_part(const rtc_session_t* s) {
  const vexo_p2p_rtc_opt_t& o = s->ctx->opt;
  cJSON* open = cJSON_CreateObject();
  // The raw creation stamp, while the times in the handshake and close parts are offsets from it:
  // init_time 10000 with an answer time of 250 puts the answer at 10250.
  cJSON_AddNumberToObject(open, "init_time", static_cast<double>(s->t_created));
  const std::pair<const char*, const char*> tokens[] = {{"ice_token", s->req.ice_token},
                                                        {"tcp_token", s->req.tcp_token},
                                                        {"udp_token", s->req.udp_token}};
  // A token that is empty or does not parse leaves its member out instead of logging a null.
  for (const auto& t : tokens)
    if (cJSON* v = masked_token(t.second)) cJSON_AddItemToObject(open, t.first, v);
  cJSON_AddNumberToObject(open, "connect_limit_time_ms", s->req.connect_limit_ms);
  cJSON_AddNumberToObject(open, "video_bitrate_kbps", o.video_bitrate_kbps);
  cJSON_AddNumberToObject(open, "max_session_number", o.max_session_number);
  cJSON_AddNumberToObject(open, "max_channel_number", o.max_channel_number);
  cJSON* snd = cJSON_AddArrayToObject(open, "max_send_buffer_size");
  cJSON* rcv = cJSON_AddArrayToObject(open, "max_recv_buffer_size");
  // Entry i belongs to channel i. The bound comes from the options, so both option arrays must
  // hold at least max_channel_number entries.
  for (uint32_t i = 0; i < o.max_channel_number; i++) {
    cJSON_AddItemToArray(snd, cJSON_CreateNumber(o.max_send_buffer_size[i]));
    cJSON_AddItemToArray(rcv, cJSON_CreateNumber(o.max_recv_buffer_size[i]));
  }
  return open;
}

// Describes one relay transport. The zeroed info stands in when tp is null, so the part keeps its
// shape, with connected at -1 and an empty handshakes array.
cJSON* relay_part(const rtc_session_t* s, relay_tp_t* tp) {
  cJSON* r = cJSON_CreateObject();
  relay_tp_info info{};
  if (tp) relay_tp_get_info(tp, &info);
  cJSON_AddNumberToObject(r, "connected", num(rtc_rel_time(s, info.select_time)));
  cJSON_AddStringToObject(r, "server", info.selected);
  cJSON* hs = cJSON_AddArrayToObject(r, "handshakes");
  // A step whose stamp is still zero reads -1, so the three values show how far each server got:
  // 30, 55, -1 means connected and answered but not completed.
  for (int i = 0; i < info.count; i++) {
    cJSON* h = cJSON_CreateObject();
    cJSON_AddStringToObject(h, "server", info.socks[i].addr);
    cJSON_AddNumberToObject(h, "connected", num(rtc_rel_time(s, info.socks[i].connect_time)));
    cJSON_AddNumberToObject(h, "response", num(rtc_rel_time(s, info.socks[i].response_time)));
    cJSON_AddNumberToObject(h, "complete", num(rtc_rel_time(s, info.socks[i].complete_time)));
    cJSON_AddItemToArray(hs, h);
  }
  return r;
}

// Lists one side's candidates in stored order. The time is a direct difference rather than
// rtc_rel_time, so a candidate stamped before the session was created shows a real negative
// offset: created 5000, added 4980 gives -20.
cJSON* candidates(const rtc_session_t* s, const rtc_sdp_t& sdp) {
  cJSON* a = cJSON_CreateArray();
  for (const auto& c : sdp.candidates) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "candidate", c.text);
    cJSON_AddNumberToObject(e, "time", num(static_cast<int64_t>(c.added_ms - s->t_created)));
    cJSON_AddItemToArray(a, e);
  }
  return a;
}

cJSON* handshake_part(const rtc_session_t* s) {
  cJSON* hs = cJSON_CreateObject();
  cJSON* time = cJSON_AddObjectToObject(hs, "time");
  cJSON* sig = cJSON_AddObjectToObject(time, "signaling");
  cJSON_AddNumberToObject(sig, "mqtt", num(rtc_rel_time(s, s->first_mqtt)));
  cJSON_AddNumberToObject(sig, "http", num(rtc_rel_time(s, s->first_http)));
  cJSON_AddNumberToObject(sig, "lan", num(rtc_rel_time(s, s->first_lan)));
  cJSON_AddNumberToObject(sig, "relay", num(rtc_rel_time(s, s->first_relay)));
  cJSON_AddNumberToObject(time, "answer", num(rtc_rel_time(s, s->t_answer)));
  // Read from t_stream, the same stamp that the media report uses as its zero point.
  cJSON_AddNumberToObject(time, "dtls_handshake", num(rtc_rel_time(s, s->t_stream)));
  cJSON_AddNumberToObject(time, "connected", num(rtc_rel_time(s, s->t_connected)));
  cJSON_AddNumberToObject(time, "remote_online", num(rtc_rel_time(s, s->remote_online)));
  cJSON_AddItemToObject(hs, "tcp", relay_part(s, s->tcp));
  cJSON_AddItemToObject(hs, "udp", relay_part(s, s->udp));
  // Without an ICE object the zeroed info is logged: mode 0 and the three times at -1.
  vexo_p2p_ice_info info{};
  if (s->ice) vexo_p2p_ice_get_info(s->ice, &info);
  cJSON* ice = cJSON_AddObjectToObject(hs, "ice");
  cJSON_AddNumberToObject(ice, "mode", info.path_type);
  cJSON_AddNumberToObject(ice, "connected", num(rtc_rel_time(s, info.nominated_time)));
  cJSON_AddNumberToObject(ice, "p2p", num(rtc_rel_time(s, info.first_direct_time)));
  cJSON_AddNumberToObject(ice, "relay", num(rtc_rel_time(s, info.first_relay_time)));
  cJSON* nego = cJSON_AddObjectToObject(ice, "nego");
  cJSON_AddStringToObject(nego, "local", info.local_addr);
  cJSON_AddStringToObject(nego, "remote", info.remote_addr);
  cJSON_AddItemToObject(hs, "local_candidates", candidates(s, s->local));
  cJSON_AddItemToObject(hs, "remote_candidates", candidates(s, s->remote));
  return hs;
}

// Writes the channel figures by column: one array per measure, one entry per channel in the order
// of s->channels, so the same index in each array means the same channel. It queries live KCP
// state, so it must run before the channels are released.
cJSON* close_part(const rtc_session_t* s) {
  cJSON* c = cJSON_CreateObject();
  cJSON_AddNumberToObject(c, "close_time_ms", num(rtc_rel_time(s, s->t_closed)));
  cJSON_AddNumberToObject(c, "close_reason", s->close_reason);
  cJSON_AddNumberToObject(c, "close_reason_local", s->close_reason_local);
  cJSON_AddNumberToObject(c, "ipv4_nat_type", s->nat4);
  cJSON_AddNumberToObject(c, "ipv6_nat_type", s->nat6);
  cJSON* info = cJSON_AddObjectToObject(c, "channel_info");
  // These names are joined to the values below by index alone. A new measure needs its name, its
  // value and the count 11 changed together, at the same position.
  const char* names[] = {"write_bytes",        "read_bytes",
                         "send_bytes",         "recv_bytes",
                         "socket_send_bytes",  "socket_recv_bytes",
                         "first_send_time_ms", "first_write_time_ms",
                         "first_read_time_ms", "first_read_try_time_ms",
                         "first_data_time_ms"};
  cJSON* arr[11];
  for (int i = 0; i < 11; i++) arr[i] = cJSON_AddArrayToObject(info, names[i]);
  for (const rtc_channel_t* ch : s->channels) {
    // What left KCP is the written total minus the bytes still waiting to go out: 1000 written
    // with 200 waiting gives send_bytes 800. What arrived is the read total plus the bytes not yet
    // read: 500 read with 100 waiting gives recv_bytes 600.
    const double values[] = {
        num(static_cast<int64_t>(ch->write_bytes.load())),
        num(static_cast<int64_t>(ch->read_bytes.load())),
        num(static_cast<int64_t>(ch->write_bytes.load()) - ikcp_wait_snd_bytes(ch->kcp)),
        num(static_cast<int64_t>(ch->read_bytes.load()) + ikcp_wait_rcv_bytes(ch->kcp)),
        num(static_cast<int64_t>(ch->socket_send_bytes.load())),
        num(static_cast<int64_t>(ch->socket_recv_bytes.load())),
        num(rtc_rel_time(s, ch->first_send.load())),
        num(rtc_rel_time(s, ch->first_write.load())),
        num(rtc_rel_time(s, ch->first_read.load())),
        num(rtc_rel_time(s, ch->first_read_try.load())),
        num(rtc_rel_time(s, ch->first_data.load())),
    };
    for (int i = 0; i < 11; i++) cJSON_AddItemToArray(arr[i], cJSON_CreateNumber(values[i]));
  }
  return c;
}

cJSON* media_out(const rtc_session_t* s, const rtc_media_stats& st, bool video) {
  cJSON* o = cJSON_CreateObject();
  const int64_t first = st.first_ms.load();
  cJSON_AddNumberToObject(o, "frame_write_cnt", num(static_cast<int64_t>(st.write_cnt.load())));
  // These four are constant zeros, not measurements, so a zero here does not show that no frame
  // was dropped or delayed.
  cJSON_AddNumberToObject(o, "frame_write_drop_cnt", 0);
  cJSON_AddNumberToObject(o, "frame_send_drop_cnt", 0);
  cJSON_AddNumberToObject(o, "frame_send_buf_delay_ms", 0);
  cJSON_AddNumberToObject(o, "frame_send_pacing_delay_ms", 0);
  cJSON_AddNumberToObject(o, "frame_write_bytes", num(static_cast<int64_t>(st.write_bytes.load())));
  cJSON_AddNumberToObject(o, "frame_send_bytes", num(static_cast<int64_t>(st.send_bytes.load())));
  // Counted from the start of streaming, not from session creation: stream at 8000 and first frame
  // at 8040 gives 40. A frame pushed before streaming began gives a negative value; with no frame
  // yet the result is -1.
  cJSON_AddNumberToObject(o, "frame_first_ms",
                          first ? num(first - static_cast<int64_t>(s->t_stream)) : -1);
  if (!video) return o;
  // From here the counters are plain fields, not atomics: sending and NACK handling update them,
  // and rtc_media_work runs both in sequence with this report.
  cJSON_AddNumberToObject(o, "rtp_send_cnt", num(static_cast<int64_t>(st.rtp_send_cnt)));
  cJSON_AddNumberToObject(o, "rtp_lost_cnt", num(static_cast<int64_t>(st.rtp_lost_cnt)));
  cJSON_AddNumberToObject(o, "rtp_nack_success_cnt", num(static_cast<int64_t>(st.nack_success)));
  cJSON_AddNumberToObject(o, "rtp_nack_failed_not_found_cnt",
                          num(static_cast<int64_t>(st.nack_not_found)));
  cJSON_AddNumberToObject(o, "rtp_nack_failed_time_limited_cnt",
                          num(static_cast<int64_t>(st.nack_time_limited)));
  cJSON_AddNumberToObject(o, "rtp_nack_failed_budget_limited_cnt",
                          num(static_cast<int64_t>(st.nack_budget_limited)));
  cJSON_AddNumberToObject(o, "rtp_nack_rtt_ms", num(static_cast<int64_t>(st.nack_rtt_ms)));
  cJSON_AddNumberToObject(o, "rtp_nack_rtt_total_ms",
                          num(static_cast<int64_t>(st.nack_rtt_total_ms)));
  return o;
}

}  // namespace

// Turns a stamp into milliseconds since session creation, with -1 for unset or earlier stamps. The
// unsigned difference wraps for an earlier stamp and the cast makes it negative again: created
// 5000, stamp 5250 gives 250, stamp 4990 gives -10 and so -1.
int64_t rtc_rel_time(const rtc_session_t* s, uint64_t stamp) {
  if (stamp == 0) return -1;
  const int64_t d = static_cast<int64_t>(stamp - s->t_created);
  return d < 0 ? -1 : d;
}

// Builds the whole tree, prints it and queues the text for upload. The parts reach the channels,
// relays and ICE object through the session, so call it while those still exist.
void ctx_session_upload_log_connection(rtc_session_t* s) {
  cJSON* root = cJSON_CreateObject();
  if (!root) {
    P2P_LOGE("ctx_session_upload_log_connection error: create json object failed\n");
    return;
  }
  cJSON_AddStringToObject(root, "type", "connection");
  cJSON_AddStringToObject(root, "connection_type", s->req.webrtc ? "webrtc" : "kcp");
  cJSON_AddStringToObject(root, "session_id", s->req.session_id);
  cJSON_AddStringToObject(root, "trace_id", s->req.trace_id);
  cJSON_AddStringToObject(root, "moto_id", s->req.moto_id);
  cJSON_AddNumberToObject(root, "session_handle", s->handle);
  cJSON_AddStringToObject(root, "role", s->req.incoming ? "callee" : "caller");
  cJSON_AddStringToObject(root, "local_id", s->ctx->opt.local_id);
  cJSON_AddStringToObject(root, "remote_id", s->req.remote_id);
  cJSON_AddStringToObject(root, "sub_dev_id", s->req.sub_dev_id);
  cJSON_AddStringToObject(root, "sdk_version", VEXO_P2P_SDK_VERSION);
  cJSON_AddItemToObject(root, "open", open_part(s));
  cJSON_AddItemToObject(root, "handshake", handshake_part(s));
  cJSON_AddItemToObject(root, "close", close_part(s));
  // Printing makes a separate string, so the tree can be deleted at once, ahead of the null check,
  // and neither path leaks it.
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (!text) {
    P2P_LOGE("ctx_session_upload_log_connection_open error: print json failed\n");
    return;
  }
  // Once the upload queue holds RTC_QUEUE_LIMIT entries the log is dropped without a message, so a
  // stalled upload does not let this call grow the queue. The posted length leaves out the
  // terminating zero.
  if (msg_queue_size(s->ctx->upload) < RTC_QUEUE_LIMIT)
    msg_queue_post(s->ctx->upload, RTC_TOPIC_UPLOAD, text, static_cast<int>(strlen(text)));
  cJSON_free(text);
}

// Called by rtc_media_work when RTC_REPORT_MS has passed. The counters are running totals that are
// not reset here, so rates come from subtracting one report from the next.
void rtc_session_send_report(rtc_session_t* s) {
  RTC_SIGNALING_MSG* root = rtc_signaling_header(s, "report");
  cJSON* msg = cJSON_AddObjectToObject(root, "msg");
  cJSON_AddStringToObject(msg, "type", "vexo_sdk_webrtc");
  cJSON* info = cJSON_AddObjectToObject(msg, "info");
  cJSON* out = cJSON_AddObjectToObject(info, "out");
  cJSON_AddItemToObject(out, "audio", media_out(s, s->audio_stats, false));
  cJSON_AddItemToObject(out, "video", media_out(s, s->video_stats, true));
  cJSON* in = cJSON_AddObjectToObject(info, "in");
  cJSON* a = cJSON_AddObjectToObject(in, "audio");
  const int64_t first = s->audio_in.first_ms.load();
  // The recv figures count what receive_rtp queued, the read figures what the application fetched.
  // The byte gap also grows when the application's buffer is too short for a frame.
  cJSON_AddNumberToObject(a, "frame_read_cnt",
                          num(static_cast<int64_t>(s->audio_in.read_cnt.load())));
  cJSON_AddNumberToObject(a, "frame_recv_cnt",
                          num(static_cast<int64_t>(s->audio_in.recv_cnt.load())));
  cJSON_AddNumberToObject(a, "frame_read_bytes",
                          num(static_cast<int64_t>(s->audio_in.read_bytes.load())));
  cJSON_AddNumberToObject(a, "frame_recv_bytes",
                          num(static_cast<int64_t>(s->audio_in.recv_bytes.load())));
  cJSON_AddNumberToObject(a, "frame_first_ms",
                          first ? num(first - static_cast<int64_t>(s->t_stream)) : -1);
  // Stays an empty object, as receive_rtp accepts the remote audio stream alone.
  cJSON_AddObjectToObject(in, "video");
  cJSON* misc = cJSON_AddObjectToObject(info, "misc");
  cJSON_AddNumberToObject(misc, "connection_time_ms",
                          num(static_cast<int64_t>(misc_get_time_ms() - s->t_stream)));
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (!text) {
    P2P_LOGE("report failed\n");
    return;
  }
  ctx_queue_outgoing_signaling(s->ctx, text, RTC_PATH_MQTT);
  cJSON_free(text);
}
