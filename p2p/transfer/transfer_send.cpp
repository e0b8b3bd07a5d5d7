// Live, playback and download sending: frames cut into the transfer protocol's RTP packets,
// each behind its media header, with flow control on the channel queues.
#include <sys/prctl.h>
#include <cstring>

#include "base/log/log.h"
#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "p2p/transfer/transfer_internal.h"
#include "p2p/transfer/transfer_log_seq.h"

namespace gw::p2p {
namespace {

// Pauses between two looks at a queue: the short one paces media packets and the wait for download
// acknowledgements, the long one the wait for room on the download channel.
constexpr uint32_t kFlowWaitMs = 20, kDownloadWaitMs = 100;

// Raises busy when the wanted flags are on; both under the slot's mutex, so a cleaner that
// clears the flags and then sees busy 0 knows no sender is inside a frame.
bool enter(P2P_SESSION_S* s, uint32_t need_status, uint32_t flags) {
  std::lock_guard<std::mutex> g(s->mutex);
  // One matching bit of flags is enough. The status and command are tested under the same lock
  // that raises busy, so neither can change between the test and the count.
  if (s->status != need_status || !(s->cmd & flags)) return false;
  ++s->busy;
  return true;
}
void leave(P2P_SESSION_S* s) {
  --s->busy;
}

// Lowers busy on every way out of the enclosing scope. Declare it only after busy has been raised,
// by enter() or by hand, or the count drops below the number of senders really inside.
struct Busy {
  P2P_SESSION_S* s;
  ~Busy() { leave(s); }
};

// Builds the media header from the session's current fields and returns its encoded length, so
// callers must store the pts, and for video isIFrame, beforehand. The length field is still zero
// here; set_len fills it in for each packet.
int ext_head(P2P_SESSION_S* s, bool audio, uint8_t* out) {
  const P2P_MEDIA_INFO_S& mi = mod().media;
  P2P_MEDIA_EXT_HEAD_S h{};
  if (audio) {
    h = {s->audioReqId,
         s->audioPts,
         8,
         P2P_EXT_KIND_AUDIO,
         static_cast<uint16_t>(mi.audio_sample),
         static_cast<uint16_t>(mi.audio_channel),
         static_cast<uint16_t>(mi.audio_databits),
         0};
  } else if (s->isIFrame) {
    const int ch = live_channel(s->liveMode);
    h = {s->videoReqId,
         s->videoPts,
         8,
         P2P_EXT_KIND_I_FRAME,
         static_cast<uint16_t>(mi.video_width[ch]),
         static_cast<uint16_t>(mi.video_height[ch]),
         static_cast<uint16_t>(mi.video_fps[ch]),
         0};
  } else {
    // Other video frames carry only the request id and pts; the remaining fields keep the zeros
    // from the initialisation.
    h.reqId = s->videoReqId;
    h.pts = s->videoPts;
  }
  return p2p_media_ext_head_encode(&h, out);
}

// Stores the RTP length, low byte first, in the last four bytes of the media header. A length of
// 1200 (0x04B0) becomes B0 04 00 00. Only these bytes change between the packets of a frame, so
// the header itself is encoded once.
void set_len(uint8_t* head, int head_len, int rtp_len) {
  const int at = head_len - 4;
  for (int i = 0; i < 4; ++i) head[at + i] = static_cast<uint8_t>(rtp_len >> (8 * i));
}

// Writes one packet (header and RTP) on channel 1 or 2, waiting while the queue is long.
int send_rtp(P2P_SESSION_S* s, int channel, const uint8_t* buf, int len) {
  // Results are 0 when the packet was handed over or the media was stopped meanwhile, -1 when the
  // queue check fails, and -2 for a wrong channel. The live rounds ask for the same frame again
  // only on -1.
  if (channel != kChVideo && channel != kChAudio) {
    PR_ERR("input errorclient[%u]channel[%d]", s->index, channel);
    return -2;
  }
  // Each try takes the mutex afresh and sleeps without it, so another thread can clear the command
  // flags while this one waits for the queue to drain.
  for (uint32_t waits = 1;; ++waits) {
    {
      std::lock_guard<std::mutex> g(s->mutex);
      // A stop is not an error: the packet is dropped with 0, and the frame's remaining packets
      // fall through here in the same way without waiting.
      if (!(s->cmd & kMediaFlags)) return 0;
      uint32_t queued = 0, recv = 0;
      if (transfer_rtc().check_buffer(s->handle, static_cast<uint32_t>(channel), &queued, &recv) <
          0)
        return -1;
      if (queued <= static_cast<uint32_t>(kFlowLimit)) {
        // Runs under the mutex, so the flags cannot be cleared between the test above and the
        // write. A short write is logged and still gives 0, so the frame goes on with its next
        // packet.
        const int rc = transfer_rtc().send(s->handle, static_cast<uint32_t>(channel), buf, len, 0);
        if (rc != len) PR_WARN("Write data failed [%d][%d]", rc, len);
        return 0;
      }
      // With 20 ms between tries, this warns about every two seconds of waiting.
      if (waits % 100 == 0)
        PR_WARN("Check_Buffer not enough buffer_size[%u] len[%d] session[%u] channel[%d]", queued,
                len, s->index, channel);
    }
    sleep_ms(kFlowWaitMs);
  }
}

// Walks the frame's NAL units and sends each as one whole packet or as a run of pieces, all built
// in the session's single videoRtp buffer. The caller must be counted in busy and have set
// videoTs, videoPts and isIFrame.
int send_video(P2P_SESSION_S* s, const uint8_t* data, uint32_t size, bool h265) {
  if (!data) {
    PR_ERR("input error");
    return -2;
  }
  // The size is checked even when the data already lies in pVideoData, because the walk below
  // always reads from that buffer.
  if (size > s->videoDataSize || !s->pVideoData || !s->videoRtp) {
    PR_ERR("frame len too big[%u]", size);
    return -2;
  }
  uint8_t* pkt = s->videoRtp;
  // The header stays at the front of the buffer for the whole frame; each RTP packet is written
  // behind it at pkt + hl, over the previous one.
  const int hl = ext_head(s, false, pkt);
  // The live round passes pVideoData itself, and memcpy must not be given overlapping ranges.
  if (data != s->pVideoData) memcpy(s->pVideoData, data, size);
  const uint32_t ts = static_cast<uint32_t>(s->videoTs.load());
  int off = 0;
  const int total = static_cast<int>(size);
  while (off < total) {
    int n = 0;
    // The offset returned is relative to off, and n receives the length of the unit found there.
    const int at = vexo_ipc_get_nal_offset(s->pVideoData + off, total - off, &n);
    if (at < 0) {
      // No unit at the very start means the data cannot be sent. Once a unit has gone out, a tail
      // without one just ends the frame, which then counts as sent.
      if (off == 0) {
        PR_ERR("video_frame_data not support");
        return -2;
      }
      break;
    }
    ANNEXB_NALU_S u;
    if (vexo_ipc_get_annexb_nalu(&u, s->pVideoData + off + at, n) != 0) {
      PR_ERR("get_annexb_nalu error offset [%d] nalLen[%d] data_len[%u]", off + at, n, size);
      return -2;
    }
    const int L = static_cast<int>(u.len);
    // A unit up to this length travels whole; H.265 allows two bytes more than H.264 before
    // splitting.
    const int whole_max = h265 ? LEGACY_RTP_FU_SIZE + 2 : LEGACY_RTP_FU_SIZE;
    int k = 1;
    if (L > whole_max) {
      // Rounds L - 1 bytes up to whole pieces. With S for LEGACY_RTP_FU_SIZE, L = 2S + 1 gives 2
      // pieces and L = 2S + 2 gives 3.
      k = (L - 1 + LEGACY_RTP_FU_SIZE - 1) / LEGACY_RTP_FU_SIZE;
      // An H.264 unit of S + 1 bytes comes out as 1 above, yet it is too long to go whole. A split
      // needs a separate first and last piece, so two is the least.
      if (k < 2) k = 2;
    }
    for (int p = 0; p < k; ++p) {
      // With k = 3 the pieces are first, middle, last; with k = 2 there is no middle one.
      const int piece = k == 1       ? RTP_PIECE_WHOLE
                        : p == 0     ? RTP_PIECE_FIRST
                        : p == k - 1 ? RTP_PIECE_LAST
                                     : RTP_PIECE_MIDDLE;
      int len = 0;
      // The piece number times the piece size tells the packer where to start in the unit, and the
      // room passed is what the header leaves of the buffer.
      const int rc = (h265 ? vexo_ipc_pack_h265_rtp_pack : vexo_ipc_pack_h264_rtp_pack)(
          &u, p * LEGACY_RTP_FU_SIZE, piece, pkt + hl, &len, kRtpBufLen - hl, ts, 0,
          static_cast<int>(s->index));
      if (rc != 0) {
        PR_ERR("pack h264 error");
        return rc;
      }
      set_len(pkt, hl, len);
      const int wrc = send_rtp(s, kChVideo, pkt, hl + len);
      // The first failure ends the frame. A -1 reaches live_video_round unchanged, which then asks
      // the ring buffer for the frame again, starting from its first unit.
      if (wrc != 0) return wrc;
    }
    // Steps over both the bytes before the unit and the unit: with at = 4 and n = 20 the next
    // search starts 24 bytes further on.
    off += at + n;
  }
  return 0;
}

}  // namespace

int send_h264(P2P_SESSION_S* s, const uint8_t* data, uint32_t size) {
  return send_video(s, data, size, false);
}

int send_h265(P2P_SESSION_S* s, const uint8_t* data, uint32_t size) {
  return send_video(s, data, size, true);
}

// Sends each ADTS frame found in the data as one packet on the audio channel. The result is that
// of the last packet handed to send_rtp, or 0 when no frame was found.
int send_aac(P2P_SESSION_S* s, const uint8_t* data, uint32_t size) {
  if (!data || !s->audioRtp) {
    PR_ERR("data[%p] client num [%u]", static_cast<const void*>(data), s->index);
    return -2;
  }
  uint8_t* pkt = s->audioRtp;
  const int hl = ext_head(s, true, pkt);
  int result = 0;
  uint32_t i = 0;
  // Seven bytes are the least an ADTS header takes, so a shorter tail is left unread.
  while (i + 7 <= size) {
    ADTS_HEADER_S a;
    // Without a valid header the search moves on one byte until it meets one. Refusing lengths
    // below 7 keeps L - 7 from wrapping and makes sure that i advances.
    if (vexo_ipc_parse_adts_header(data + i, &a) != 0 || a.aac_frame_length < 7) {
      ++i;
      continue;
    }
    const uint32_t L = a.aac_frame_length;
    // A frame running past the end of the data stops the call; the frames before it have already
    // been sent.
    if (i + L > size) {
      PR_ERR("calc len error parse index[%u]aac_len[%u]len[%u]", i, L, size);
      return -1;
    }
    // An oversized frame would not fit the packet buffer. It is skipped by its full length, so the
    // search resumes at the next header.
    if (L - 7 > static_cast<uint32_t>(kMaxAacData)) {
      PR_WARN("aac data too big [%u] [%u]", L - 7, size);
      i += L;
      continue;
    }
    int len = 0;
    // The 7 header bytes are not sent: a frame length of 207 gives 200 bytes of payload.
    if (vexo_ipc_pack_aac_rtp(data + i + 7, static_cast<int>(L - 7), &len, pkt + hl,
                              static_cast<int>(s->index)) != 0)
      return -2;
    set_len(pkt, hl, len);
    result = send_rtp(s, kChAudio, pkt, hl + len);
    i += L;
  }
  return result;
}

// Sends the whole input as one packet, with wire_codec telling the packer which format it is; PCM
// takes this path as well as both G.711 kinds.
int send_g711(P2P_SESSION_S* s, const uint8_t* data, uint32_t size, uint32_t wire_codec) {
  if (!data || !s->audioRtp) {
    PR_ERR("data[%p] client num [%u]", static_cast<const void*>(data), s->index);
    return -2;
  }
  // The header, the RTP header and the data must fit the audio buffer: larger frames are dropped.
  if (size > static_cast<uint32_t>(kMaxPcmData)) {
    PR_WARN("data too big %u", size);
    return -2;
  }
  uint8_t* pkt = s->audioRtp;
  const int hl = ext_head(s, true, pkt);
  int len = 0;
  // A packer that succeeds but writes nothing is treated as a failure, so no header goes out
  // without a packet behind it.
  if (vexo_ipc_pack_pcm_rtp(data, static_cast<int>(size), wire_codec, &len, pkt + hl,
                            kRtpBufLen - hl, static_cast<uint32_t>(s->audioTs.load()), 0,
                            static_cast<int>(s->index)) != 0 ||
      len == 0) {
    PR_ERR("vexo_ipc_pack_pcm_rtp failed");
    return -1;
  }
  set_len(pkt, hl, len);
  return send_rtp(s, kChAudio, pkt, hl + len);
}

namespace {

// Callers must test this before send_audio_wire, which hands anything other than AAC to the PCM
// packer without a further check.
bool audio_codec_sent(uint32_t wire) {
  return wire == P2P_WIRE_AUDIO_AAC || wire == P2P_WIRE_AUDIO_PCM || wire == P2P_WIRE_AUDIO_G711U ||
         wire == P2P_WIRE_AUDIO_G711A;
}

int send_audio_wire(P2P_SESSION_S* s, const uint8_t* data, uint32_t size, uint32_t wire) {
  if (wire == P2P_WIRE_AUDIO_AAC) return send_aac(s, data, size);
  return send_g711(s, data, size, wire);
}

// Prefers ts and falls back to pts times 1000 when ts is 0: ts 0 with pts 12 gives 12000.
uint64_t ms_of(uint64_t ts, uint64_t pts) {
  return ts ? ts : pts * 1000;
}

// What one live view was served, told when it ends: whether every frame the encoder made
// went to this viewer, and how soon and how fresh its first picture was.
struct LiveTally {
  // A sent count of 0 also means that nothing has been served yet, which makes the next frame the
  // first one and keeps report() silent.
  uint32_t sent = 0, iframes = 0, skipped = 0, skips = 0, retries = 0;
  uint32_t firstSeq = 0, lastSeq = 0;
  uint64_t firstAfterMs = 0, firstAgeMs = 0;
  int channel = -1;

