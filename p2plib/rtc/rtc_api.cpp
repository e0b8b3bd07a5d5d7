// The public fronts: each checks the context, then posts a control message or works on a referenced
// session.
#include <cstring>
#include <string>

#include "p2plib/base/log.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

// Holds a reference to a session for the length of one API call.
class SessionRef {
 public:
  // A null context or an unknown handle gives an empty reference, which callers must test before
  // using it. The destructor runs in that case too, so ctx_put_session has to accept null.
  SessionRef(rtc_ctx_t* ctx, int handle) : s_(ctx ? ctx_get_session(ctx, handle) : nullptr) {}
  ~SessionRef() { ctx_put_session(s_); }
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  rtc_session_t* get() const { return s_; }
  rtc_session_t* operator->() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  rtc_session_t* s_;
};

// Turns text into a JSON string literal, quotes included, so an id such as a"b becomes "a\"b" and
// cannot break the control message it is put into. Null becomes an empty literal.
std::string quoted(const char* s) {
  cJSON* v = cJSON_CreateString(s ? s : "");
  char* t = cJSON_PrintUnformatted(v);
  std::string out = t ? t : "\"\"";
  cJSON_free(t);
  cJSON_Delete(v);
  return out;
}

// Valid numbers run from 0 to channel_count - 1. The channel at index channel_count exists as
// well, but it is reached through the _ext calls, so it is refused here: with 4 channels, 3 passes
// and 4 gives -5.
int check_channel(rtc_session_t* s, uint32_t channel, const char* what) {
  const uint32_t count = static_cast<uint32_t>(s->req.channel_count);
  if (channel >= count) {
    P2P_LOGE("%s: invalid channel number: %u/%u\n", what, channel, count);
    return -5;
  }
  return 0;
}

}  // namespace

int vexo_p2p_rtc_set_signaling(const char*, const char* msg, int len) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("set signaling: sdk not init\n");
    return -1;
  }
  ctx_set_signaling(ctx, msg, len, nullptr);
  // The worker is woken after the message is stored, so that it finds the message when it runs.
  // The result 0 says nothing about whether the message was valid.
  ctx_worker_thread_wakeup(ctx);
  return 0;
}

int vexo_p2p_rtc_set_signaling_v2(const char*, const char* msg, int len, const char* user_str) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("set signaling v2: sdk not init\n");
    return -1;
  }
  ctx_set_signaling(ctx, msg, len, user_str);
  ctx_worker_thread_wakeup(ctx);
  return 0;
}

// Finds the user string kept for the session named in a signaling message. Once the library is
// initialised the result is 0 even for bad JSON or an unknown session, so callers must look at
// buf, which is emptied first and stays empty on failure.
int vexo_p2p_rtc_get_signaling_user_string(const char*, const char* signaling, int, char* buf,
                                           int size) {
  if (buf && size > 0) buf[0] = 0;
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("vexo_p2p_rtc_get_signaling_user_string: not init\n");
    return -1;
  }
  P2P_LOGD("try to get signaling user string, (%p:%d)\n", static_cast<const void*>(buf), size);
  cJSON* root = signaling ? cJSON_Parse(signaling) : nullptr;
  // cJSON_GetObjectItem returns null for a null parent, so both lookups can run before the checks
  // below sort out which part was missing.
  const cJSON* hdr = cJSON_GetObjectItem(root, "header");
  const cJSON* sid = cJSON_GetObjectItem(hdr, "sessionid");
  if (!root) {
    P2P_LOGE("vexo_p2p_rtc_get_signaling_user_string: not json\n");
  } else if (!cJSON_IsObject(hdr)) {
    P2P_LOGE("vexo_p2p_rtc_get_signaling_user_string: no header\n");
  } else if (!cJSON_IsString(sid)) {
    P2P_LOGE("vexo_p2p_rtc_get_signaling_user_string: no sessionid\n");
  } else if (buf && size > 0) {
    const std::string u = ctx_get_session_user_string(ctx, sid->valuestring);
    snprintf(buf, static_cast<size_t>(size), "%s", u.c_str());
    if (u.empty()) P2P_LOGD("vexo_p2p_rtc_get_signaling_user_string: get user str failed\n");
  }
  cJSON_Delete(root);
  P2P_LOGD("try to get signaling user string done: %s\n", buf ? buf : "");
  return 0;
}

// Only posts the request; the session is not closed yet when this returns, and an unknown handle
// is not noticed here. Handle 3 with reason 0 gives
// {"cmd":"close","args":{"handle":"3","reason":0}}, the handle as text and the reason as a number.
int vexo_p2p_rtc_close(int handle, int reason) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("close session %d:p2p sdk not inited\n", handle);
    return -1;
  }
  P2P_LOGI("close session %d\n", handle);
  const int r = ctx_post_control_msg(ctx, "{\"cmd\":\"close\",\"args\":{\"handle\":\"" +
                                              std::to_string(handle) +
                                              "\",\"reason\":" + std::to_string(reason) + "}}");
  P2P_LOGI("close session %d over\n", handle);
  return r;
}

int vexo_p2p_rtc_reset_local_id(const char* local_id) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("p2p sdk not inited\n");
    return -1;
  }
  P2P_LOGI("try to reset local id: %s\n", local_id ? local_id : "");
  // The id comes from the caller, so it goes through quoted before it joins the message.
  return ctx_post_control_msg(
      ctx, "{\"cmd\":\"reset\",\"args\":{\"local_id\":" + quoted(local_id) + "}}");
}

