// The ring buffer's channel table and the steps its writer and readers share (module-internal).
#pragma once

#include <atomic>
#include <cstdint>

#include "camera/ring_buffer/ring_buffer.h"

namespace camera::rb {

constexpr int kChannels = RING_BUFFER_CHANNEL_NUM;
constexpr int kUsers = E_USER_NUM_MAX;
constexpr int kAudioChannels = kChannels - RING_BUFFER_AUDIO_CHANNEL_MIN;
// Longest a read waits for a frame before it gives up with none (the callers poll again).
constexpr uint32_t kMaxWaitMs = 2000;
constexpr uint32_t kNotInitedSleepMs = 100;

enum UserStatus : uint32_t { kUserNew = 0, kUserReading = 1, kUserAnchored = 4 };

// A reader slot on a cache line of its own: each reader writes its slot on every read, and
// slots sharing a line would make the readers of a channel slow each other down.
struct alignas(64) PaddedUser : RING_BUFFER_USER_S {
  // A reset another thread asks for (a viewer's start), carried out by the slot's own reader at
  // its next read: index and status written from outside could be torn apart by a read between
  // the two, sending that reader a stale frame.
  std::atomic<uint32_t> resetPending{0};
  // With kResetAfter: the channel's last sequence number when the reset was asked; the reader
  // starts on an I frame after it.
  std::atomic<uint32_t> startAfter{0};
};

// Bits of resetPending: start over; the newest node was emptied, so wait for a later I frame; or
// wait for an I frame after startAfter, nothing emptied.
constexpr uint32_t kReset = 1;
constexpr uint32_t kResetEmptied = 2;
constexpr uint32_t kResetAfter = 4;

// The reader's side of a reset: start over at the latest I frame (or the newest audio frame).
// Returns the bits it carried out.
inline uint32_t take_reset(PaddedUser& u) {
  const uint32_t bits = u.resetPending.exchange(0, std::memory_order_acq_rel);
  if (bits == 0) return 0;
  u.index.store(0, std::memory_order_relaxed);
  u.status.store(kUserNew, std::memory_order_relaxed);
  return bits;
}

// One channel. Written by its one writer thread (and by init); readers only read it, apart from
// their own reader slots. Words that cross threads are atomic.
struct RING_BUFFER_CHANNEL_S {
  std::atomic<uint32_t> inited{0};  // 1 created; 2 being created
  RING_BUFFER_NODE_S* nodes = nullptr;
  uint32_t nodeCount = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;
  uint32_t maxBufSecs = 0;
  uint8_t* pool = nullptr;
  uint32_t poolSize = 0;
  REQUEST_I_FRAME_CB requestIFrameCb = nullptr;
  std::atomic<uint32_t> maxFrameSize{0};
  // Writer's own place: pool offset of the next frame, and the absolute position of the pool's
  // start in the current lap.
  uint32_t tailOffset = 0;
  uint64_t lapBase = 0;
  // Published by the writer (own cache line, apart from the reader slots).
  alignas(64) std::atomic<uint32_t> headIndex{0};
  std::atomic<uint32_t> seqNo{0};
  // Absolute end of the pool stretch the writer is writing or wrote last, stored before any byte
  // of it is written: bytes at absolute position a are untouched while writeClaim <= a + poolSize.
  std::atomic<uint64_t> writeClaim{0};
  PaddedUser users[kUsers];
};

extern RING_BUFFER_CHANNEL_S g_channels[kChannels];
extern std::atomic<uint32_t> g_userSyncSeq[kUsers];
// The audio append counts of each slot's video anchor (written by the slot's own reader).
extern std::atomic<uint32_t> g_userAudioSeq[kUsers][kAudioChannels];
// Bit k: audio channel 9 + k is created (a video append reads only their counts).
extern std::atomic<uint32_t> g_audioChannelsLive;

// Ordering between the writer's claim and the bytes and fields it then writes. Normally a
// release fence after the claim and an acquire fence before a reader's re-check (a sequence
// lock). ThreadSanitizer does not model fences, so there every field and payload byte is stored
// with release and loaded with acquire order instead, which gives the same guarantee.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::memory_order kFieldStore = std::memory_order_release;
inline constexpr std::memory_order kFieldLoad = std::memory_order_acquire;
inline void claim_fence() {}
inline void recheck_fence() {}
#else
inline constexpr std::memory_order kFieldStore = std::memory_order_relaxed;
inline constexpr std::memory_order kFieldLoad = std::memory_order_relaxed;
inline void claim_fence() {
  std::atomic_thread_fence(std::memory_order_release);
}
inline void recheck_fence() {
  std::atomic_thread_fence(std::memory_order_acquire);
}
#endif

// Serial comparison of sequence numbers: a is after b.
inline bool seq_after(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) > 0;
}

inline uint32_t prev_index(const RING_BUFFER_CHANNEL_S& c, uint32_t i) {
  return i == 0 ? c.nodeCount - 1 : i - 1;
}
inline uint32_t next_index(const RING_BUFFER_CHANNEL_S& c, uint32_t i) {
  return i + 1 == c.nodeCount ? 0 : i + 1;
}

// Frames a pre-record walk may go back: fps x (secs - 1) - 10, or nodeCount when that is 10 or
// less (it would be zero or wrap).
uint32_t pre_record_limit(const RING_BUFFER_CHANNEL_S& c);
// Nodes a backward walk may visit without meeting the nodes the writer is about to reuse.
uint32_t walk_bound(const RING_BUFFER_CHANNEL_S& c);
// Whether a node holds a frame whose bytes the writer has not touched since (seqNo not 0).
bool node_whole(const RING_BUFFER_CHANNEL_S& c, const RING_BUFFER_NODE_S& n);

// The shared refusals, logged with the caller's name: channel in [lo, hi], reader slot, created.
// Not created also sleeps kNotInitedSleepMs, so a caller polling in a loop does not spin.
bool check_channel(int channel, int lo, int hi, const char* func);
bool check_user(int user, const char* func);
bool check_inited(int channel, const char* func, bool sleep_when_not);

// Tests only: frees every channel and clears the table (there is no destroy in the running
// system), and sets a channel's last sequence number to exercise its wrap.
void reset_all_channels_for_tests();
void set_channel_seq_for_tests(int channel, uint32_t seq);

}  // namespace camera::rb
