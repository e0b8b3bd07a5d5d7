// WebRTC media: frames pushed by the SDK, SRTP sending with NACK-driven retransmission, talk-back
// receiving, RTCP.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/rtc/rtc_internal.h"
#include "p2plib/rtp/rtcp.h"

namespace {

constexpr int kAudioPackets = 50, kAudioBlock = 500;
constexpr int kRecvPackets = 100, kRecvBlock = 320;
constexpr int kVideoBlock = 1500;
constexpr int kWorkBuf = 1500;
constexpr int kMaxFramesPerRun = 5;
constexpr uint64_t kFrameAgeMs = 2000;
// handle_nack knows a packet's first NACK by a budget still equal to this value, so packets must
// enter the video list with exactly this budget.
constexpr int kRtxBudget = 3;
constexpr int kGuardMinMs = 50, kGuardMaxMs = 300;
constexpr int kDatagramMax = 2048;

// A session returned here must be given back with ctx_put_session on each way out. An unknown
// handle and a session that is not WebRTC both yield null with *err at -11.
rtc_session_t* webrtc_session(rtc_ctx_t* ctx, int handle, int* err) {
  rtc_session_t* s = ctx_get_session(ctx, handle);
  if (!s)
    *err = -11;
  else if (!s->req.webrtc) {
    ctx_put_session(s);
    s = nullptr;
    *err = -11;
  }
  return s;
}

// The exchange succeeds only while the stamp is zero, so the first caller wins and later ones
// change nothing. Zero means unset, hence the floor of 1 on the clock value.
void stamp_first(std::atomic<int64_t>& t) {
  int64_t zero = 0;
  t.compare_exchange_strong(zero, static_cast<int64_t>(std::max<uint64_t>(misc_get_time_ms(), 1)));
}

int send_over_ice(rtc_session_t* s, const uint8_t* data, int len) {
  if (!s->ice) return -1;
  const int r = vexo_p2p_ice_send(s->ice, data, static_cast<size_t>(len));
  if (r != 0) P2P_LOGW("send rtp packet failed, ret = %d\n", r);
  return r;
}

// Writes the RTP header of one packet from ses (next sequence number) with the packet's timestamp.
void write_header(rtp_session_t* ses, rtc_packet_t* p, uint8_t* dst, int payload_len) {
  const void* hdr = nullptr;
  int hlen = 0;
  vexo_p2p_rtp_encode_rtp(ses, -1, p->marker, payload_len, 0, &hdr, &hlen);
  rtp_hdr_t h;
  memcpy(&h, hdr, sizeof h);
  h.ts = htonl(static_cast<uint32_t>(p->rtp_ts));
  memcpy(dst, &h, sizeof h);
}

// Sends a packet protected in place; the stored packet then holds the protected bytes.
int rtc_send_rtp_packet(rtc_session_t* s, int retransmission, int video, rtc_packet_t* p) {
  uint8_t* rtp = rtc_packet_rtp(p);
  // A retransmission skips this block: the stored bytes are already protected and go out again
  // with the same sequence number and total_len. Protecting them twice would make them unreadable
  // for the peer.
  if (!retransmission) {
    rtp_session_t* ses = video ? &s->rtp_video : &s->rtp_audio;
    write_header(ses, p, rtp, p->payload_len);
    // Kept so that a NACK, which carries 16 bits, can be matched to the packet: an extended
    // sequence of 65541 is stored as 5.
    p->rtp_seq = ses->out_extseq & 0xFFFF;
    p->seq_taken = 0;
    int len = p->rtp_hdr_len + p->extra_len + p->payload_len;
    // srtp_protect appends its tag in place without knowing the block size, so the room is checked
    // first. With no extra bytes, a 320-byte payload needs 12 + 320 + 10 = 342 bytes after the
    // packet struct.
    const int room = p->capacity - static_cast<int>(sizeof(rtc_packet_t));
    // The session's own trailer (the 80-bit tag, no MKI), not the library's largest: a 40 ms
    // PCMU frame fits its block only so.
    uint32_t trailer = SRTP_MAX_TRAILER_LEN;
    if (srtp_get_protect_trailer_length(s->srtp_out, 0, 0, &trailer) != srtp_err_status_ok)
      trailer = SRTP_MAX_TRAILER_LEN;
    if (len + static_cast<int>(trailer) > room) {
      P2P_LOGE("send frame: srtp result len too big, rtp_len = %d\n", len);
      return -1;
    }
    const srtp_err_status_t st = srtp_protect(s->srtp_out, rtp, &len);
    if (st != srtp_err_status_ok) {
      P2P_LOGE("send frame: srtp failed, stat = %d\n", static_cast<int>(st));
      return -1;
    }
    p->total_len = len;
    if (video) s->video_stats.rtp_send_cnt++;
  }
  p->last_send_ms = misc_get_time_ms();
  const int r = send_over_ice(s, rtp, p->total_len);
  (video ? s->video_stats : s->audio_stats).send_bytes += static_cast<uint64_t>(p->total_len);
  return r;
}

// Builds the packet in a work buffer so the stored packet stays plain: as itself, or as RTX (RFC
// 4588).
int rtc_send_rtp_packet_rtx(rtc_session_t* s, int as_rtx, int retransmission, rtc_packet_t* p) {
  uint8_t buf[kWorkBuf + SRTP_MAX_TRAILER_LEN];
  const uint8_t* payload = rtc_packet_payload(p);
  int len;
  if (as_rtx) {
    // RTX has its own session and sequence numbers and puts the original number in front of the
    // payload: 0x1234 becomes bytes 0x12 and 0x34, and a 1000-byte payload makes 1014 bytes before
    // SRTP. p->rtp_seq stays as it is, so a later NACK still finds the packet.
    write_header(&s->rtp_rtx, p, buf, p->payload_len + 2);
    buf[12] = static_cast<uint8_t>(p->rtp_seq >> 8);
    buf[13] = static_cast<uint8_t>(p->rtp_seq);
    memcpy(buf + 14, payload, static_cast<size_t>(p->payload_len));
    len = 14 + p->payload_len;
  } else {
    write_header(&s->rtp_video, p, buf, p->payload_len);
    p->rtp_seq = s->rtp_video.out_extseq & 0xFFFF;
    p->seq_taken = 0;
    memcpy(buf + 12, payload, static_cast<size_t>(p->payload_len));
    len = 12 + p->payload_len;
    if (!retransmission) s->video_stats.rtp_send_cnt++;
  }
  const srtp_err_status_t st = srtp_protect(s->srtp_out, buf, &len);
  if (st != srtp_err_status_ok) {
    P2P_LOGE("send frame: srtp failed, stat = %d\n", static_cast<int>(st));
    return -1;
  }
  if (len > kWorkBuf) {
    P2P_LOGE("send frame: srtp result len too big, rtp_len = %d\n", len);
    return -1;
  }
  p->last_send_ms = misc_get_time_ms();
  s->video_stats.send_bytes += static_cast<uint64_t>(len);
  return send_over_ice(s, buf, len);
}

// Picks the sending function for first sends and for NACK answers, and the two must agree: a
// packet first sent through the work buffer is stored plain, so resending it with
// rtc_send_rtp_packet would put unprotected bytes on the wire.
bool rtx_offered(const rtc_session_t* s) {
  return s->remote.video.rtx_mode == SDP_RTX_ON && s->local.video.rtx_pt >= 0;
}
bool video_negotiated(const rtc_session_t* s) {
  return s->local.video.codec.name[0] != 0;
}

// Audio is sent once: the packet goes back to its pool whatever the send returned, and is not kept
// for a NACK.
void send_audio(rtc_session_t* s) {
  rtc_packet_t* p = nullptr;
  while (vexo_p2p_rtc_packet_list_pop(s->audio_out, &p) == 0 && p) {
    rtc_send_rtp_packet(s, 0, 0, p);
    vexo_p2p_memory_pool_free(p);
    p = nullptr;
  }
}

void send_video(rtc_session_t* s) {
  vexo_p2p_rtc_frame_list_check_limit(s->video_list, nullptr, kFrameAgeMs);
  const bool negotiated = video_negotiated(s);
  const bool rtx = rtx_offered(s);
  // The cap keeps a backlog from holding up the receiving steps that follow. Without negotiated
  // video the inner loop is skipped and the frames are passed over unsent.
  for (int n = 0; n < kMaxFramesPerRun; n++) {
    rtc_packetized_frame_t* f = vexo_p2p_rtc_frame_list_cur_frame(s->video_list);
    if (!f) return;
    while (negotiated && vexo_p2p_rtc_packetized_frame_cur_packet(f)) {
      rtc_packet_t* p = vexo_p2p_rtc_packetized_frame_cur_packet(f);
      // Video RTP runs on a 90 kHz clock and pts is in milliseconds: 40 becomes 3600.
      p->rtp_ts = f->pts * 90;
      const int r = rtx ? rtc_send_rtp_packet_rtx(s, 0, 0, p) : rtc_send_rtp_packet(s, 0, 1, p);
      if (r != 0) return;  // resumes with this packet on the next run
      // Filed after sending, because the sequence number is assigned during the send; handle_nack
      // looks packets up by it.
      vexo_p2p_rtc_frame_list_set_packet(s->video_list, p->rtp_seq, p);
      if (f->first_seq < 0) f->first_seq = static_cast<int32_t>(p->rtp_seq);
      vexo_p2p_rtc_packetized_frame_next_packet(f);
    }
    vexo_p2p_rtc_frame_list_next_frame(s->video_list);
  }
}

// Resends the listed packets that are still held, within a budget and a minimum spacing for each.
// The lost array comes from the parser and must be freed on both ways out.
void handle_nack(rtc_session_t* s, const uint8_t* payload, int len) {
  rtcp_ssrc_pair_t ssrcs{};
  uint16_t* lost = nullptr;
  const int n = rtcp_parse_nack(payload, len, &ssrcs, &lost);
  if (ssrcs.media != rtc_local_ssrc(s, RTC_SSRC_VIDEO)) {
    free(lost);
    return;
  }
  rtc_media_stats& st = s->video_stats;
  for (int i = 0; i < n; i++) {
    rtc_packet_t* p = nullptr;
    if (vexo_p2p_rtc_frame_list_find_packet(s->video_list, lost[i], &p) != 0) {
      st.nack_not_found++;
      P2P_LOGD("rtc session %d handle nack %d failed: pkt not found\n", s->handle, lost[i]);
      continue;
    }
    const uint64_t e = misc_get_time_ms() - p->last_send_ms;
    // A full budget marks the first NACK for this packet, so repeats neither count as new losses
    // nor distort the mean. First NACKs after 40 and 60 ms give total 100, lost 2, mean 50.
    if (p->retrans_budget == kRtxBudget) {
      st.rtp_lost_cnt++;
      st.nack_rtt_total_ms += e;
      st.nack_rtt_ms = st.nack_rtt_total_ms / st.rtp_lost_cnt;
    }
    if (p->retrans_budget < 1) {
      st.nack_budget_limited++;
      P2P_LOGD("rtc session %d handle nack %d failed: rtx budget limited\n", s->handle, lost[i]);
      continue;
    }
    // The interval is 0 until the first resend, so a first NACK passes. A repeat within the
    // interval is ignored, since the copy already sent may still be on its way.
    if (e < static_cast<uint64_t>(p->retrans_interval_ms)) {
      st.nack_time_limited++;
      P2P_LOGD("rtc session %d handle nack %d failed: rtx time limited\n", s->handle, lost[i]);
      continue;
    }
    p->retrans_budget--;
    // Set once, at the first resend, to 80% of the measured time within 50 to 300 ms: 100 gives
    // 80, 40 gives 32 and so 50, 1000 gives 800 and so 300.
    if (p->retrans_interval_ms == 0)
      p->retrans_interval_ms =
          std::clamp(static_cast<int>(0.8 * static_cast<double>(e)), kGuardMinMs, kGuardMaxMs);
    if (rtx_offered(s))
      rtc_send_rtp_packet_rtx(s, 1, 1, p);
    else
      rtc_send_rtp_packet(s, 1, 1, p);
    st.nack_success++;
    P2P_LOGD("rtc session %d handle nack %d : budget = %d\n", s->handle, lost[i],
             p->retrans_budget);
  }
  free(lost);
}

void rtcp_parse_report(const rtcp_header_t& h, const rtcp_payload_t& pl) {
  // Four bytes of sender SSRC, 20 of sender info for a sender report (200) and 24 for each report
  // block: a sender report with one block needs 48.
  const uint32_t need = 4 + (h.type == 200 ? 20u : 0u) + 24u * h.count;
  if (pl.len < need) {
    P2P_LOGD("No enough space for sender report\n");
    return;
  }
  const uint8_t* d = pl.data;
  P2P_LOGT("sender_ssrc: %x\n", (d[0] << 24) | (d[1] << 16) | (d[2] << 8) | d[3]);
}

void receive_rtcp(rtc_session_t* s) {
  uint8_t buf[kDatagramMax];
  for (;;) {
    int topic = 0, len = sizeof buf;
    const int r = msg_queue_try_pop(s->rtcp_q, &topic, buf, &len);
    if (r <= 0) return;
    if (srtp_unprotect_rtcp(s->srtp_in, buf, &len) != srtp_err_status_ok) {
      P2P_LOGD("srtp unprotect failed, ret = %d\n", -1);
      continue;
    }
    int off = 0;
    // One datagram may carry several RTCP packets back to back. Leaving on n <= 0 also keeps the
    // loop from standing still on malformed input.
    while (off < len) {
      rtcp_header_t h;
      rtcp_payload_t pl;
      const int n = rtcp_parse_packet(buf + off, len - off, &h, &pl, nullptr);
      if (n <= 0) {
        P2P_LOGD("Fail to parse rtcp\n");
        break;
      }
      // For types 205 and 206 the count field holds the feedback format, where 1 means generic
      // NACK and picture loss indication. The latter is only logged; no key frame is requested
      // here.
      if (h.type == 200 || h.type == 201)
        rtcp_parse_report(h, pl);
      else if (h.type == 205 && h.count == 1)
        handle_nack(s, pl.data, static_cast<int>(pl.len));
      else if (h.type == 206 && h.count == 1)
        P2P_LOGD("Receive Picture Loss Indication\n");
      off += n;
    }
  }
}

void receive_rtp(rtc_session_t* s) {
  uint8_t buf[kDatagramMax];
  for (;;) {
    int topic = 0, len = sizeof buf;
    const int r = msg_queue_try_pop(s->rtp_q, &topic, buf, &len);
    if (r <= 0) return;
    if (len < 4) {
      P2P_LOGD("invalid rtp pkt, len = %d/%d\n", len, 4);
      continue;
    }
    // SRTP leaves the RTP header in clear, so the payload type can be checked before the costlier
    // decryption. Type 0 is PCMU; the mask strips the marker bit.
    if ((buf[1] & 0x7F) != 0) {
      P2P_LOGD("invalid rtp pt = %d\n", buf[1] & 0x7F);
      continue;
    }
    if (srtp_unprotect(s->srtp_in, buf, &len) != srtp_err_status_ok) {
      P2P_LOGD("srtp unprotect failed, ret = %d\n", -1);
      continue;
    }
    rtp_hdr_t h;
    const void* payload = nullptr;
    int plen = 0;
    if (vexo_p2p_rtp_decode_rtp2(buf, len, &h, nullptr, &payload, &plen) != 0) {
      P2P_LOGD("rtp decocde failed\n");
      continue;
    }
    if (ntohl(h.ssrc) != s->remote.audio.codec.ssrc) continue;
    auto* p = static_cast<rtc_packet_t*>(vexo_p2p_memory_pool_allocate(s->recv_list->pool));
    if (!p) continue;
    memset(p, 0, sizeof *p);
    p->capacity = kRecvBlock;
    if (plen > kRecvBlock - RTC_PACKET_HEAD) {
      P2P_LOGW("invalid rtp len ? %d/%d\n", plen, kRecvBlock - RTC_PACKET_HEAD);
      vexo_p2p_memory_pool_free(p);
      continue;
    }
    p->rtp_hdr_len = 12;
    p->payload_len = plen;
    p->rtp_ts = ntohl(h.ts);
    p->rtp_seq = ntohs(h.seq);
    memcpy(rtc_packet_rtp(p), &h, sizeof h);
    memcpy(rtc_packet_payload(p), payload, static_cast<size_t>(plen));
    // Once pushed, the packet belongs to the list; after a failed push it is still ours and must
    // return to the pool.
    if (vexo_p2p_rtc_packet_list_push(s->recv_list, p) != 0) {
      vexo_p2p_memory_pool_free(p);
      continue;
    }
    s->audio_in.recv_cnt++;
    s->audio_in.recv_bytes += static_cast<uint64_t>(plen);
    stamp_first(s->audio_in.first_ms);
  }
}

}  // namespace

