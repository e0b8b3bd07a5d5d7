// Talk-back audio from the session that owns the speaker, and the watchdog that closes sessions
// which have stopped moving media.
#include <sys/prctl.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log/log.h"
#include "p2p/transfer/transfer_internal.h"
#include "p2p/transfer/transfer_log_seq.h"

namespace gw::p2p {
namespace {

// Slack allowed between the two clocks. It stays a positive value when added to the int64_t in
// overdue(), so that comparison remains signed.
constexpr uint32_t kOverdueMs = 5000;
// Unchanged rounds before a session is closed. Rounds lie about 100 steps of 100 ms apart, so 120
// rounds come to roughly 20 minutes without movement.
constexpr uint32_t kStaticRounds = 120;
// The pause between rounds is cut into short steps so that a cleared detectRun is noticed within
// about 100 ms instead of 10 s.
constexpr uint32_t kDetectSteps = 100, kDetectStepMs = 100;

// Results after which speaker_proc gives up the talk period. Other negative results leave the
// period running and the read is tried again.
bool closed(int rc) {
  return rc == -11 || rc == -12 || rc == -13 || rc == -14;
}

// Ends a running talk-back period from this side: the application is told once.
void end_talk() {
  TransferModule& m = mod();
  std::lock_guard<std::mutex> g(m.spkLock);
  // Tested under spkLock, the lock speaker_stop also takes, so the two cannot both report the same
  // stop.
  if (!m.spkStarted) return;
  TRANS_EVENT_SPEAKER_S a{1};
  give_event(TRANS_SPEAKER_STOP, &a);
  // Cleared whatever give_event returned, unlike in speaker_stop: the stream is already lost, so
  // the application cannot refuse this stop.
  m.spkStarted = 0;
}

// The overdue rule: a frame more than 5 s ahead of the local time since the first frame is
// dropped. Signed, so that a client clock stepping back does not drop every later frame.
bool overdue(uint32_t ts, uint64_t now) {
  TransferModule& m = mod();
  // The unsigned difference survives a wrap of the stamp: from 0xFFFFFF00 to 0x00000100 it gives
  // 512. A stamp 1000 ms before the first gives -1000.
  const int64_t stream = static_cast<int32_t>(ts - m.spkFirstTs.load());
  const int64_t local = static_cast<int64_t>(now - m.spkFirstLocal.load());
  // With 1500 ms passed locally, a frame stamped 7000 ms after the first is dropped (7000 > 6500),
  // while one at exactly 6500 passes.
  return stream > local + kOverdueMs;
}

// How evenly one talk-back period's frames came, against the phone's own stamps: a frame's
// delay beyond the least delay seen is network or sender jitter the playout has to cover.
struct TalkTally {
  uint32_t frames = 0, over40 = 0, over80 = 0, logged = 0;
  int64_t least = INT64_MAX, worst = 0;
  uint64_t first = 0;

  void frame(uint32_t ts, uint64_t now) {
    TransferModule& m = mod();
    // Can be negative when the first frame was itself held up. Frames stamped 0, 40, 80 that
    // arrive at 0, 30, 150 have delays 0, -10, 70; the last is then 80 ms late against the least,
    // which counts in over40 but not in over80.
    const int64_t delay = static_cast<int64_t>(now - m.spkFirstLocal.load()) -
                          static_cast<int32_t>(ts - m.spkFirstTs.load());
    if (frames++ == 0) first = now;
    if (delay < least) least = delay;
    const int64_t late = delay - least;
    if (late > worst) worst = late;
    over40 += late > 40;
    over80 += late > 80;
    // logged rises only for frames over 80 ms late, so a bad period writes at most 20 of these
    // lines; the rest show up only in the totals of report().
    if (late > 80 && ++logged <= kLoggedLate)
      PR_INFO("session[%d] speaker frame at [%u]ms came [%lld]ms late, [%llu]ms into talk",
              m.spkOwner.load(), ts, static_cast<long long>(late),
              static_cast<unsigned long long>(now - first));
  }

  // Prints nothing without frames, which lets speaker_proc call it on each idle pass. The reset
  // also puts least back to INT64_MAX, so the next period finds its own minimum.
  void report() {
    if (frames)
      PR_INFO("speaker frames[%u] late over 40ms[%u] over 80ms[%u] worst[%lld]ms", frames, over40,
              over80, static_cast<long long>(worst));
    *this = TalkTally{};
  }