  // Called only for frames whose send returned 0, so refused or repeated ones leave the sequence
  // numbers alone.
  void frame(P2P_SESSION_S* s, int ch, uint32_t seq, uint64_t stamp_ms, bool i_frame) {
    // A clarity change moves the view to another ring buffer channel, whose frames are numbered
    // on their own: what the old one served is told, and the new one counts afresh.
    if (sent && ch != channel) report(s);
    channel = ch;
    if (sent == 0) {
      const uint64_t now = now_ms(), start = s->liveStartMs;
      // Frames are stamped with the service time, not the module's monotonic clock.
      const uint64_t wall = uni_get_posix_time_ms();
      firstSeq = seq;
      // The differences are unsigned, so a start or stamp that lies in the future is told as 0
      // instead of a huge number.
      firstAfterMs = now > start ? now - start : 0;
      firstAgeMs = wall > stamp_ms ? wall - stamp_ms : 0;
    } else if (seq - lastSeq > 1) {
      // The ring buffer moved a lagging reader on to its newest I frame.
      skipped += seq - lastSeq - 1;
      // Counts gaps, while skipped counts the frames lost in them: going from seq 10 to 14 adds 1
      // here and 3 there.
      ++skips;
      PR_INFO("session[%u] live video skipped [%u] frames before seq[%u]", s->index,
              seq - lastSeq - 1, seq);
    }
    lastSeq = seq;
    ++sent;
    iframes += i_frame;
  }