// Audio takes the first codec's SSRC. Video takes the first entry that is not "rtx", and
// RTC_SSRC_RTX the first that is, by comparing the two conditions for equality. The result is 0
// when no entry fits.
uint32_t rtc_local_ssrc(const rtc_session_t* s, int which) {
  if (which == RTC_SSRC_AUDIO)
    return s->local.audio.codecs.empty() ? 0 : s->local.audio.codecs.front().ssrc;
  for (const auto& c : s->local.video.codecs) {
    const bool rtx = strcmp(c.name, "rtx") == 0;
    if ((which == RTC_SSRC_RTX) == rtx) return c.ssrc;
  }
  return 0;
}

int rtc_media_create(rtc_session_t* s) {
  const int bitrate = static_cast<int>(s->ctx->opt.video_bitrate_kbps);
  // At 2000 kbps, 2000 * 1024 / 9600 gives 213 packets a second, so the video list is created with
  // 639 and 319; fractions are cut off.
  const int per_sec = bitrate * 1024 / 9600;
  P2P_LOGI("bitrate %dkbps, packet num 1s:%d, max packet num:%d\n", bitrate, per_sec, per_sec * 3);
  s->audio_out = vexo_p2p_rtc_packet_list_create(kAudioPackets, kAudioBlock);
  s->recv_list = vexo_p2p_rtc_packet_list_create(kRecvPackets, kRecvBlock);
  s->spare_list = vexo_p2p_rtc_frame_list_create(1, 1, 0, kVideoBlock);
  s->video_list = vexo_p2p_rtc_frame_list_create(100, per_sec * 3, static_cast<int>(per_sec * 1.5),
                                                 kVideoBlock);
  s->rtp_q = msg_queue_create();
  s->rtcp_q = msg_queue_create();
  s->dtls_q = msg_queue_create();
  return (s->audio_out && s->recv_list && s->spare_list && s->video_list && s->rtp_q && s->rtcp_q &&
          s->dtls_q)
             ? 0
             : -1;
}