int vexo_p2p_rtc_set_remote_online(const char* remote_id) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    P2P_LOGE("p2p sdk not inited\n");
    return -1;
  }
  P2P_LOGI("set remote online: %s\n", remote_id ? remote_id : "");
  return ctx_post_control_msg(
      ctx, "{\"cmd\":\"set_remote_online\",\"args\":{\"remote_id\":" + quoted(remote_id) + "}}");
}

int vexo_p2p_rtc_get_session_info(int handle, vexo_p2p_rtc_session_info_t* out) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  SessionRef s(ctx, handle);
  // The session is looked up before out is checked, so a bad handle with a null out gives -11
  // rather than -1.
  if (!s) return -11;
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  out->handle = handle;
  out->webrtc = s->req.webrtc;
  // The codec names and rates are constants here, not read from the session.
  snprintf(out->audio_codec, sizeof out->audio_codec, "PCMU");
  out->audio_sample_rate = 8000;
  out->audio_channels = 1;
  snprintf(out->video_codec, sizeof out->video_codec, "H264");
  out->video_clock_rate = 90000;
  snprintf(out->trace_id, sizeof out->trace_id, "%.127s", s->req.trace_id);
  snprintf(out->session_id, sizeof out->session_id, "%s", s->req.session_id);
  snprintf(out->sub_dev_id, sizeof out->sub_dev_id, "%s", s->req.sub_dev_id);
  out->stream_type = s->req.stream_type;
  return 0;
}

int vexo_p2p_rtc_check_alive(int handle) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  SessionRef s(ctx, handle);
  if (!s) return -11;
  // A media session is judged by its receive list, a data session by the receive queue of channel
  // 0. That one queue is enough for a shutdown, because rtc_channels_close closes the queues of
  // all channels together.
  if (s->req.webrtc) return vexo_p2p_rtc_packet_list_is_closed(s->recv_list) ? -13 : 0;
  return pkt_queue_is_closed(s->channels[0]->rcvq) ? -13 : 0;
}

int vexo_p2p_rtc_send(int handle, uint32_t channel, const void* data, int len, int timeout_ms) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  SessionRef s(ctx, handle);
  if (!s) return -11;
  if (s->req.webrtc) return -11;
  // The channel is unsigned, so a caller's -1 arrives as a huge number and fails this test too.
  if (channel >= static_cast<uint32_t>(s->req.channel_count)) {
    P2P_LOGE("rtc %d send: invalid channel number: %u/%d\n", handle, channel, s->req.channel_count);
    return -5;
  }
  return rtc_session_chan_send(s.get(), static_cast<int>(channel), data, len, timeout_ms);
}

int vexo_p2p_rtc_send_ext(int handle, const void* data, int len, int timeout_ms) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  SessionRef s(ctx, handle);
  if (!s) return -11;
  if (s->req.webrtc) return -11;
  // Index channel_count is the extra channel that rtc_channels_create adds after the numbered
  // ones.
  return rtc_session_chan_send(s.get(), s->req.channel_count, data, len, timeout_ms);
}

// On entry *len is the room in buf, on return the bytes written. Each early failure sets it to 0,
// so a caller who ignores the result does not take the capacity for received data.
int vexo_p2p_rtc_recv(int handle, uint32_t channel, void* buf, uint32_t* len, int timeout_ms) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    if (len) *len = 0;
    return -1;
  }
  SessionRef s(ctx, handle);
  if (!s || s->req.webrtc) {
    if (len) *len = 0;
    return -11;
  }
  if (check_channel(s.get(), channel, "recv") != 0) {
    if (len) *len = 0;
    return -5;
  }
  return rtc_session_chan_recv(s.get(), static_cast<int>(channel), buf, len, timeout_ms);
}

int vexo_p2p_rtc_recv_ext(int handle, void* buf, uint32_t* len, int timeout_ms) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) {
    if (len) *len = 0;
    return -1;
  }
  SessionRef s(ctx, handle);
  if (!s || s->req.webrtc) {
    if (len) *len = 0;
    return -11;
  }
  return rtc_session_chan_recv(s.get(), s->req.channel_count, buf, len, timeout_ms);
}

int vexo_p2p_rtc_check_buffer(int handle, uint32_t channel, uint32_t* send_bytes,
                              uint32_t* recv_bytes) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  SessionRef s(ctx, handle);
  if (!s || s->req.webrtc) return -11;
  if (check_channel(s.get(), channel, "check buffer") != 0) return -5;
  rtc_channel_t* c = s->channels[channel];
  // The two queues are read one after the other while traffic may go on, so the figures are not a
  // single snapshot. Either pointer may be null.
  if (send_bytes) *send_bytes = static_cast<uint32_t>(pkt_queue_used_bytes(c->sndq));
  if (recv_bytes) *recv_bytes = static_cast<uint32_t>(pkt_queue_used_bytes(c->rcvq));
  return 0;
}

int vexo_p2p_rtc_get_kcp_waitsnd(int handle, uint32_t channel) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  SessionRef s(ctx, handle);
  if (!s || s->req.webrtc) return -11;
  if (check_channel(s.get(), channel, "check buffer") != 0) return -5;
  // KCP counts segments here, both those still queued and those sent but not yet acknowledged. It
  // is not a number of bytes.
  return ikcp_waitsnd(s->channels[channel]->kcp);
}
