// The A/V ring buffer: channel creation, the writer's append and the checks readers use.
//
// How a reader knows its frame is whole. The writer never takes a lock. Before it touches a
// node or a stretch of the pool it (1) marks the node it reuses empty (seqNo 0) and (2) raises
// the channel's writeClaim to the absolute end of the stretch it is about to write, then a
// release fence, then the node's fields and the bytes, and last publishes the node's seqNo and
// headIndex with release order. A reader that copied a frame re-reads, after an acquire fence,
// the node's seqNo and the channel's writeClaim: the frame is whole when the seqNo is still the
// one it was handed and writeClaim has not reached the frame's first byte in the next lap
// (writeClaim <= absStart + poolSize). If any byte it copied came from a later write, the fence
// pairing makes that write's claim visible to this check, so a torn or stale copy is never
// reported whole.
#include "camera/ring_buffer/ring_buffer.h"

#include <cstring>
#include <new>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_channel.h"

namespace camera::rb {

RING_BUFFER_CHANNEL_S g_channels[kChannels];
std::atomic<uint32_t> g_userSyncSeq[kUsers];
std::atomic<uint32_t> g_userAudioSeq[kUsers][kAudioChannels];
std::atomic<uint32_t> g_audioChannelsLive{0};

namespace {

// More frames than a channel could ever hold in 10 s of history.
constexpr uint64_t kMaxNodes = 1u << 20;

// Payload copies. In ThreadSanitizer builds the bytes move as atomics, so that the race a slow
// reader runs with the writer (which the whole-frame check then detects) is well defined and not
// reported; elsewhere a plain memcpy.
#if defined(__SANITIZE_THREAD__)
void copy_bytes(uint8_t* dst, const uint8_t* src, uint32_t n, bool dst_shared) {
  // The pool side moves in aligned 8-byte atomic words where it can, single bytes at the ends.
  const uint8_t* shared = dst_shared ? dst : src;
  auto byte = [&](uint32_t i) {
    if (dst_shared)
      std::atomic_ref<uint8_t>(dst[i]).store(src[i], kFieldStore);
    else
      dst[i] = std::atomic_ref<uint8_t>(const_cast<uint8_t&>(src[i])).load(kFieldLoad);
  };
  uint32_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(shared + i) & 7u) != 0; ++i) byte(i);
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    if (dst_shared) {
      std::memcpy(&w, src + i, 8);
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(dst + i)).store(w, kFieldStore);
    } else {
      w = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(src) + i))
              .load(kFieldLoad);
      std::memcpy(dst + i, &w, 8);
    }
  }
  for (; i < n; ++i) byte(i);
}
#else
void copy_bytes(uint8_t* dst, const uint8_t* src, uint32_t n, bool) {
  std::memcpy(dst, src, n);
}
#endif

// A video frame notes where each created audio channel stands; audio frames need nothing more
// than their own channel's count.
void note_audio_positions(int channel, RING_BUFFER_NODE_S& node) {
  if (channel > RING_BUFFER_VIDEO_CHANNEL_MAX) return;
  uint32_t live = g_audioChannelsLive.load(std::memory_order_acquire);
  while (live) {
    const int k = __builtin_ctz(live);
    live &= live - 1;
    const uint32_t at =
        g_channels[RING_BUFFER_AUDIO_CHANNEL_MIN + k].seqNo.load(std::memory_order_acquire);
    node.audioSeq[k].store(at, kFieldStore);
  }
}

void clear_channel(RING_BUFFER_CHANNEL_S& c) {
  c.nodes = nullptr;
  c.pool = nullptr;
  c.nodeCount = c.fps = c.bitrate = c.maxBufSecs = c.poolSize = 0;
  c.requestIFrameCb = nullptr;
  c.maxFrameSize.store(0, std::memory_order_relaxed);
  c.tailOffset = 0;
  c.lapBase = 0;
  c.headIndex.store(0, std::memory_order_relaxed);
  c.seqNo.store(0, std::memory_order_relaxed);
  c.writeClaim.store(0, std::memory_order_relaxed);
}