  static constexpr uint32_t kLoggedLate = 20;
};

TalkTally g_talk;  // the speaker thread's own

void deliver(const P2P_SPEAKER_HEAD_S& h, uint8_t* data) {
  TransferModule& m = mod();
  if (h.reqId != m.spkReqId) return;  // another talk-back request: dropped, talk-back goes on
  TRANSFER_AUDIO_FRAME_S f{};
  f.audio_codec = p2p_audio_codec_from_wire(h.codec);
  f.audio_sample = p2p_sample_from_wire(h.sample);
  f.audio_databits = p2p_databits_from_wire(h.databits);
  f.audio_channel = p2p_channel_from_wire(h.channel);
  f.p_audio_buf = data;
  f.buf_len = h.len;
  const uint64_t now = now_ms();
  char seq[32];
  // A zero count makes this frame the origin of the period. Both clocks are set here, before
  // overdue() or the tally measures from them, so the first frame cannot be overdue.
  if (m.spkCnt == 0) {
    g_talk.report();  // a new period that began before the thread saw the last one end
    m.spkFirstLocal = now;
    m.spkFirstTs = h.timestamp;
    m.spkCnt = 1;
    PR_INFO("session[%d] recv speaker codec[%u][%u] cnt[%u] len[%u]", m.spkOwner.load(), h.codec,
            f.audio_codec, 1u, h.len);
    snprintf(seq, sizeof seq, "spk|%u|%d", 1u, m.spkOwner.load());
    p2p_seq_text(kSeqTalkFrame, seq);
  } else if (overdue(h.timestamp, now)) {
    PR_WARN("session[%d] speak data overdua time[%u~%u] time[%llu~%llu]", m.spkOwner.load(),
            m.spkFirstTs.load(), h.timestamp,
            static_cast<unsigned long long>(m.spkFirstLocal.load()),
            static_cast<unsigned long long>(now));
    // Leaves before the count, the tally and the callback, so a dropped frame does not distort the
    // lateness figures.
    return;
  } else if (++m.spkCnt % 100 == 1) {
    // Reached at counts 101, 201 and so on; count 1 is logged in the branch above.
    PR_INFO("session[%d] recv speaker codec[%u][%u] cnt[%u] len[%u]", m.spkOwner.load(), h.codec,
            f.audio_codec, m.spkCnt.load(), h.len);
    snprintf(seq, sizeof seq, "spk|%u|%d", m.spkCnt.load(), m.spkOwner.load());
    p2p_seq_text(kSeqTalkFrame, seq);
  }
  g_talk.frame(h.timestamp, now);
  // Loaded once, so the null test and the call use the same pointer even if the callback is
  // changed in between.
  TRANSFER_RECV_AUDIO_CB cb = __recv_audio_cb.load();
  // The frame points into the buffer of speaker_proc, which the next read overwrites: a callback
  // that needs the audio later has to copy it before it returns.
  if (cb) cb(&f, 1);
}

}  // namespace

// Gives -2 for a null session, -1 when no talk-back runs or another session owns it, and otherwise
// the result of give_event.
int speaker_stop(P2P_SESSION_S* s) {
  if (!s) {
    PR_ERR("param error");
    return -2;
  }
  TransferModule& m = mod();
  std::lock_guard<std::mutex> g(m.spkLock);
  if (!m.spkStarted) {
    PR_WARN("speaker not start");
    return -1;
  }
  if (m.spkOwner != s->handle) {
    PR_WARN("speaker session not match [%d] [%d]", m.spkOwner.load(), s->handle.load());
    return -1;
  }
  TRANS_EVENT_SPEAKER_S a{1};
  const int rc = give_event(TRANS_SPEAKER_STOP, &a);
  // If the application answers anything but 0, the period stays marked as started and the stop can
  // be asked for again.
  if (rc == 0) m.spkStarted = 0;
  PR_INFO("TRANS_SPEAKER_Stop return %d\n", rc);
  return rc;
}

// Reads the stream as alternating header and payload. held counts the bytes of the current part,
// in_data tells which part it is, and both parts are collected in the same buffer, one after the
// other.
void speaker_proc() {
  prctl(PR_SET_NAME, "p2p_speaker");
  TransferModule& m = mod();
  std::vector<uint8_t> buf(P2P_SPEAKER_MAX_DATA);
  P2P_SPEAKER_HEAD_S head{};
  uint32_t held = 0;
  bool in_data = false;
  auto restart = [&] {
    held = 0;
    in_data = false;
  };
  while (m.speakerRun == kRun) {
    // Idles only between frames. A stop that falls inside a frame lets the remaining bytes be read
    // first, so the next period starts at a header.
    if (held == 0 && !in_data && !m.spkStarted) {
      g_talk.report();
      m.spkOwner = -1;
      sleep_ms(300);
      continue;
    }
    const uint32_t want = in_data ? head.len : uint32_t{P2P_SPEAKER_HEAD_LEN};
    // Tested before the read, so recv is not asked for more than buf holds. Only a payload length
    // from the wire can be this large. The cleared owner makes the next pass end the talk.
    if (want > P2P_SPEAKER_MAX_DATA) {
      PR_ERR("app send speaker data size error[%u]", want);
      m.spkOwner = -1;
      restart();
      continue;
    }
    uint32_t got = want - held;
    const int owner = m.spkOwner;
    // Without an RTC owner there is nothing to read from; -11 is one of the codes closed()
    // accepts, so the talk ends below.
    const int rc =
        m.spkOwnerRtc ? transfer_rtc().recv(owner, kChAudio, buf.data() + held, &got, 200) : -11;
    if (closed(rc) || owner < 0) {
      PR_WARN(" session closed[%d] exit speaker task", owner);
      end_talk();
      restart();
      if (owner < 0) sleep_ms(50);
      continue;
    }
    // held and in_data are kept, so the next pass asks for the same bytes again.
    if (rc == -3) continue;
    if (rc < 0) {
      PR_WARN(" read data failed ret[%d] session[%d]", rc, owner);
      continue;
    }
    // A short read is continued: with 20 of 32 header bytes held, the next pass asks for 12 at buf
    // + 20.
    held += got;
    if (held < want) continue;
    if (!in_data) {
      p2p_speaker_head_decode(buf.data(), P2P_SPEAKER_HEAD_LEN, &head);
      // The header now lives in head, so its bytes in buf may be overwritten by the payload.
      held = 0;
      if (head.magic != P2P_MAGIC) {
        PR_WARN("session[%d],data error", owner);
        // A wrong magic means the frame boundary is lost, and there is no search for the next one:
        // the talk is ended.
        end_talk();
        continue;
      }
      in_data = head.len > 0;
      // An empty frame has no payload to wait for and is passed on at once with a buf_len of 0.
      if (!in_data) deliver(head, buf.data());
      continue;
    }
    deliver(head, buf.data());
    restart();
  }
}

void detect_proc() {
  prctl(PR_SET_NAME, "p2p_detect");
  TransferModule& m = mod();
  PR_INFO("Begin to session detech");
  struct Seen {
    uint32_t last;
    uint32_t staticCnt;
  };
  std::vector<Seen> seen(m.maxClients, Seen{0, 0});
  while (m.detectRun == kRun) {
    for (uint32_t i = 0; i < m.maxClients; ++i) {
      P2P_SESSION_S& s = m.sessions[i];
      if (s.status == kStatusFree) continue;
      // Downloads count as activity too: a long download on channel 3 is not a stalled session.
      const uint32_t c = s.audioFrameCnt + s.vIFrameCnt + s.dlPieceCnt;
      // Only a change of the sum matters, so a counter that wraps still shows as movement.
      if (c == seen[i].last) {
        if (++seen[i].staticCnt >= kStaticRounds) {
          PR_WARN("session[%u] staticCnt[%u]must close", i, seen[i].staticCnt);
          if (s.isRtc) transfer_rtc().close(s.handle, kCloseStalled);
          // Starts the count afresh, so a session still present after this gets about another 120
          // rounds before the next close.
          seen[i] = {0, 0};
          p2p_seq_num(kSeqStalled, s.handle, true);
        }
      } else {
        seen[i] = {c, 0};
      }
      PR_DEBUG("session[%u] detech staticCnt[%u]lstCnt[%u]vIFrameCnt[%u]", i, seen[i].staticCnt,
               seen[i].last, s.vIFrameCnt.load());
      char round[32];
      snprintf(round, sizeof round, "|%d|%04u|%04u", s.handle.load(), seen[i].last,
               s.vIFrameCnt.load());
      p2p_seq_text(static_cast<uint8_t>(kSeqDetectRound + i), round);
    }
    for (uint32_t step = 0; step < kDetectSteps; ++step) {
      if (m.detectRun != kRun) {
        PR_INFO("task exit");
        return;
      }
      sleep_ms(kDetectStepMs);
    }
    PR_DEBUG("session detect run");
  }
}

}  // namespace gw::p2p