  // The reset happens even when there was nothing to tell, so the sender can call this in every
  // idle round and print a view's line just once.
  void report(P2P_SESSION_S* s) {
    if (sent)
      PR_INFO(
          "session[%u] live video sent[%u] of seq[%u..%u] skipped[%u] in[%u] I[%u] "
          "retries[%u] first after[%llu]ms age[%llu]ms",
          s->index, sent, firstSeq, lastSeq, skipped, skips, iframes, retries,
          static_cast<unsigned long long>(firstAfterMs),
          static_cast<unsigned long long>(firstAgeMs));
    *this = LiveTally{};
  }
};

// One live frame from the ring buffer: 0 sent or skipped, -1 to be handed out again.
int live_video_round(P2P_SESSION_S* s, int& retry, uint32_t& fails, LiveTally& tally) {
  // Returns 1 when the ring buffer has nothing for this reader, which makes the sender sleep
  // longer, and 0 in all other cases. A failed send shows only in retry, which the next call
  // passes to the ring buffer.
  const int ch = live_channel(s->liveMode);
  const int reader = p2p_reader_slot(s->index);
  RING_BUFFER_NODE_S* node = vexo_ipc_ring_buffer_get_video_frame(ch, reader, retry);
  if (!node) return 1;
  // The caller's look at the flags may be out of date by now, so they are tested again while busy
  // is raised.
  if (!enter(s, kStatusStreaming, kLiveVideo)) return 0;
  Busy b{s};
  const uint32_t seq = node->seqNo;
  uint32_t size = 0;
  // A frame that cannot be copied is given up, and retry is cleared so that the next call moves
  // on.
  if (!s->pVideoData ||
      vexo_ipc_ring_buffer_copy_frame(ch, node, seq, s->pVideoData, s->videoDataSize, &size) != 0) {
    retry = 0;
    return 0;
  }
  // These fields must be in place before send_video, which stamps the packets with videoTs and
  // builds the header from the pts and isIFrame.
  s->videoTs = ms_of(node->timestamp, node->pts);
  s->videoPts = node->pts.load();
  const bool i_frame = node->type == E_VIDEO_I_FRAME;
  s->isIFrame = i_frame;
  if (i_frame) ++s->vIFrameCnt;
  const bool h265 = mod().media.video_codec[ch] == P2P_WIRE_VIDEO_H265;
  // The frame already sits in pVideoData; the packer copies from there onto itself.
  const int rc = send_video(s, s->pVideoData, size, h265);
  // Only -1 is worth another try. Other errors come from the frame's data or size and would return
  // with the same frame, so it is passed over.
  if (rc == -1) {
    retry = 1;
    ++tally.retries;
    if (++fails % 50 == 0) PR_WARN("video send failed count = [%u]\n", fails);
  } else {
    retry = 0;
    if (rc == 0) tally.frame(s, ch, seq, s->videoTs, i_frame);
    // True for counts 1, 31, 61 and so on.
    if (i_frame && s->vIFrameCnt % 30 == 1) {
      PR_INFO("session[%u] I Frame Send ok len[%u] pts[%llu] count[%u]", s->index, size,
              static_cast<unsigned long long>(s->videoPts.load()), s->vIFrameCnt.load());
      p2p_seq_num(kSeqIFrame, static_cast<int32_t>(s->vIFrameCnt.load()));
    }
  }
  return 0;
}

int live_audio_round(P2P_SESSION_S* s, int& retry, uint32_t& fails) {
  const int reader = p2p_reader_slot(s->index);
  RING_BUFFER_NODE_S* node = vexo_ipc_ring_buffer_get_audio_frame(kAudioRingChannel, reader, retry);
  if (!node) return 1;
  const uint32_t wire = mod().media.audio_codec;
  // The frame has already been taken from the ring buffer, so an unsupported codec drains the
  // audio without sending it.
  if (!audio_codec_sent(wire)) return 0;
  if (!enter(s, kStatusStreaming, kLiveAudio)) return 0;
  Busy b{s};
  uint32_t size = 0;
  if (vexo_ipc_ring_buffer_copy_frame(kAudioRingChannel, node, node->seqNo, s->audioTmp, kRtpBufLen,
                                      &size) != 0) {
    // Only an oversized frame is reported; other copy failures drop the frame silently.
    if (node->size > static_cast<uint32_t>(kRtpBufLen))
      PR_WARN("session[%u] audio frame too big [%u], dropped", s->index, node->size.load());
    retry = 0;
    return 0;
  }
  s->audioTs = ms_of(node->timestamp, node->pts);
  s->audioPts = node->pts.load();
  const int rc = send_audio_wire(s, s->audioTmp, size, wire);
  if (rc < 0) {
    // As with video, the frame is asked for again only after -1.
    retry = rc == -1;
    if (++fails % 50 == 0) PR_WARN("audio send failed count = [%u]", fails);
  } else {
    retry = 0;
    const uint32_t n = ++s->audioFrameCnt;
    if (n % 100 == 1) {
      PR_INFO("session[%u] audio Frame Send type[%u] count[%u]", s->index, wire, n);
      p2p_seq_num(kSeqAudioFrame, static_cast<int32_t>(n));
    }
  }
  return 0;
}

}  // namespace

// Thread body that feeds one session from the ring buffers, video before audio in each round. It
// runs until sendRun changes; outside streaming it only idles.
void session_send_proc(P2P_SESSION_S* s) {
  prctl(PR_SET_NAME, "p2p_video");
  PR_INFO("cur send audio type[%u], into p2p video send, index %u", mod().media.audio_codec,
          s->index);
  s->sendAlive = 1;
  p2p_seq_num(kSeqSenderStart, s->handle);
  int vretry = 0, aretry = 0;
  uint32_t vfails = 0, afails = 0, vnone = 0, anone = 0;
  LiveTally tally;
  for (uint32_t round = 1; s->sendRun == kRun; ++round) {
    uint32_t status, cmd;
    {
      // Takes a matching pair of status and command. It only steers this round: the live rounds
      // check again through enter() before they touch the session's buffers.
      std::lock_guard<std::mutex> g(s->mutex);
      status = s->status;
      cmd = s->cmd;
    }
    if (round % 1000 == 0)
      PR_DEBUG("video send proc alive [%u][%d] stat[%u]cmd[%u]", s->index, s->handle.load(), status,
               cmd);
    // Tells the tally as soon as the view stops, so a later view on the same session starts from
    // zero.
    if (status != kStatusStreaming || !(cmd & kLiveVideo)) tally.report(s);
    if (status != kStatusStreaming) {
      sleep_ms(20);
      continue;
    }
    if ((cmd & kLiveVideo) && live_video_round(s, vretry, vfails, tally) == 1) {
      if (++vnone % 1000 == 0) PR_DEBUG("no video data count = [%u]\n", vnone);
      sleep_ms(10);
    }
    if ((cmd & kLiveAudio) && live_audio_round(s, aretry, afails) == 1) {
      if (++anone % 1000 == 0) PR_DEBUG("no audio data count = [%u]\n", anone);
      sleep_ms(10);
    }
    // Comes on top of the 10 ms sleeps above: a live round that finds neither video nor audio
    // takes about 25 ms, one that finds both about 5 ms plus the sending.
    sleep_ms(cmd & (kLiveVideo | kLiveAudio) ? 5 : 30);
  }
  // Covers a view still running when the thread is told to stop.
  tally.report(s);
  // Cleared only after the loop has ended, so no live round is running once this reads 0.
  s->sendAlive = 0;
  p2p_seq_num(kSeqSenderEnd, s->handle);
}

}  // namespace gw::p2p

