// The A/V ring buffer's readers: stepping a reader slot, the lag test, video and audio reads.
#include <cstdint>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"

namespace camera::rb {

// Reader step (__ring_buffer_next_node): none when the slot already stands on the newest frame,
// else the slot moves on by one node and that node is the result.
RING_BUFFER_NODE_S* ring_buffer_next_node(RING_BUFFER_CHANNEL_S& c, RING_BUFFER_USER_S& u) {
  const uint32_t head = c.headIndex.load(std::memory_order_acquire);
  const uint32_t cur = u.index.load(std::memory_order_relaxed);
  // On the newest node by place, not only by number: a reset emptying it between the two loads
  // would make them differ, and the step past the head would hand out a frame a lap old.
  if (cur == head || c.nodes[cur].seqNo.load(std::memory_order_acquire) ==
                         c.nodes[head].seqNo.load(std::memory_order_acquire))
    return nullptr;
  uint32_t next = next_index(c, cur);
  // A node emptied by a reset is not a frame: while it is the newest, wait for the writer; once
  // the writer has gone past it, step over it (a reader one frame behind at a viewer's start
  // would otherwise stay there until it counted as lagging).
  for (uint32_t n = 0; c.nodes[next].seqNo.load(std::memory_order_acquire) == 0; ++n) {
    if (next == head || n >= c.nodeCount) return nullptr;
    next = next_index(c, next);
  }
  u.index.store(next, std::memory_order_relaxed);
  return &c.nodes[next];
}

// Lag test (IsDelayedTooMuch): the reader is too far behind when the writer could overwrite its
// frame with the next append.
bool is_delayed_too_much(RING_BUFFER_CHANNEL_S& c, RING_BUFFER_USER_S& u) {
  const RING_BUFFER_NODE_S& h = c.nodes[c.headIndex.load(std::memory_order_acquire)];
  const RING_BUFFER_NODE_S& r = c.nodes[u.index.load(std::memory_order_relaxed)];
  const uint32_t s = u.seqNo.load(std::memory_order_relaxed);
  const uint32_t hseq = h.seqNo.load(std::memory_order_acquire);
  const uint32_t allowed = c.fps * c.maxBufSecs - c.fps / 2;
  if (hseq - s > allowed) {
    PR_DEBUG("delay too much(seqNo:%d->%d)", static_cast<int>(s), static_cast<int>(hseq));
    return true;
  }
  // The reader's frame was reused or its bytes overwritten already. A frame a reset only marked
  // empty (sequence number 0) is still in place.
  const uint32_t rseq = r.seqNo.load(std::memory_order_acquire);
  const bool intact = rseq == 0 ? c.writeClaim.load(std::memory_order_acquire) <=
                                      r.absStart.load(std::memory_order_relaxed) + c.poolSize
                                : rseq == s && node_whole(c, r);
  if (!intact) {
    PR_DEBUG("delay too much: frame of seqNo %u gone", s);
    return true;
  }
  const uint32_t p = c.poolSize;
  const uint32_t m = c.maxFrameSize.load(std::memory_order_relaxed);
  const uint32_t e =
      static_cast<uint32_t>(h.data.load(std::memory_order_relaxed) - c.pool) + h.size.load();
  const uint32_t d = static_cast<uint32_t>(r.data.load(std::memory_order_relaxed) - c.pool);
  if (d < e) {
    // Safe when the next frame cannot wrap to the pool's start (it wraps at e + size == p),
    // or when a wrapped frame cannot reach the reader's frame.
    if (static_cast<uint64_t>(e) + m < p || d >= m) return false;
    PR_DEBUG("delay too much:%d %d %d %d", static_cast<int>(d), static_cast<int>(e),
             static_cast<int>(m), static_cast<int>(p));
    return true;
  }
  if (d - e < m) {
    PR_DEBUG("delay too much:%d-%d<%d", static_cast<int>(d), static_cast<int>(e),
             static_cast<int>(m));
    return true;
  }
  return false;
}

namespace {

RING_BUFFER_NODE_S* deliver(RING_BUFFER_USER_S& u, RING_BUFFER_NODE_S* n) {
  if (n) u.seqNo.store(n->seqNo.load(std::memory_order_acquire), std::memory_order_relaxed);
  return n;
}

bool usable_i_frame(const RING_BUFFER_CHANNEL_S& c, const RING_BUFFER_NODE_S& n) {
  return n.type.load(std::memory_order_relaxed) == E_VIDEO_I_FRAME && node_whole(c, n);
}

// First pass of a new video reader: the newest I frame among the newest 3 x fps nodes.
RING_BUFFER_NODE_S* search_back_for_i_frame(RING_BUFFER_CHANNEL_S& c, uint32_t from) {
  uint32_t limit = 3 * c.fps;
  if (limit > walk_bound(c)) limit = walk_bound(c);
  uint32_t idx = from;
  uint32_t newer = 0;
  for (uint32_t visited = 0; visited < limit; ++visited, idx = prev_index(c, idx)) {
    RING_BUFFER_NODE_S& n = c.nodes[idx];
    const uint32_t seq = n.seqNo.load(std::memory_order_acquire);
    if (seq == 0 || (visited > 0 && !seq_after(newer, seq))) break;  // empty, or wrapped round
    if (!node_whole(c, n)) break;
    if (usable_i_frame(c, n)) return &n;
    newer = seq;
  }
  return nullptr;
}

// A new video reader: start at the latest I frame, waiting for one a bounded time. With fenced,
// only a frame after the given sequence number will do: after a reset that emptied the newest
// node the last frame the slot was handed (the reset may have read the head just before the
// reader took a newer frame), after a reset to what comes next the later of that and the mark.
RING_BUFFER_NODE_S* start_new_video_reader(int channel, int user, RING_BUFFER_CHANNEL_S& c,
                                           RING_BUFFER_USER_S& u, bool fenced, uint32_t after) {
  auto fits = [&](const RING_BUFFER_NODE_S& n) {
    const uint32_t seq = n.seqNo.load(std::memory_order_acquire);
    return seq != 0 && (!fenced || seq_after(seq, after)) && usable_i_frame(c, n);
  };
  u.index.store(c.headIndex.load(std::memory_order_acquire), std::memory_order_relaxed);
  RING_BUFFER_NODE_S* cand = &c.nodes[u.index.load(std::memory_order_relaxed)];
  bool first = true, requested = false;
  for (uint32_t waited = 0;; waited += 10) {
    if (cand && fits(*cand)) {
      u.status.store(kUserReading, std::memory_order_relaxed);
      PR_DEBUG("user %d get latest I frame success, node %d seqNo %d channel %d", user,
               static_cast<int>(cand->index.load()), static_cast<int>(cand->seqNo.load()), channel);
      return cand;
    }
    if (first) {
      first = false;
      RING_BUFFER_NODE_S* back =
          search_back_for_i_frame(c, u.index.load(std::memory_order_relaxed));
      if (back && fits(*back)) {
        u.index.store(back->index.load(std::memory_order_relaxed), std::memory_order_relaxed);
        u.status.store(kUserReading, std::memory_order_relaxed);
        return back;
      }
    }
    if (c.requestIFrameCb && !requested) {
      requested = true;
      PR_DEBUG("user %d request I frame from channel %d to speed up", user, channel);
      c.requestIFrameCb(channel);
    }
    if (waited >= kMaxWaitMs) {
      PR_ERR("user %d no I frame within %u ms, channel %d", user, kMaxWaitMs, channel);
      return nullptr;
    }
    uni_sleep_ms(10);
    cand = ring_buffer_next_node(c, u);
  }
}

// A lagging video reader resumes at the newest frame once that is an I frame.
RING_BUFFER_NODE_S* skip_to_latest_i_frame(int channel, int user, RING_BUFFER_CHANNEL_S& c,
                                           RING_BUFFER_USER_S& u) {
  for (uint32_t waited = 0;; waited += 5) {
    const uint32_t head = c.headIndex.load(std::memory_order_acquire);
    RING_BUFFER_NODE_S& n = c.nodes[head];
    if (usable_i_frame(c, n)) {
      u.index.store(head, std::memory_order_relaxed);
      PR_DEBUG("user %d skip to latest I frame, node %d seqNo %d channel %d", user,
               static_cast<int>(head), static_cast<int>(n.seqNo.load()), channel);
      return &n;
    }
    if (waited >= kMaxWaitMs) {
      PR_ERR("user %d no I frame to skip to within %u ms, channel %d", user, kMaxWaitMs, channel);
      return nullptr;
    }
    uni_sleep_ms(5);
  }
}

bool check_read(int channel, int lo, int hi, int user, const char* func, const char* no_data_fmt) {
  if (!check_channel(channel, lo, hi, func) || !check_user(user, func)) return false;
  if (!check_inited(channel, func, true)) return false;
  if (g_channels[channel].seqNo.load(std::memory_order_acquire) == 0) {
    log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, func, no_data_fmt, channel, user);
    uni_sleep_ms(kNotInitedSleepMs);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace camera::rb

using namespace camera::rb;

extern "C" RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_video_frame(int channel, int user,
                                                                    int isRetry) {
  if (!check_read(channel, 0, RING_BUFFER_VIDEO_CHANNEL_MAX, user, __func__,
                  "No video data inside ring buffer. GET starts before PUT? channel %d"))
    return nullptr;
  auto& c = g_channels[channel];
  auto& u = c.users[user];
  const uint32_t bits = take_reset(u);
  switch (u.status.load(std::memory_order_relaxed)) {
    case kUserNew: {
      uint32_t after = u.seqNo.load(std::memory_order_relaxed);
      if (bits & kResetAfter) {
        const uint32_t mark = u.startAfter.load(std::memory_order_relaxed);
        if (seq_after(mark, after)) after = mark;
      }
      RING_BUFFER_NODE_S* n = start_new_video_reader(
          channel, user, c, u, (bits & (kResetEmptied | kResetAfter)) != 0, after);
      // No node marks where the reset was asked: without a start the next read waits for a
      // frame after the mark again, instead of taking an older I frame.
      if (!n && (bits & kResetAfter))
        u.resetPending.fetch_or(kReset | kResetAfter, std::memory_order_release);
      return deliver(u, n);
    }
    case kUserAnchored:
      u.status.store(kUserReading, std::memory_order_relaxed);
      if (is_delayed_too_much(c, u)) return deliver(u, skip_to_latest_i_frame(channel, user, c, u));
      return deliver(u, &c.nodes[u.index.load(std::memory_order_relaxed)]);
    default:
      if (is_delayed_too_much(c, u)) return deliver(u, skip_to_latest_i_frame(channel, user, c, u));
      if (isRetry) return deliver(u, &c.nodes[u.index.load(std::memory_order_relaxed)]);
      return deliver(u, ring_buffer_next_node(c, u));
  }
}

extern "C" RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_audio_frame(int channel, int user,
                                                                    int isRetry) {
  if (!check_read(channel, RING_BUFFER_AUDIO_CHANNEL_MIN, kChannels - 1, user, __func__,
                  "No audio data inside channel %d for user %d. GET starts before PUT?"))
    return nullptr;
  auto& c = g_channels[channel];
  auto& u = c.users[user];
  take_reset(u);
  auto newest = [&]() {
    const uint32_t head = c.headIndex.load(std::memory_order_acquire);
    u.index.store(head, std::memory_order_relaxed);
    return &c.nodes[head];
  };
  const uint32_t status = u.status.load(std::memory_order_relaxed);
  if (status == kUserNew) {
    u.status.store(kUserReading, std::memory_order_relaxed);
    return deliver(u, newest());
  }
  if (status == kUserAnchored) u.status.store(kUserReading, std::memory_order_relaxed);
  if (is_delayed_too_much(c, u)) {
    RING_BUFFER_NODE_S* n = newest();
    PR_DEBUG("user %d skip to latest audio frame, node %d seqNo %d channel %d", user,
             static_cast<int>(n->index.load()), static_cast<int>(n->seqNo.load()), channel);
    return deliver(u, n);  // audio never waits
  }
  if (status == kUserAnchored || isRetry)
    return deliver(u, &c.nodes[u.index.load(std::memory_order_relaxed)]);
  return deliver(u, ring_buffer_next_node(c, u));
}

extern "C" RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_next_target_frame(int channel, int user,
                                                                          uint32_t seqNo,
                                                                          MEDIA_FRAME_TYPE_E type) {
  if (!check_channel(channel, 0, kChannels - 1, __func__) || !check_user(user, __func__))
    return nullptr;
  if (!check_inited(channel, __func__, true)) return nullptr;
  auto& c = g_channels[channel];
  auto& u = c.users[user];
  take_reset(u);
  for (uint32_t waited = 0;;) {
    RING_BUFFER_NODE_S* n = ring_buffer_next_node(c, u);
    if (!n) {
      if (waited >= kMaxWaitMs) {
        PR_ERR("user %d no newer frame of type %d within %u ms, channel %d", user,
               static_cast<int>(type), kMaxWaitMs, channel);
        return nullptr;
      }
      uni_sleep_ms(20);
      waited += 20;
      continue;
    }
    if (n->type.load(std::memory_order_relaxed) == type &&
        seq_after(n->seqNo.load(std::memory_order_acquire), seqNo))
      return deliver(u, n);
  }
}

extern "C" int vexo_ipc_ring_buffer_if_delay(int channel, int user) {
  if (channel < 0 || channel > RING_BUFFER_VIDEO_CHANNEL_MAX || user < 0 || user >= kUsers)
    return 0;
  auto& c = g_channels[channel];
  if (c.inited.load(std::memory_order_acquire) != 1 || c.seqNo.load(std::memory_order_acquire) == 0)
    return 0;
  auto& u = c.users[user];
  // A new or cleaned reader has no place to lag behind: its next read starts at an I frame.
  if (u.resetPending.load(std::memory_order_acquire) != 0 ||
      u.status.load(std::memory_order_relaxed) == kUserNew)
    return 0;
  return is_delayed_too_much(c, u) ? 1 : 0;
}

extern "C" void vexo_ipc_ring_buffer_clean_user_state(int channel, int user) {
  if (!check_channel(channel, 0, kChannels - 1, __func__) || !check_user(user, __func__)) return;
  if (!check_inited(channel, __func__, true)) return;
  g_channels[channel].users[user].resetPending.fetch_or(kReset, std::memory_order_release);
}

extern "C" int vexo_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user) {
  if (!check_channel(channel, 0, kChannels - 1, __func__) || !check_user(user, __func__)) return 0;
  if (!check_inited(channel, __func__, true)) return 0;
  auto& c = g_channels[channel];
  // No backward walk passes this point and new readers wait for the next I frame. Emptied
  // before the reset is asked, so the reader cannot start over on the very frame it just had.
  c.nodes[c.headIndex.load(std::memory_order_acquire)].seqNo.store(0, std::memory_order_release);
  c.users[user].resetPending.fetch_or(kReset | kResetEmptied, std::memory_order_release);
  return 0;
}

extern "C" int vexo_ipc_ring_buffer_clean_user_state_after_newest(int channel, int user) {
  if (!check_channel(channel, 0, kChannels - 1, __func__) || !check_user(user, __func__)) return 0;
  if (!check_inited(channel, __func__, true)) return 0;
  auto& c = g_channels[channel];
  // The channel's last number: the head's, or one ahead of it while an append publishes.
  c.users[user].startAfter.store(c.seqNo.load(std::memory_order_acquire),
                                 std::memory_order_relaxed);
  c.users[user].resetPending.fetch_or(kReset | kResetAfter, std::memory_order_release);
  return 0;
}