void clear_users(RING_BUFFER_CHANNEL_S& c) {
  for (auto& u : c.users) {
    u.index.store(0, std::memory_order_relaxed);
    u.seqNo.store(0, std::memory_order_relaxed);
    u.status.store(kUserNew, std::memory_order_relaxed);
    u.resetPending.store(0, std::memory_order_relaxed);
    u.startAfter.store(0, std::memory_order_relaxed);
  }
}

// Pool place of a frame of size bytes (OccupySpaceFromPool): at tailOffset when it fits before
// the end (strictly), else at the pool's start. A frame never straddles the end.
uint32_t occupy_space_from_pool(RING_BUFFER_CHANNEL_S& c, uint32_t size, uint64_t* abs_start) {
  uint32_t off;
  if (static_cast<uint64_t>(c.tailOffset) + size < c.poolSize) {
    off = c.tailOffset;
    c.tailOffset += size;
  } else {
    off = 0;
    c.tailOffset = size;
    c.lapBase += c.poolSize;
  }
  *abs_start = c.lapBase + off;
  return off;
}

}  // namespace

uint32_t pre_record_limit(const RING_BUFFER_CHANNEL_S& c) {
  uint32_t span = c.fps * (c.maxBufSecs - 1);
  return span > 10 ? span - 10 : c.nodeCount;
}

uint32_t walk_bound(const RING_BUFFER_CHANNEL_S& c) {
  uint32_t keep = c.fps / 2;
  return c.nodeCount > keep ? c.nodeCount - keep : 1;
}

bool node_whole(const RING_BUFFER_CHANNEL_S& c, const RING_BUFFER_NODE_S& n) {
  if (n.seqNo.load(std::memory_order_acquire) == 0) return false;
  uint64_t start = n.absStart.load(std::memory_order_relaxed);
  return c.writeClaim.load(std::memory_order_acquire) <= start + c.poolSize;
}

bool check_channel(int channel, int lo, int hi, const char* func) {
  if (channel >= lo && channel <= hi) return true;
  log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, func, "Wrong buffer ring index channel:%d",
            channel);
  return false;
}

bool check_user(int user, const char* func) {
  if (user >= 0 && user < kUsers) return true;
  log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, func, "user index invalid %d\n", user);
  return false;
}

bool check_inited(int channel, const char* func, bool sleep_when_not) {
  if (g_channels[channel].inited.load(std::memory_order_acquire) == 1) return true;
  log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, func, "RingBuffer Channel:%d Not Inited",
            channel);
  if (sleep_when_not) uni_sleep_ms(kNotInitedSleepMs);
  return false;
}

void reset_all_channels_for_tests() {
  for (auto& c : g_channels) {
    if (c.inited.load() == 1) {
      for (uint32_t i = 0; i < c.nodeCount; ++i) c.nodes[i].~RING_BUFFER_NODE_S();
      Free(c.nodes);
      Free(c.pool);
    }
    clear_channel(c);
    clear_users(c);
    c.inited.store(0);
  }
  for (auto& s : g_userSyncSeq) s.store(0);
  for (auto& u : g_userAudioSeq)
    for (auto& s : u) s.store(0);
  g_audioChannelsLive.store(0);
}

void set_channel_seq_for_tests(int channel, uint32_t seq) {
  g_channels[channel].seqNo.store(seq);
}

}  // namespace camera::rb

using namespace camera::rb;