void rtc_media_close(rtc_session_t* s) {
  if (s->recv_list) vexo_p2p_rtc_packet_list_set_close(s->recv_list);
  if (s->audio_out) vexo_p2p_rtc_packet_list_set_close(s->audio_out);
  vexo_p2p_rtc_frame_list_set_close(s->video_list);
  vexo_p2p_rtc_frame_list_set_close(s->spare_list);
}

// Frees the lists and queues and clears the pointers. No push or receive call may still be using
// the session, since those read the lists without a null check.
void rtc_media_free(rtc_session_t* s) {
  vexo_p2p_rtc_packet_list_destroy(s->audio_out);
  vexo_p2p_rtc_packet_list_destroy(s->recv_list);
  vexo_p2p_rtc_frame_list_destroy(s->video_list);
  vexo_p2p_rtc_frame_list_destroy(s->spare_list);
  msg_queue_destroy(s->rtp_q);
  msg_queue_destroy(s->rtcp_q);
  msg_queue_destroy(s->dtls_q);
  s->audio_out = s->recv_list = nullptr;
  s->video_list = s->spare_list = nullptr;
  s->rtp_q = s->rtcp_q = s->dtls_q = nullptr;
}

void rtc_media_work(rtc_session_t* s) {
  // Until SRTP is set up nothing can be protected or unprotected, so pushed frames wait in their
  // lists.
  if (!s->srtp_created) return;
  send_audio(s);
  send_video(s);
  receive_rtp(s);
  receive_rtcp(s);
  if (misc_time_expired(s->last_report, RTC_REPORT_MS)) {
    s->last_report = misc_get_time_ms();
    rtc_session_send_report(s);
  }
}