using namespace gw::p2p;

namespace {

// The session's end stops its sender before it waits for a download call: such a call leaves
// then, not only once the library at last reports the session closed.
bool session_ending(const P2P_SESSION_S* s) {
  return s->status == kStatusFree || s->cmdRun != kRun || s->sendRun != kRun;
}

// Waits until no more than the flow limit waits on the session's download channel: true then;
// false when the check fails or the session ends meanwhile.
bool download_room(P2P_SESSION_S* s) {
  for (;;) {
    uint32_t queued = 0, recv = 0;
    if (transfer_rtc().check_buffer(s->handle, kChDownload, &queued, &recv) < 0) {
      PR_ERR("Check_Buffer failed session[%u]", s->index);
      return false;
    }
    // Room is tested before the session's end, so a piece that fits at once is let through even
    // while the session is ending.
    if (queued <= static_cast<uint32_t>(kFlowLimit)) return true;
    PR_DEBUG("buffer[%u] size too big", queued);
    if (session_ending(s)) return false;
    sleep_ms(kDownloadWaitMs);
  }
}

// Waits until the phone has acknowledged every piece sent on the download channel: true then;
// false when the check fails or the session ends meanwhile. The buffer check does not tell: it
// counts only what lies beyond the reliable transport's window, up to 200 pieces in flight.
bool download_delivered(P2P_SESSION_S* s) {
  for (;;) {
    const int unacked = transfer_rtc().kcp_waitsnd(s->handle, kChDownload);
    if (unacked < 0) {
      PR_ERR("kcp waitsnd failed session[%u]", s->index);
      return false;
    }
    if (unacked == 0) return true;
    if (session_ending(s)) return false;
    sleep_ms(kFlowWaitMs);
  }
}

// Checks shared by the playback and download calls. nullptr with *rc set when refused.
P2P_SESSION_S* client_session(const TableUse& use, int client, int* rc) {
  // The TableUse belongs to the caller, so it stays in place for as long as the caller works with
  // the returned session.
  if (!use.ok()) {
    PR_ERR("The Transfer Module Is Not Inited");
    *rc = -1;
    return nullptr;
  }
  P2P_SESSION_S* s = session_of(client);
  if (!s) {
    PR_ERR("client num [%d]", client);
    *rc = -2;
    return nullptr;
  }
  return s;
}

}  // namespace