extern "C" int vexo_ipc_ring_buffer_init(int channel, uint32_t bitrate, uint32_t fps,
                                         uint32_t max_buffer_secs,
                                         REQUEST_I_FRAME_CB requestIFrameCb) {
  if (!check_channel(channel, 0, kChannels - 1, __func__)) return -2;
  if (bitrate < 1 || bitrate > RING_BUFFER_MAX_KBPS) {
    PR_ERR("bitrate invalid for channel %d [%u]", channel, bitrate);
    return -2;
  }
  if (fps == 0) {
    PR_ERR("fps 0 invalid for channel %d", channel);
    return -2;
  }
  auto& c = g_channels[channel];
  uint32_t expect = 0;
  if (!c.inited.compare_exchange_strong(expect, 2, std::memory_order_acq_rel)) {
    PR_ERR("RingBuffer Channel:%d Already Inited", channel);
    return -1;
  }
  clear_channel(c);
  uint32_t secs = max_buffer_secs == 0 ? uint32_t{RING_BUFFER_MAX_SECS} : max_buffer_secs;
  if (secs > RING_BUFFER_MAX_SECS) {
    PR_ERR("max 10 seconds buffer for real-time consideration");
    c.inited.store(0, std::memory_order_release);
    return -2;
  }
  if (static_cast<uint64_t>(fps) * secs > kMaxNodes) {
    // The node count would not fit its 32-bit word (or any memory): refused before allocating.
    PR_ERR("fps %u invalid for channel %d", fps, channel);
    c.inited.store(0, std::memory_order_release);
    return -2;
  }
  // One and a half seconds of data, a multiple of 128 bytes; the pool holds secs seconds.
  const uint32_t max_frame = (bitrate * 192u) / 128u * 128u;
  const uint32_t pool_size = secs * bitrate * 128u;
  const uint32_t node_count = fps * secs;
  auto* pool = static_cast<uint8_t*>(Malloc(pool_size));
  if (!pool) {
    PR_ERR("Fail to alloc mem for buffer ring channel:%d size %d", channel,
           static_cast<int>(pool_size));
    c.inited.store(0, std::memory_order_release);
    return -3;
  }
  std::memset(pool, 0, pool_size);
  auto* nodes = static_cast<RING_BUFFER_NODE_S*>(Malloc(sizeof(RING_BUFFER_NODE_S) * node_count));
  if (!nodes) {
    PR_ERR("Fail to alloc mem for buffer ring channel:%d nodes %d", channel,
           static_cast<int>(node_count));
    Free(pool);
    c.inited.store(0, std::memory_order_release);
    return -3;
  }
  for (uint32_t i = 0; i < node_count; ++i) {
    auto* n = new (&nodes[i]) RING_BUFFER_NODE_S{};
    n->index.store(i, std::memory_order_relaxed);
  }
  c.nodes = nodes;
  c.pool = pool;
  c.poolSize = pool_size;
  c.nodeCount = node_count;
  c.fps = fps;
  c.bitrate = bitrate;
  c.maxBufSecs = secs;
  c.maxFrameSize.store(max_frame, std::memory_order_relaxed);
  c.requestIFrameCb = requestIFrameCb;
  clear_users(c);
  c.inited.store(1, std::memory_order_release);
  if (channel >= RING_BUFFER_AUDIO_CHANNEL_MIN)
    g_audioChannelsLive.fetch_or(1u << (channel - RING_BUFFER_AUDIO_CHANNEL_MIN));
  PR_NOTICE("Init Ring Buffer success: channel:%d size:%u nodes:%u", channel, pool_size,
            node_count);
  return 0;
}

extern "C" int vexo_ipc_ring_buffer_append_data_with_timestamp(int channel, const uint8_t* addr,
                                                               uint32_t size,
                                                               MEDIA_FRAME_TYPE_E type,
                                                               uint64_t pts, uint64_t timestamp) {
  if (!check_channel(channel, 0, kChannels - 1, __func__)) return -2;
  if (!check_inited(channel, __func__, false)) return -1;
  auto& c = g_channels[channel];
  const uint32_t max_frame = c.maxFrameSize.load(std::memory_order_relaxed);
  if (size > max_frame) {
    PR_ERR("data over size:%d>%d", static_cast<int>(size), static_cast<int>(max_frame));
    return -2;
  }
  if (!addr && size > 0) {
    PR_ERR("no data for channel %d", channel);
    return -2;
  }
  if (size > c.poolSize) {
    // Refused before any node or byte is touched: a slow reader may still be on the oldest node.
    PR_ERR("Fail to get %u size from pool(%u) channel:%d\n", size, c.poolSize, channel);
    PR_ERR("cannot get data write pos");
    return -1;
  }
  const uint32_t head = c.headIndex.load(std::memory_order_relaxed);
  const uint32_t n = next_index(c, head);
  uint64_t abs_start = 0;
  const uint32_t off = occupy_space_from_pool(c, size, &abs_start);
  uint32_t seq = c.seqNo.load(std::memory_order_relaxed) + 1;
  if (seq == 0) seq = 1;

  RING_BUFFER_NODE_S& node = c.nodes[n];
  node.seqNo.store(0, std::memory_order_relaxed);
  c.writeClaim.store(abs_start + size, std::memory_order_relaxed);
  claim_fence();

  node.size.store(size, kFieldStore);
  node.type.store(type, kFieldStore);
  node.pts.store(pts, kFieldStore);
  node.timestamp.store(timestamp, kFieldStore);
  node.index.store(n, kFieldStore);
  node.data.store(c.pool + off, kFieldStore);
  node.absStart.store(abs_start, kFieldStore);
  node.syncSeq.store(seq, kFieldStore);
  note_audio_positions(channel, node);
  if (size > 0) copy_bytes(c.pool + off, addr, size, true);

  node.seqNo.store(seq, std::memory_order_release);
  c.seqNo.store(seq, std::memory_order_release);
  c.headIndex.store(n, std::memory_order_release);
  return 0;
}