// Queues a frame for rtc_media_work to send. Returns its length when taken, 0 when no packet could
// be made for it, and a negative code otherwise. A delta frame before the first key frame is
// dropped yet still returns its length, as a decoder could not start from it.
int vexo_p2p_rtc_push_frame(int handle, rtc_frame_t* f) {
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  int err = 0;
  rtc_session_t* s = webrtc_session(ctx, handle, &err);
  if (!s) return err;
  if (!f || !f->data) {
    ctx_put_session(s);
    return -1;
  }
  P2P_LOGT("user try to push a frame, type = %d, len = %d, pts: %llu\n", static_cast<int>(f->type),
           static_cast<int>(f->len), static_cast<unsigned long long>(f->pts));
  int result = static_cast<int>(f->len);
  if (f->type == RTC_FRAME_VIDEO || f->type == RTC_FRAME_VIDEO_KEY) {
    std::unique_lock<std::mutex> lk(s->push_mu);
    if (!s->video_key_seen && f->type == RTC_FRAME_VIDEO) {
      ctx_put_session(s);
      return result;
    }
    if (!s->video_key_seen) {
      s->video_key_seen = true;
      s->video_start = misc_get_time_ms();
      P2P_LOGI("rtc session %d first key frame pushed\n", s->handle);
    }
    lk.unlock();
    s->video_stats.write_cnt++;
    s->video_stats.write_bytes += f->len;
    stamp_first(s->video_stats.first_ms);
    rtc_packetized_frame_t* pf =
        vexo_p2p_rtc_packetized_frame_create(s->video_list->packet_pool, f);
    if (!pf) {
      P2P_LOGE("packetize frame failed\n");
      std::lock_guard<std::mutex> relk(s->push_mu);
      s->video_key_seen = false;  // the picture is broken until the next key frame
      result = 0;
    } else if (vexo_p2p_rtc_frame_list_push(s->video_list, pf) != 0) {
      vexo_p2p_rtc_packetized_frame_destroy(nullptr, pf);
      result = -13;
    }
  } else {
    {
      std::lock_guard<std::mutex> lk(s->push_mu);
      if (!s->audio_started) {
        s->audio_started = true;
        s->audio_start = misc_get_time_ms();
        s->audio_base = misc_random_u32();
      }
    }
    s->audio_stats.write_cnt++;
    s->audio_stats.write_bytes += f->len;
    stamp_first(s->audio_stats.first_ms);
    auto* p = static_cast<rtc_packet_t*>(vexo_p2p_memory_pool_allocate(s->audio_out->pool));
    if (!p) {
      P2P_LOGW("allocate audio frame packet failed\n");
      result = 0;
    } else if (static_cast<int>(f->len) > kAudioBlock - RTC_PACKET_HEAD) {
      vexo_p2p_memory_pool_free(p);
      result = 0;
    } else {
      memset(p, 0, sizeof *p);
      p->capacity = kAudioBlock;
      p->rtp_hdr_len = 12;
      p->payload_len = static_cast<int>(f->len);
      p->marker = 1;
      memcpy(rtc_packet_payload(p), f->data, f->len);
      {
        std::lock_guard<std::mutex> lk(s->push_mu);
        // The audio clock counts microseconds: at 8 kHz with one byte per sample a byte lasts 125,
        // so 160 bytes add 20000 and move the timestamp by 160. The caller's pts is not used for
        // audio.
        p->rtp_ts = s->audio_base * 8 / 1000;
        s->audio_base += 125ull * f->len;
      }
      if (vexo_p2p_rtc_packet_list_push(s->audio_out, p) != 0) {
        vexo_p2p_memory_pool_free(p);
        result = -13;
      }
    }
  }
  ctx_put_session(s);
  return result;
}

