// The command thread of a session: requests on channel 0, their answers, and the session's end.
#include <sys/prctl.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log/log.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "p2p/transfer/transfer_internal.h"
#include "p2p/transfer/transfer_log_seq.h"

namespace gw::p2p {
namespace {

enum : uint16_t {
  kCmdNone = 0,
  kCmdAbility = 1,
  kCmdSpeakerFmt = 2,
  kCmdRecordQuery = 3,
  kCmdFour = 4,
  kCmdLiveMode = 5,
  kCmdLive = 6,
  kCmdPlayback = 7,
  kCmdTalk = 8,
  kCmdClarity = 9,
  kCmdVersion = 10,
  kCmdDownload = 11,
};
constexpr uint32_t kAccepted = 3, kRefused = 2;

// One collected request. The payload points into the collector's buffer, so it holds only until
// the collector is reset after the dispatch.
struct Request {
  P2P_SESSION_S* s;
  P2P_CMD_HEAD_S head;
  const uint8_t* payload;
  uint32_t len;  // payload bytes held (0 for a dropped oversized payload)
  // Reads the i-th little-endian word. A word that does not lie wholly within len reads as 0, so a
  // short request acts as if padded with zeros: with len 10, w(1) takes bytes 4 to 7, while w(2)
  // would need 12 bytes and gives 0.
  uint32_t w(int i) const {
    const uint32_t at = static_cast<uint32_t>(i) * 4;
    if (at + 4 > len) return 0;
    return static_cast<uint32_t>(payload[at]) | static_cast<uint32_t>(payload[at + 1]) << 8 |
           static_cast<uint32_t>(payload[at + 2]) << 16 |
           static_cast<uint32_t>(payload[at + 3]) << 24;
  }
  uint32_t slot() const { return s->index; }
};

// The first answer to live, playback, talk and clarity requests, sent before they are carried out.
// A talk start and a clarity change send a second answer with the verdict.
void ack(const Request& r) {
  pack_resp_words(r.s, &r.head, {r.w(0), 1});
}

// Flags and status change under the slot's mutex.
void set_flags(P2P_SESSION_S* s, uint32_t on, uint32_t off, int status = -1) {
  // Bits in off are cleared before those in on are set, so a bit given in both ends up set. The
  // default status of -1 leaves the status alone.
  std::lock_guard<std::mutex> g(s->mutex);
  s->cmd = (s->cmd & ~off) | on;
  if (status >= 0) s->status = static_cast<uint32_t>(status);
}

// Buffers are allocated on first need and reused by later starts until session_end frees them. If
// the second allocation fails the first stays, and a later try needs only the missing one.
bool ensure_video_buffers(P2P_SESSION_S* s) {
  std::lock_guard<std::mutex> g(s->mutex);
  if (!s->pVideoData) {
    s->videoDataSize = legacy_rtp_max_frame_size();
    s->pVideoData = static_cast<uint8_t*>(malloc(s->videoDataSize));
    if (!s->pVideoData) {
      PR_ERR("session[%u] pVideoData malloc failed", s->index);
      return false;
    }
  }
  if (!s->videoRtp) {
    s->videoRtp = static_cast<uint8_t*>(calloc(1, kRtpBufLen));
    if (!s->videoRtp) {
      PR_ERR("session[%u] rtpBuff malloc failed", s->index);
      return false;
    }
  }
  return true;
}

// Called with the slot's mutex held.
bool ensure_audio_buffers(P2P_SESSION_S* s) {
  // No lock is taken here because std::mutex is not recursive and the caller already holds it.
  if (!s->audioRtp) s->audioRtp = static_cast<uint8_t*>(calloc(1, kRtpBufLen));
  if (!s->audioTmp) s->audioTmp = static_cast<uint8_t*>(calloc(1, kRtpBufLen));
  if (!s->audioRtp || !s->audioTmp) {
    PR_ERR("session[%u] rtpBuff malloc failed", s->index);
    return false;
  }
  return true;
}

void event_client(P2P_TRANS_EVENT_E ev, uint32_t slot) {
  TRANS_EVENT_CLIENT_S a{slot};
  give_event(ev, &a);
}

void event_client_kind(P2P_TRANS_EVENT_E ev, uint32_t slot) {
  TRANS_EVENT_CLIENT_KIND_S a{slot, 1};
  give_event(ev, &a);
}

// Live media off before playback takes the video buffers.
void stop_live(P2P_SESSION_S* s) {
  if (s->status != kStatusStreaming) return;
  // One reading of the flags decides both events, and each is sent only for a medium that was on.
  const uint32_t cmd = s->cmd;
  if (cmd & kLiveVideo) {
    PR_INFO("session[%u]video running force close", s->index);
    event_client_kind(TRANS_LIVE_VIDEO_STOP, s->index);
  }
  if (cmd & kLiveAudio) event_client(TRANS_LIVE_AUDIO_STOP, s->index);
  set_flags(s, 0, kLiveVideo | kLiveAudio);
}

// The application sees the whole request payload (it may carry more than the channel word);
// the answer is the first two words as it left them.
void cmd_ability(const Request& r) {
  // A zeroed copy, so that a short request reads as zeros and the application can write its answer
  // without touching the collector's buffer.
  uint32_t words[64] = {};  // a request payload holds at most 236 bytes
  std::memcpy(words, r.payload, std::min<size_t>(r.len, sizeof words));
  // Whatever the phone sent in this word is discarded, so an application that leaves it alone
  // answers 0.
  words[1] = 0;
  give_event(TRANS_ABILITY_QUERY, words);
  pack_resp_words(r.s, &r.head, {words[0], words[1]});
}

void cmd_speaker_fmt(const Request& r) {
  const TransferModule& m = mod();
  pack_resp_words(r.s, &r.head, {r.w(0), 1, m.spkCodec, m.spkSample, m.spkBits, m.spkChannel});
}

void cmd_record_query(const Request& r) {
  if (r.head.op == 0) {
    // The application fills the mask in place. If it does nothing, the answer repeats the query
    // with a mask of 0.
    TRANS_EVENT_PB_MONTH_QUERY_S q{r.slot(), r.w(1), r.w(2), 0};
    give_event(TRANS_PLAYBACK_MONTH_QUERY, &q);
    pack_resp_words(r.s, &r.head, {q.client, q.year, q.month, q.day_mask});
    return;
  }
  if (r.head.op != 1) {
    PR_ERR("recv cmd [%u] error", r.head.op);
    return;
  }
  // The application hands over the list through this record, and it is freed here with free, on
  // the failure path as well.
  TRANS_EVENT_PB_DAY_QUERY_S q{r.slot(), r.w(1), r.w(2), r.w(3), nullptr};
  give_event(TRANS_PLAYBACK_DAY_QUERY, &q);
  if (!q.list) {
    p2p_seq_text(kSeqDayEmpty, "pb query");
    pack_resp_words(r.s, &r.head, {r.slot(), kRefused});
    return;
  }
  const uint32_t count = q.list->count;
  // Five leading words, three words per entry, and four bytes that stay zero at the end: two
  // entries give 48 bytes, of which the loops fill 44. The sum is made in 64 bits so that a huge
  // count is refused below instead of wrapping to a small buffer.
  const uint64_t len = 24 + 12ull * count;
  auto* out = len <= UINT32_MAX ? static_cast<uint8_t*>(calloc(1, len)) : nullptr;
  if (!out) {
    PR_ERR("malloc failed[%u][%u]", r.slot(), count);
    pack_resp_words(r.s, &r.head, {r.slot(), kRefused});
    free(q.list);
    return;
  }
  const uint32_t head[5] = {r.slot(), q.year, q.month, q.day, count};
  // Written byte by byte, lowest first, so the wire form does not depend on the host's byte order.
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(head[i] >> (8 * b));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t e[3] = {q.list->entries[i].reserved, q.list->entries[i].start_time,
                           q.list->entries[i].end_time};
    for (int k = 0; k < 3; ++k)
      for (int b = 0; b < 4; ++b)
        out[20 + 12 * i + 4 * k + b] = static_cast<uint8_t>(e[k] >> (8 * b));
  }
  pack_resp(r.s, &r.head, out, static_cast<uint32_t>(len));
  free(out);
  free(q.list);
}

// Puts live video in the place of running playback. The kLiveVideo flag is set near the end, after
// the buffers are there and the application has been told, so a start that fails on the way leaves
// it off.
void live_video_start(const Request& r) {
  P2P_SESSION_S* s = r.s;
  s->videoReqId = r.head.reqId;
  // Channel 0 means keep the present mode. Another value is taken over even if the start is turned
  // down below.
  if (r.w(0) != 0) {
    s->liveMode = r.w(0);
    PR_INFO("session [%u] recv chn[%u]", s->index, r.w(0));
  }
  if (s->cmd & kLiveVideo) {
    PR_ERR("param error or video started");
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  if (!__event_cb.load()) {
    PR_ERR("session[%u] event cb not enable", s->index);
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  // Starts over this session's own reader on the chosen channel. Session 0 reads through slot 5,
  // session 5 through slot 2.
  vexo_ipc_ring_buffer_clean_user_state(live_channel(s->liveMode), p2p_reader_slot(s->index));
  const uint32_t cmd = s->cmd;
  // Running playback is paused, not stopped, so that a later resume request is still accepted.
  // Playback already paused needs no second event.
  if (cmd & kPbPaused) {
    PR_INFO("session[%u] [%u] pb pause", s->index, cmd);
  } else if (cmd & kPbVideo) {
    PR_INFO("session[%u] [%u] pb already start,force pause", s->index, cmd);
    event_client(TRANS_PLAYBACK_PAUSE, s->index);
    set_flags(s, kPbPaused, kPbVideo);
  }
  if (s->cmd & kPbAudio) {
    event_client(TRANS_PLAYBACK_MUTE, s->index);
    set_flags(s, 0, kPbAudio);
  }
  // Comes after the playback flags are off and before the buffer is zeroed; earlier, it would wait
  // while playback was still marked as on.
  wait_quiet(s);
  if (!ensure_video_buffers(s)) {
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  {
    std::lock_guard<std::mutex> g(s->mutex);
    memset(s->videoRtp, 0, kRtpBufLen);
  }
  PR_INFO("session[%u] [%u] send video start to dev", s->index, s->cmd.load());
  event_client_kind(TRANS_LIVE_VIDEO_START, s->index);
  s->liveStartMs = now_ms();
  set_flags(s, kLiveVideo, 0, kStatusStreaming);
  PR_INFO("session video start[%u]", s->index);
}

void cmd_live(const Request& r) {
  ack(r);
  P2P_SESSION_S* s = r.s;
  switch (r.w(1)) {
    case 0:
      live_video_start(r);
      break;
    case 3:
      if (!(s->cmd & kLiveVideo)) {
        PR_ERR("param error or session cmd[%u]", s->cmd.load());
        PR_ERR("CTRL VIDEO STOP failed");
        break;
      }
      PR_INFO("session[%u] [%u] send video stop to dev", s->index, s->cmd.load());
      event_client_kind(TRANS_LIVE_VIDEO_STOP, s->index);
      set_flags(s, 0, kLiveVideo, kStatusConnected);
      PR_INFO("session[%u] video stop", s->index);
      break;
    case 4: {
      s->audioReqId = r.head.reqId;
      if (s->cmd & kLiveAudio) {
        PR_ERR("param error or audio started");
        break;
      }
      PR_INFO("session[%u] [%u] send audio start to dev", s->index, s->cmd.load());
      event_client(TRANS_LIVE_AUDIO_START, s->index);
      vexo_ipc_ring_buffer_clean_user_state(kAudioRingChannel, p2p_reader_slot(s->index));
      // Taken only now so that the application's callback above runs without the slot's mutex.
      // From here the buffer check, the zeroing and the flags form one step.
      std::lock_guard<std::mutex> g(s->mutex);
      if (!ensure_audio_buffers(s)) break;
      memset(s->audioRtp, 0, kRtpBufLen);
      s->status = kStatusStreaming;
      s->cmd |= kLiveAudio;
      break;
    }
    case 5:
      if (!(s->cmd & kLiveAudio)) {
        PR_ERR("param error or audio not start");
        break;
      }
      PR_INFO("session[%u] [%u] send audio stop to dev", s->index, s->cmd.load());
      event_client(TRANS_LIVE_AUDIO_STOP, s->index);
      set_flags(s, 0, kLiveAudio);
      break;
    default:
      PR_ERR("CTRL ERROR chn[%u] op[%u]", r.w(0), r.w(1));
  }
}

void pb_start(const Request& r) {
  P2P_SESSION_S* s = r.s;
  s->videoReqId = r.head.reqId;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    s->pbHead = r.head;
  }
  stop_live(s);
  wait_quiet(s);
  const bool buffers = ensure_video_buffers(s);
  // Read before the block below clears kPbPaused.
  const bool was_paused = s->cmd & kPbPaused;
  if (buffers) {
    // The flags are set before TRANS_PLAYBACK_START is given, because a playback frame that
    // arrives while playback video is off is refused.
    std::lock_guard<std::mutex> g(s->mutex);
    // A start that arrives while playback video is on keeps the RTP buffer as it is; only a start
    // from the off state zeroes it.
    if (!(s->cmd & kPbVideo)) memset(s->videoRtp, 0, kRtpBufLen);
    s->cmd = (s->cmd | kPbVideo) & ~kPbPaused;
    s->status = kStatusStreaming;
  }
  TRANS_EVENT_PB_START_S a{s->index, r.w(2), r.w(3), r.w(4)};
  give_event(TRANS_PLAYBACK_START, &a);
  if (!buffers && was_paused) {
    event_client(TRANS_PLAYBACK_RESUME, s->index);
    set_flags(s, 0, kPbPaused);
  }
}

void cmd_playback(const Request& r) {
  ack(r);
  P2P_SESSION_S* s = r.s;
  switch (r.w(1)) {
    case 0:
      pb_start(r);
      break;
    case 1:
      // Pause adds kPbPaused and keeps kPbVideo, while the stop in case 3 drops kPbVideo and
      // kPbAudio but sets kPbPaused too. Resume asks only for kPbPaused, so it is accepted after
      // either.
      if (s->cmd & kPbVideo) {
        event_client(TRANS_PLAYBACK_PAUSE, s->index);
        set_flags(s, kPbPaused, 0);
      } else {
        PR_WARN("cur session cmd[%u]", s->cmd.load());
      }
      break;
    case 2:
      s->videoReqId = r.head.reqId;
      if (!(s->cmd & kPbPaused)) {
        PR_WARN("cur session cmd[%u] not in pause", s->cmd.load());
        break;
      }
      // Live media gives way first: its stop events go out and its flags are cleared before the
      // wait, and only then is the application told to resume.
      stop_live(s);
      wait_quiet(s);
      event_client(TRANS_PLAYBACK_RESUME, s->index);
      // Playback video back on too: after a stop the application plays again, and its frames
      // would otherwise be refused.
      set_flags(s, kPbVideo, kPbPaused, kStatusStreaming);
      break;
    case 3:
      if (!(s->cmd & kPbVideo)) {
        PR_WARN("session[%u] cur cmd[%u]", s->index, s->cmd.load());
        break;
      }
      event_client(TRANS_PLAYBACK_PAUSE, s->index);
      set_flags(s, kPbPaused, kPbVideo | kPbAudio, kStatusConnected);
      break;
    case 4: {
      s->audioFrameCnt = 0;
      s->audioReqId = r.head.reqId;
      if (s->cmd & kPbAudio) {
        PR_WARN("session[%u] audio already open", s->index);
        break;
      }
      {
        std::lock_guard<std::mutex> g(s->mutex);
        // This break leaves the switch, so after a failed allocation neither the flag is set nor
        // the application told to unmute. The lock ends with the inner block, before the event.
        if (!ensure_audio_buffers(s)) break;
        memset(s->audioRtp, 0, kRtpBufLen);
        s->cmd |= kPbAudio;
      }
      event_client(TRANS_PLAYBACK_UNMUTE, s->index);
      break;
    }
    case 5:
      event_client(TRANS_PLAYBACK_MUTE, s->index);
      set_flags(s, 0, kPbAudio);
      PR_INFO("session pb audio stop[%u]", s->index);
      break;
    default:
      PR_ERR("CTRL chn[%u] op[%u] cur not support", r.w(0), r.w(1));
  }
}

// There is one speaker for all sessions. A start is granted when the speaker is free and the
// application agrees, or when this session already owns it; another session's start is refused
// until the owner stops.
void cmd_talk(const Request& r) {
  ack(r);
  P2P_SESSION_S* s = r.s;
  TransferModule& m = mod();
  if (r.w(1) == 1) {
    speaker_stop(s);
    return;
  }
  if (r.w(1) != 0) {
    PR_ERR("cmd [%u] error", r.w(1));
    return;
  }
  bool accepted = false;
  {
    // Held from the check to the change of owner, so two sessions cannot both find the speaker
    // free. The application's callback runs under this lock.
    std::lock_guard<std::mutex> g(m.spkLock);
    if (!m.spkStarted) {
      TRANS_EVENT_SPEAKER_S a{1};
      // The callback's result counts here: anything but 0 refuses the start, as does a missing
      // callback.
      const int rc = __event_cb.load() ? give_event(TRANS_SPEAKER_START, &a) : -1;
      PR_INFO("TRANS_SPEAKER_START return %d\n", rc);
      accepted = rc == 0;
    } else if (m.spkOwner == s->handle) {
      PR_INFO("speaker already start cb[%p] session[%d] return ok",
              reinterpret_cast<void*>(__event_cb.load()), s->handle.load());
      accepted = true;
    } else {
      PR_WARN("speaker already start cb[%p] by another session[%d]",
              reinterpret_cast<void*>(__event_cb.load()), m.spkOwner.load());
    }
    // Also runs for a repeated start by the owner, which sets the count back to 0 and takes over
    // the new request id.
    if (accepted) {
      m.spkCnt = 0;
      m.spkReqId = r.head.reqId;
      m.spkOwnerRtc = s->isRtc.load();
      m.spkOwner = s->handle.load();
      m.spkStarted = 1;
    }
  }
  pack_resp_words(s, &r.head, {r.w(0), accepted ? kAccepted : kRefused});
}

void cmd_clarity(const Request& r) {
  ack(r);
  // The application gets 1 for mode 4 and 0 for any other, while liveMode keeps the requested word
  // itself.
  TRANS_EVENT_CLARITY_S a{r.w(1) == 4 ? 1u : 0u};
  give_event(TRANS_CLARITY_SET, &a);
  r.s->videoReqId = r.head.reqId;
  r.s->liveMode = r.w(1);
  r.s->liveStartMs = now_ms();  // a live view on the new channel starts here
  pack_resp_words(r.s, &r.head, {r.w(0), kAccepted});
}

void cmd_download(const Request& r) {
  P2P_SESSION_S* s = r.s;
  const uint32_t op = r.w(1);
  if (op == 0) {
    // Request and buffer are in place before the application hears of the start: its download
    // task may send its first frame at once.
    s->dlReqId = r.head.reqId;
    PR_INFO("update reqId[%u]", r.head.reqId);
    uint32_t result = kAccepted;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      s->dlHead = r.head;
      if (s->dlBuf) PR_WARN("unlikely error");
      // A buffer left from an earlier start is replaced, not reused; free does nothing when there
      // was none.
      free(s->dlBuf);
      // Room for the 32-byte header in front of the largest frame.
      s->dlSize = legacy_rtp_max_frame_size() + P2P_DOWNLOAD_HEAD_LEN;
      s->dlBuf = static_cast<uint8_t*>(malloc(s->dlSize));
      if (!s->dlBuf) {
        PR_ERR("malloc failed");
        // Size and buffer change together under the mutex, so a null buffer goes with a size of 0.
        s->dlSize = 0;
        result = kRefused;
      }
    }
    if (result == kAccepted) {  // a start the phone is told was refused is not the application's
      TRANS_EVENT_DOWNLOAD_START_S a{s->index, r.w(2), r.w(3)};
      give_event(TRANS_DOWNLOAD_START, &a);
    }
    // The answer describes the first video entry and the audio format, with the verdict as the
    // last of its eleven words. It goes out for a refused start as well.
    const P2P_MEDIA_INFO_S& mi = mod().media;
    pack_resp_words(
        s, &r.head,
        {r.w(0), mi.video_codec[0], mi.video_fps[0], mi.video_width[0], mi.video_height[0],
         mi.audio_codec, mi.audio_sample, mi.audio_channel, mi.audio_databits, 0, result});
    return;
  }
  static const P2P_TRANS_EVENT_E kOps[] = {TRANS_DOWNLOAD_STOP, TRANS_DOWNLOAD_PAUSE,
                                           TRANS_DOWNLOAD_RESUME, TRANS_DOWNLOAD_CANCEL};
  if (op >= 1 && op <= 4) {
    // The table starts at op 1, hence the index op - 1: op 3 picks TRANS_DOWNLOAD_RESUME.
    event_client(kOps[op - 1], s->index);
    pack_resp_words(s, &r.head, {r.w(0), op, kAccepted});
    return;
  }
  PR_ERR("not support op[%u]", op);
}

// Carries out one collected request.
void dispatch(const Request& r) {
  // Without an application callback the request gets no answer at all, even one that needs nothing
  // from the application, such as the version.
  if (!__event_cb.load()) {
    PR_ERR("event call back not init");
    return;
  }
  // Commands 6 to 9 log their operation word under consecutive codes: playback, command 7, goes
  // under kSeqLiveCmd + 1.
  if (r.head.cmd >= kCmdLive && r.head.cmd <= kCmdClarity)
    p2p_seq_num(static_cast<uint8_t>(kSeqLiveCmd + r.head.cmd - kCmdLive),
                static_cast<int32_t>(r.w(1)));
  switch (r.head.cmd) {
    case kCmdNone:
      break;
    case kCmdAbility:
      cmd_ability(r);
      break;
    case kCmdSpeakerFmt:
      cmd_speaker_fmt(r);
      break;
    case kCmdRecordQuery:
      cmd_record_query(r);
      break;
    case kCmdFour:
      pack_resp_words(r.s, &r.head, {r.w(0), 2});
      break;
    case kCmdLiveMode:
      pack_resp_words(r.s, &r.head, {r.w(0), 6, r.s->liveMode.load()});
      break;
    case kCmdLive:
      cmd_live(r);
      break;
    case kCmdPlayback:
      cmd_playback(r);
      break;
    case kCmdTalk:
      cmd_talk(r);
      break;
    case kCmdClarity:
      cmd_clarity(r);
      break;
    case kCmdVersion: {
      const uint8_t v[4] = {0x01, 0x00, 0x01, 0x00};
      pack_resp(r.s, &r.head, v, 4);
      break;
    }
    case kCmdDownload:
      cmd_download(r);
      break;
    default:
      PR_ERR("CTRL CMD ERROR[%u]", r.head.cmd);
      // An unknown command still gets an answer, two zero words.
      pack_resp_words(r.s, &r.head, {0, 0});
  }
}

// Return codes of recv that end the command loop. Other negative codes let it go on: -3 silently,
// the rest with a log line.
bool session_gone(int rc) {
  return rc == -1 || rc == -5 || rc == -11 || rc == -12 || rc == -13 || rc == -14;
}

// Stops what the session had running and frees its slot.
void session_end(P2P_SESSION_S* s) {
  PR_INFO("session[%u]exit", s->index);
  // Kept in a local because the last log entry is made after clear_slot.
  const int handle = s->handle;
  PR_INFO("close session[%d]", handle);
  p2p_seq_num(kSeqSessionClosed, handle);
  transfer_rtc().close(handle, kCloseCmdEnd);
  // Taken before the flags are wiped below, since the stop events depend on what was running.
  const uint32_t cmd = s->cmd;
  if (__event_cb.load()) {
    if (cmd & kLiveVideo) {
      event_client_kind(TRANS_LIVE_VIDEO_STOP, s->index);
      vexo_ipc_ring_buffer_clean_user_state(live_channel(s->liveMode), p2p_reader_slot(s->index));
    }
    if (cmd & kLiveAudio) event_client(TRANS_LIVE_AUDIO_STOP, s->index);
    // Paused playback counts as open too, so the application gets its stop in either state.
    if (cmd & (kPbVideo | kPbPaused)) event_client(TRANS_PLAYBACK_STOP, s->index);
    if (cmd & kPbAudio) event_client(TRANS_PLAYBACK_MUTE, s->index);
  }
  PR_INFO("session[%u] cmd[%x]\n", s->index, cmd);
  set_flags(s, 0, ~0u, kStatusConnected);
  // The owner is compared by handle, so this has to come before clear_slot. A speaker held by
  // another session is left running.
  if (mod().spkOwner == s->handle && mod().spkStarted) speaker_stop(s);
  {
    std::lock_guard<std::mutex> g(s->mutex);
    s->cmd = 0;
    s->status = kStatusConnected;
    // Must be set before the join below, which would otherwise wait for a thread still told to
    // run. The mutex is released first, so the send thread can take it on its way out.
    s->sendRun = kStop;
  }
  if (s->sendThread.joinable()) s->sendThread.join();
  // The buffers are freed only after the send thread is joined and this wait is over, so that no
  // sender is left using them.
  wait_quiet(s);
  {
    std::lock_guard<std::mutex> g(s->mutex);
    free(s->pVideoData);
    free(s->videoRtp);
    free(s->audioRtp);
    free(s->audioTmp);
    free(s->dlBuf);
    // The slot's number is carried across clear_slot, because events and ring-buffer reader slots
    // are derived from it.
    const uint32_t index = s->index;
    clear_slot(s);
    s->index = index;
  }
  PR_INFO("init over session[%u]", s->index);
  p2p_seq_num(kSeqSlotCleared, handle, true);
  // Counted down last, so a drop in the number means that the slot has already been cleared.
  --mod().online;
}

}  // namespace

// Body of a session's command thread: it receives bytes, feeds them to the collector and carries
// out each request as it completes. Handlers run on this thread one after another, so a slow one
// delays the next request. Whether cmdRun changes or the session is gone, the way out leads
// through session_end.
void session_cmd_proc(P2P_SESSION_S* s) {
  prctl(PR_SET_NAME, "p2p_cmd");
  PR_INFO("New Thread To proc New Session:%d", s->handle.load());
  s->cmdAlive = 1;
  P2P_CMD_COLLECT_S c;
  p2p_cmd_collect_reset(&c);
  uint8_t scratch[P2P_CMD_BUF_LEN];
  for (uint32_t round = 1; s->cmdRun == kRun; ++round) {
    if (round % 100 == 0) PR_DEBUG("session [%u] alive", s->index);
    uint32_t want = p2p_cmd_collect_want(&c);
    // A larger wish is met over several rounds, since the collector keeps what it has between
    // reads.
    if (want > sizeof scratch) want = sizeof scratch;
    // Goes in as the room in scratch and comes back as the number of bytes received.
    uint32_t got = want;
    const int rc = transfer_rtc().recv(s->handle, kChCmd, scratch, &got, 100);
    if (session_gone(rc)) {
      PR_WARN("session[%u] was close by client ret[%d]", s->index, rc);
      break;
    }
    if (rc == -3) continue;
    if (rc < 0) {
      PR_ERR("session[%u] ###### error ret = [%d]", s->index, rc);
      continue;
    }
    uint32_t used = 0;
    // Runs until every received byte is consumed. Bytes behind a completed request go to the
    // collector just reset, as the start of the next one.
    while (used < got) {
      int done = 0;
      used += p2p_cmd_collect_feed(&c, scratch + used, got - used, &done);
      if (!done) continue;
      // Not enforced: the request is carried out all the same.
      if (c.head.magic != P2P_MAGIC)
        PR_WARN("session[%u] read data error mark[0x%x]", s->index, c.head.magic);
      if (c.oversized) PR_ERR("session[%u] payload too long [%u], dropped", s->index, c.head.len);
      // A dropped payload gets length 0, so nothing can read it as data. Such a request is
      // answered with two zero words and not dispatched, which keeps the phone from waiting for a
      // reply.
      const Request r{s, c.head, c.buf + P2P_CMD_HEAD_LEN, c.oversized ? 0 : c.head.len};
      if (c.oversized)
        pack_resp_words(s, &c.head, {0, 0});
      else
        dispatch(r);
      p2p_cmd_collect_reset(&c);
    }
  }
  session_end(s);
  // Cleared after session_end, so cmdAlive covers the teardown as well as the loop.
  s->cmdAlive = 0;
}

}  // namespace gw::p2p