extern "C" int vexo_ipc_ring_buffer_append_data(int channel, const uint8_t* addr, uint32_t size,
                                                MEDIA_FRAME_TYPE_E type, uint64_t pts) {
  // Every frame is stamped: the coarse reading is a fraction of the fine one's cost and still
  // a millisecond service time, in the kernel's timer steps.
  return vexo_ipc_ring_buffer_append_data_with_timestamp(channel, addr, size, type, pts,
                                                         uni_get_posix_time_coarse_ms());
}

extern "C" int vexo_ipc_ring_buffer_frame_intact(int channel, const RING_BUFFER_NODE_S* node,
                                                 uint32_t seqNo) {
  if (!node || seqNo == 0 || channel < 0 || channel >= kChannels) return 0;
  const auto& c = g_channels[channel];
  if (c.inited.load(std::memory_order_acquire) != 1) return 0;
  recheck_fence();
  if (node->seqNo.load(std::memory_order_relaxed) != seqNo) return 0;
  uint64_t start = node->absStart.load(std::memory_order_relaxed);
  return c.writeClaim.load(std::memory_order_relaxed) <= start + c.poolSize ? 1 : 0;
}

extern "C" int vexo_ipc_ring_buffer_copy_frame(int channel, const RING_BUFFER_NODE_S* node,
                                               uint32_t seqNo, uint8_t* dst, uint32_t cap,
                                               uint32_t* len) {
  if (!node || !dst || !len || channel < 0 || channel >= kChannels) return -2;
  if (node->seqNo.load(std::memory_order_acquire) != seqNo || seqNo == 0) return -1;
  const uint8_t* src = node->data.load(kFieldLoad);
  const uint32_t size = node->size.load(kFieldLoad);
  if (!vexo_ipc_ring_buffer_frame_intact(channel, node, seqNo))
    return -1;  // src and size are current
  if (size > cap) return -2;
  copy_bytes(dst, src, size, false);
  if (!vexo_ipc_ring_buffer_frame_intact(channel, node, seqNo)) return -1;
  *len = size;
  return 0;
}

extern "C" int vexo_ipc_ring_buffer_get_max_buf_secs(void) {
  const auto& c = g_channels[0];
  return c.inited.load(std::memory_order_acquire) == 1 ? static_cast<int>(c.maxBufSecs) : -1;
}

extern "C" int vexo_ipc_ring_buffer_get_max_frame_size(void) {
  const auto& c = g_channels[0];
  return c.inited.load(std::memory_order_acquire) == 1 ? static_cast<int>(c.maxFrameSize.load())
                                                       : -1;
}

extern "C" int vexo_ipc_ring_buffer_set_max_frame_size(int channel, uint32_t size) {
  if (channel < 0 || channel >= kChannels ||
      g_channels[channel].inited.load(std::memory_order_acquire) != 1)
    return -1;
  g_channels[channel].maxFrameSize.store(size, std::memory_order_relaxed);
  return 0;
}

extern "C" int vexo_ipc_ring_buffer_get_video_num(void) {
  int n = 0;
  for (int ch = 0; ch <= RING_BUFFER_VIDEO_CHANNEL_MAX; ++ch)
    n += g_channels[ch].inited.load(std::memory_order_acquire) == 1;
  return n;
}