// Hands one received audio packet to the caller. Returns the bytes copied, 0 when nothing is
// waiting or the arguments leave nowhere to copy to, and a negative code on failure.
int vexo_p2p_rtc_recv_frame(int handle, rtc_frame_t* f) {
  if (!f || !f->data || f->size == 0) return 0;
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return -1;
  int err = 0;
  rtc_session_t* s = webrtc_session(ctx, handle, &err);
  if (!s) return err;
  rtc_packet_t* p = nullptr;
  int result = 0;
  if (vexo_p2p_rtc_packet_list_pop(s->recv_list, &p) != 0) {
    result = -13;
  } else if (p) {
    // A payload larger than the buffer is cut to f->size and the rest is lost, because the packet
    // is freed below.
    const uint32_t n = std::min<uint32_t>(f->size, static_cast<uint32_t>(p->payload_len));
    memcpy(f->data, rtc_packet_payload(p), n);
    f->len = n;
    f->type = RTC_FRAME_AUDIO;
    // Back from 8 kHz samples to milliseconds: 1600 becomes 200.
    f->pts = f->ts = p->rtp_ts / 8;
    vexo_p2p_memory_pool_free(p);
    s->audio_in.read_cnt++;
    s->audio_in.read_bytes += n;
    result = static_cast<int>(n);
  }
  ctx_put_session(s);
  return result;
}
