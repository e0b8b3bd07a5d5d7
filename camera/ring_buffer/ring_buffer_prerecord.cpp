// The A/V ring buffer's backward searches: pre-recording, anchoring a reader and aligning its
// audio slots with its video anchor.
#include <cstdint>
#include <cstdlib>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"

namespace camera::rb {
namespace {

// Frames older than this (seconds from now) are not pre-recorded: the clock was set since.
constexpr int64_t kMaxAgeSecs = 10000;

bool too_old(const RING_BUFFER_NODE_S& n, uint32_t now) {
  const int64_t secs = static_cast<int64_t>(n.timestamp.load(std::memory_order_relaxed) / 1000);
  return std::llabs(secs - static_cast<int64_t>(now)) > kMaxAgeSecs;
}

// Walks from the newest node towards older ones and hands each frame still in the buffer to
// visit(node, count) until it returns false. Stops at an empty node, at one whose bytes the
// writer has reused, when the sequence stops going back (the walk met newer frames), and after
// walk_bound nodes.
template <typename Visit>
void walk_back(RING_BUFFER_CHANNEL_S& c, Visit visit) {
  uint32_t idx = c.headIndex.load(std::memory_order_acquire);
  uint32_t newer = 0;
  const uint32_t bound = walk_bound(c);
  for (uint32_t count = 1; count <= bound; ++count, idx = prev_index(c, idx)) {
    RING_BUFFER_NODE_S& n = c.nodes[idx];
    const uint32_t seq = n.seqNo.load(std::memory_order_acquire);
    if (seq == 0 || (count > 1 && !seq_after(newer, seq)) || !node_whole(c, n)) return;
    if (!visit(n, count)) return;
    newer = seq;
  }
}

bool channel_has_data(int channel, const char* func, const char* no_data_fmt) {
  if (!check_inited(channel, func, true)) return false;
  if (g_channels[channel].seqNo.load(std::memory_order_acquire) != 0) return true;
  log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, func, no_data_fmt, channel);
  uni_sleep_ms(kNotInitedSleepMs);
  return false;
}

void stand_on(PaddedUser& u, const RING_BUFFER_NODE_S& n, uint32_t status) {
  u.resetPending.store(0, std::memory_order_relaxed);  // a reset asked before this place is done
  u.index.store(n.index.load(std::memory_order_relaxed), std::memory_order_relaxed);
  u.seqNo.store(n.seqNo.load(std::memory_order_acquire), std::memory_order_relaxed);
  u.status.store(status, std::memory_order_relaxed);
}

}  // namespace
}  // namespace camera::rb

using namespace camera::rb;

extern "C" RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_find_pre_video_by_frame(int channel,
                                                                            uint32_t frameNum) {
  if (!check_channel(channel, 0, RING_BUFFER_VIDEO_CHANNEL_MAX, __func__)) return nullptr;
  if (!channel_has_data(channel, __func__,
                        "No video data inside ring buffer. GET starts before PUT? channel %d"))
    return nullptr;
  auto& c = g_channels[channel];
  const uint32_t limit = pre_record_limit(c);
  if (frameNum > limit) {
    PR_ERR("backward frame num too big %d > %d max", static_cast<int>(frameNum),
           static_cast<int>(limit));
    return nullptr;
  }
  const uint32_t now = uni_get_posix_time();
  RING_BUFFER_NODE_S* found = nullptr;
  walk_back(c, [&](RING_BUFFER_NODE_S& n, uint32_t count) {
    if (too_old(n, now)) {
      PR_ERR("Channel:%d, The timestamp is too old. Break", channel);
      return false;
    }
    if (n.type.load(std::memory_order_relaxed) == E_VIDEO_I_FRAME) {
      found = &n;
      if (count >= frameNum) return false;
    }
    return count < limit;
  });
  if (!found) PR_ERR("cannot find suitable node to backward");
  return found;
}