extern "C" {

// Sends one recorded frame in the caller's thread and blocks there while the channel queue is
// long. Gives -6 when the session is not streaming or video playback is not switched on.
int vexo_ipc_playback_send_video_frame(int client, TRANSFER_VIDEO_FRAME_S* f) {
  int rc = 0;
  TableUse use;
  P2P_SESSION_S* s = client_session(use, client, &rc);
  if (!s) return rc;
  if (s->status == kStatusFree) {
    PR_ERR("sesion running status[%u]", s->status.load());
    return -1;
  }
  if (!f || !f->p_video_buf) {
    PR_ERR("pb input video frame invalid");
    return -2;
  }
  if (!enter(s, kStatusStreaming, kPbVideo)) return -6;
  Busy b{s};
  s->videoTs = ms_of(f->timestamp, f->pts);
  s->videoPts = f->pts;
  s->isIFrame = f->video_frame_type == 1;
  if (s->isIFrame) ++s->vIFrameCnt;
  rc = f->video_codec == IPC_VIDEO_CODEC_H265 ? send_h265(s, f->p_video_buf, f->buf_len)
                                              : send_h264(s, f->p_video_buf, f->buf_len);
  if (rc != 0) PR_ERR("pb video send error");
  return rc;
}

int vexo_ipc_playback_send_audio_frame(int client, TRANSFER_AUDIO_FRAME_S* f) {
  int rc = 0;
  TableUse use;
  P2P_SESSION_S* s = client_session(use, client, &rc);
  if (!s) return rc;
  if (s->status == kStatusFree) {
    PR_ERR("sesion running status[%u]", s->status.load());
    return -1;
  }
  if (!f || !f->p_audio_buf) {
    PR_ERR("pb input video frame invalid");
    return -2;
  }
  // Unlike video, audio tells two cases apart: -6 when the session is not streaming, but a quiet 0
  // when only the audio flag is off.
  if (s->status != kStatusStreaming) return -6;
  if (!enter(s, kStatusStreaming, kPbAudio)) return 0;
  Busy b{s};
  s->audioTs = ms_of(f->timestamp, f->pts);
  s->audioPts = f->pts;
  const uint32_t wire = p2p_audio_codec_to_wire(f->audio_codec);
  // Returning here still lowers busy, through the guard above.
  if (!audio_codec_sent(wire)) return -1;
  rc = send_audio_wire(s, f->p_audio_buf, f->buf_len, wire);
  if (rc != 0) return rc;
  const uint32_t n = ++s->audioFrameCnt;
  if (n % 100 == 0) PR_INFO("session[%u] audio Frame Send type[%u] count[%u]", s->index, wire, n);
  return 0;
}

// Offers the frame to every session slot in turn; enter() passes over those not watching live. A
// long queue at one client delays the clients after it. The result is that of the last session
// served, or 0 when there was none.
int vexo_ipc_live_send_video_frame(TRANSFER_VIDEO_FRAME_S* f) {
  TableUse use;
  if (!use.ok()) return -1;
  if (!f || !f->p_video_buf) return -2;
  if (f->video_codec != IPC_VIDEO_CODEC_H264) PR_WARN("video_frame_type error[%u]", f->video_codec);
  int rc = 0;
  for (uint32_t i = 0; i < mod().maxClients; ++i) {
    P2P_SESSION_S* s = &mod().sessions[i];
    if (!enter(s, kStatusStreaming, kLiveVideo)) continue;
    // Scoped to one pass of the loop, so each session is released before the next is tried.
    Busy b{s};
    s->videoTs = ms_of(f->timestamp, f->pts);
    s->videoPts = f->pts;
    s->isIFrame = f->video_frame_type == 1;
    rc = send_h264(s, f->p_video_buf, f->buf_len);
    if (rc != 0) PR_ERR("error\n");
  }
  return rc;
}

int vexo_ipc_live_send_audio_frame(TRANSFER_AUDIO_FRAME_S* f) {
  TableUse use;
  if (!use.ok()) return -1;
  if (!f || !f->p_audio_buf) return -2;
  const uint32_t wire = p2p_audio_codec_to_wire(f->audio_codec);
  int rc = 0;
  for (uint32_t i = 0; i < mod().maxClients; ++i) {
    P2P_SESSION_S* s = &mod().sessions[i];
    // The codec is tested first, so busy is not raised for audio that cannot be sent.
    if (!audio_codec_sent(wire) || !enter(s, kStatusStreaming, kLiveAudio)) continue;
    Busy b{s};
    s->audioTs = ms_of(f->timestamp, f->pts);
    s->audioPts = f->pts;
    rc = send_audio_wire(s, f->p_audio_buf, f->buf_len, wire);
    if (rc != 0) PR_ERR("error\n");
  }
  return rc;
}

// Tells the phone that one recorded fragment is over. The command and status stay as they are, so
// frames of a next fragment are still accepted.
int vexo_ipc_playback_send_fragment_end(int client, const PLAYBACK_FRAGMENT_S* fragment) {
  int rc = 0;
  TableUse use;
  P2P_SESSION_S* s = client_session(use, client, &rc);
  if (!s) return rc;
  if (!fragment) {
    PR_ERR("client num [%d]", client);
    return -2;
  }
  P2P_CMD_HEAD_S head;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    PR_INFO("client[%d] fragment end [%u-%u][%u-%u]", client, fragment->start_timestamp,
            fragment->end_timestamp, s->status.load(), s->cmd.load());
    if (s->status == kStatusFree || !(s->cmd & kPbVideo)) {
      PR_WARN("sesion running status[%u] cur cmd[%u]", s->status.load(), s->cmd.load());
      return -2;
    }
    // Copied under the mutex, then changed and sent without it, so the session's own head keeps
    // its op for later replies.
    head = s->pbHead;
  }
  PR_INFO("pb finish session[%d] client[%d] pbIndex[%u] reqId[%u]", s->handle.load(), client,
          s->index, head.reqId);
  head.op = 6;
  pack_resp_words(s, &head, {s->index, 6, fragment->start_timestamp, fragment->end_timestamp, 0});
  return 0;
}