extern "C" RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_find_pre_audio_by_frame(int channel,
                                                                            uint32_t frameNum) {
  if (!check_channel(channel, RING_BUFFER_AUDIO_CHANNEL_MIN, kChannels - 1, __func__))
    return nullptr;
  if (!channel_has_data(channel, __func__,
                        "No audio data inside channel %d. GET starts before PUT?"))
    return nullptr;
  auto& c = g_channels[channel];
  const uint32_t limit = pre_record_limit(c);
  if (frameNum > limit) {
    PR_ERR("backwards frame num too big %d > %d max", static_cast<int>(frameNum),
           static_cast<int>(limit));
    return nullptr;
  }
  RING_BUFFER_NODE_S* head = &c.nodes[c.headIndex.load(std::memory_order_acquire)];
  const uint32_t head_seq = head->seqNo.load(std::memory_order_acquire);
  if (head_seq == 0) return nullptr;  // reset: nothing to start from
  if (frameNum >= head_seq) {
    PR_DEBUG("This is a quick-start user of channel %d", channel);
    frameNum = head_seq - 1;
  }
  // Step back frameNum nodes; the walk ends early at the oldest frame still whole, which is then
  // the node reached (never an empty node).
  RING_BUFFER_NODE_S* reached = head;
  walk_back(c, [&](RING_BUFFER_NODE_S& n, uint32_t count) {
    reached = &n;
    return count <= frameNum;
  });
  if (too_old(*reached, uni_get_posix_time())) {
    PR_ERR("Channel:%d, The timestamp is too old, set to headIndex.", channel);
    return head;
  }
  return reached;
}

namespace {

// Runs a pre-record search and sets the slot onto the node found, status 1: the caller sends the
// returned frame first and the next read gives the frame after it.
RING_BUFFER_NODE_S* stand_on_found(int channel, int user, RING_BUFFER_NODE_S* found,
                                   const char* fail, const char* func) {
  if (!found) {
    log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, func, "%s", fail);
    return nullptr;
  }
  stand_on(g_channels[channel].users[user], *found, kUserReading);
  return found;
}

}  // namespace

extern "C" RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_pre_video_frame(int channel, int user,
                                                                        uint32_t frameNum) {
  if (!check_channel(channel, 0, RING_BUFFER_VIDEO_CHANNEL_MAX, __func__) ||
      !check_user(user, __func__))
    return nullptr;
  return stand_on_found(channel, user,
                        vexo_ipc_ring_buffer_find_pre_video_by_frame(channel, frameNum),
                        "anchor pre recode video frame fail", __func__);
}

extern "C" RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_pre_audio_frame(int channel, int user,
                                                                        uint32_t frameNum) {
  if (!check_channel(channel, RING_BUFFER_AUDIO_CHANNEL_MIN, kChannels - 1, __func__) ||
      !check_user(user, __func__))
    return nullptr;
  return stand_on_found(channel, user,
                        vexo_ipc_ring_buffer_find_pre_audio_by_frame(channel, frameNum),
                        "anchor pre recode audio frame fail", __func__);
}

extern "C" int vexo_ipc_ring_buffer_sync_audio_channel(int user) {
  if (user < 0 || user >= kUsers) return -2;
  const uint32_t anchor = g_userSyncSeq[user].exchange(0, std::memory_order_acq_rel);
  if (anchor == 0) {
    PR_ERR("user didn't set g_userSyncSeq");
    return -2;
  }
  for (int ch = RING_BUFFER_AUDIO_CHANNEL_MIN; ch < kChannels; ++ch) {
    auto& c = g_channels[ch];
    if (c.inited.load(std::memory_order_acquire) != 1 ||
        c.seqNo.load(std::memory_order_acquire) == 0)
      continue;
    // Where this channel stood when the anchor was appended: what came after is newer.
    const uint32_t mark =
        g_userAudioSeq[user][ch - RING_BUFFER_AUDIO_CHANNEL_MIN].load(std::memory_order_relaxed);
    // The oldest audio packet appended after the video anchor. With none yet, the reader stands
    // on the newest packet as having read it: its first packet is the next one, never one from
    // before the anchor.
    const RING_BUFFER_NODE_S* target = nullptr;
    const uint32_t limit = pre_record_limit(c);
    walk_back(c, [&](RING_BUFFER_NODE_S& n, uint32_t count) {
      if (count > limit || !seq_after(n.syncSeq.load(std::memory_order_relaxed), mark))
        return false;
      target = &n;
      return true;
    });
    if (target)
      stand_on(c.users[user], *target, kUserAnchored);
    else
      stand_on(c.users[user], c.nodes[c.headIndex.load(std::memory_order_acquire)], kUserReading);
  }
  return 0;
}

namespace {

// Notes where the slot's audio channels stood when this video frame was appended.
void note_video_anchor(int user, const RING_BUFFER_NODE_S& n) {
  for (int k = 0; k < kAudioChannels; ++k)
    g_userAudioSeq[user][k].store(n.audioSeq[k].load(kFieldLoad), std::memory_order_relaxed);
  g_userSyncSeq[user].store(n.syncSeq.load(kFieldLoad), std::memory_order_release);
}

}  // namespace

extern "C" int vexo_ipc_ring_buffer_sync_audio_to_video(int channel, int user,
                                                        const RING_BUFFER_NODE_S* node,
                                                        uint32_t seqNo) {
  if (!check_channel(channel, 0, RING_BUFFER_VIDEO_CHANNEL_MAX, __func__) ||
      !check_user(user, __func__))
    return -2;
  if (!check_inited(channel, __func__, false)) return -2;
  const auto& c = g_channels[channel];
  if (!node || node < c.nodes || node >= c.nodes + c.nodeCount || seqNo == 0) {
    PR_ERR("no video frame of channel %d to align user %d with", channel, user);
    return -2;
  }
  note_video_anchor(user, *node);
  // Read before this check: the marks are the frame's own only while it is still in place.
  if (!vexo_ipc_ring_buffer_frame_intact(channel, node, seqNo)) {
    g_userSyncSeq[user].store(0, std::memory_order_release);
    PR_ERR("video frame %u of channel %d gone before user %d was aligned", seqNo, channel, user);
    return -1;
  }
  return vexo_ipc_ring_buffer_sync_audio_channel(user);
}

extern "C" int vexo_ipc_ring_buffer_anchor_user(int channel, int user, uint32_t frameNum,
                                                int keepForward) {
  if (!check_channel(channel, 0, kChannels - 1, __func__) || !check_user(user, __func__)) return -2;
  const bool video = channel <= RING_BUFFER_VIDEO_CHANNEL_MAX;
  const MEDIA_FRAME_TYPE_E target = video ? E_VIDEO_I_FRAME : E_AUDIO_FRAME;
  RING_BUFFER_NODE_S* n = video ? vexo_ipc_ring_buffer_find_pre_video_by_frame(channel, frameNum)
                                : vexo_ipc_ring_buffer_find_pre_audio_by_frame(channel, frameNum);
  if (!n) {
    PR_ERR("anchor user[%d] channel[%d] frame fail", user, channel);
    return -1;
  }
  auto& c = g_channels[channel];
  auto& u = c.users[user];
  const uint32_t had = u.seqNo.load(std::memory_order_relaxed);
  if (keepForward && had != 0 && !seq_after(n->seqNo.load(std::memory_order_acquire), had)) {
    // The reader has had that frame already: never go back over frames it was given.
    n = vexo_ipc_ring_buffer_get_next_target_frame(channel, user, had, target);
    if (!n) {
      PR_ERR("anchor user[%d] channel[%d] frame fail", user, channel);
      return -1;
    }
  }
  stand_on(u, *n, kUserAnchored);
  if (!video) return 0;
  note_video_anchor(user, *n);
  vexo_ipc_ring_buffer_sync_audio_channel(user);
  return 0;
}

extern "C" void vexo_ipc_ring_buffer_anchor_user_to_node(int channel, int user,
                                                         RING_BUFFER_NODE_S* node) {
  if (!node || !check_channel(channel, 0, kChannels - 1, __func__) || !check_user(user, __func__))
    return;
  stand_on(g_channels[channel].users[user], *node, kUserReading);
}