int vexo_ipc_playback_send_finish(int client) {
  int rc = 0;
  TableUse use;
  P2P_SESSION_S* s = client_session(use, client, &rc);
  if (!s) return rc;
  P2P_CMD_HEAD_S head;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    PR_INFO("client[%d]finish", client);
    if (s->status == kStatusFree) return 0;
    // Clearing the command before the reply makes enter() refuse further frames and lets a sender
    // waiting in send_rtp leave with 0.
    s->cmd = 0;
    s->status = kStatusConnected;
    head = s->pbHead;
  }
  PR_INFO("pb finish session[%d] client[%d] pbIndex[%u] reqId[%u]", s->handle.load(), client,
          s->index, head.reqId);
  pack_resp_words(s, &head, {s->index, 3});
  return 0;
}

// Puts the download header and the frame together in the session's download buffer, then sends
// them in pieces on the download channel, waiting for room before each. A failed piece ends the
// frame.
int vexo_ipc_4_app_download_data(int client, const MEDIA_FRAME_HEAD_S* fh, const uint8_t* data) {
  if (!fh || !data) {
    PR_ERR("input pram error");
    return -2;
  }
  int rc = 0;
  TableUse use;
  P2P_SESSION_S* s = client_session(use, client, &rc);
  if (!s) return rc;
  uint8_t* buf;
  uint32_t cap;
  P2P_CMD_HEAD_S head;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    if (s->status == kStatusFree) {
      PR_ERR("sesion running status[%u]", s->status.load());
      return -1;
    }
    if (!s->dlBuf) {
      PR_ERR("client [%d] download not start", client);
      return -1;
    }
    buf = s->dlBuf;
    cap = s->dlSize;
    head = s->dlHead;
    // Raised in the same locked section that reads dlBuf, so the pointer is never held without
    // being counted. A download is recognised by its buffer, not by command flags, hence no
    // enter().
    ++s->busy;
  }
  Busy b{s};
  // Added in 64 bits, so a size near the 32-bit limit cannot wrap round and pass the test below.
  const uint64_t total = uint64_t{P2P_DOWNLOAD_HEAD_LEN} + fh->size;
  if (total > cap) {
    PR_WARN("frame too big for the download buffer [%u][%u], dropped", fh->size, cap);
    return -2;
  }
  const P2P_DOWNLOAD_HEAD_S dh{*fh, s->dlReqId, {}};
  p2p_download_head_encode(&dh, buf);
  memcpy(buf + P2P_DOWNLOAD_HEAD_LEN, data, fh->size);
  // Rounds up: one byte more than two full pieces makes three, the last holding that single byte.
  const uint32_t pieces = static_cast<uint32_t>((total + kDownloadPiece - 1) / kDownloadPiece);
  PR_DEBUG("frame type[%u] size[%u] totol len[%llu] spilt[%u]", fh->type, fh->size,
           static_cast<unsigned long long>(total), pieces);
  bool failed = false;
  for (uint32_t p = 0; p < pieces && !failed; ++p) {
    const uint32_t off = p * kDownloadPiece;
    const int len = static_cast<int>(total - off < static_cast<uint64_t>(kDownloadPiece)
                                         ? total - off
                                         : static_cast<uint64_t>(kDownloadPiece));
    if (!download_room(s)) {
      failed = true;
      break;
    }
    const int wrc = transfer_rtc().send(s->handle, kChDownload, buf + off, len, 0);
    // Stricter than the media path: a short write fails the whole frame, since a gap would spoil
    // the downloaded data.
    if (wrc != len) {
      PR_ERR("Write data failed [%d][%d]", wrc, len);
      failed = true;
      break;
    }
    ++s->dlPieceCnt;
  }
  if (failed) {
    PR_ERR("send failed to app");
    // The phone is told of the failure by this reply, and the caller by -1.
    head.op = 0;
    pack_resp_words(s, &head, {0, 0, 2});
    return -1;
  }
  return 0;
}

// Only a progress of 100 has an effect; other values are accepted and send nothing.
int vexo_ipc_4_app_download_status(int client, uint32_t progress) {
  int rc = 0;
  TableUse use;
  P2P_SESSION_S* s = client_session(use, client, &rc);
  if (!s) return rc;
  P2P_CMD_HEAD_S head;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    if (s->status == kStatusFree || !s->dlBuf) return -1;
    head = s->dlHead;
    // Stays raised through the wait for delivery, so the session counts as in use until the notice
    // is out.
    ++s->busy;
  }
  Busy b{s};
  if (progress == 100) {
    // The last frames may still be on their way on channel 3: the notice on channel 0 would
    // overtake them, and a phone that ends the download at the notice would lose them.
    if (!download_delivered(s)) {
      PR_ERR("client [%d] download ended before its frames were delivered", client);
      return -1;
    }
    PR_INFO("send finish to app");
    p2p_seq_num(kSeqDownloadDone, 0);
    head.op = 1;
    pack_resp_words(s, &head, {0, 1, 3});
  }
  return 0;
}

}  // extern "C"
