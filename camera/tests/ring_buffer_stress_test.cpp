// One writer per channel at 2 Mbit/s frame sizes (time compressed) and 16 readers of varying
// speed; every frame carries its sequence number and a checksum of itself. A frame a reader
// copies and is told is whole must be exactly the frame it was handed: zero torn, zero stale.
// Bounded by frames, however long a loaded machine takes, and a reader left without an answer
// fails on its own; the speed is bench_camera_ring_buffer's BM_StreamWithReaders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"

namespace {

constexpr uint64_t kTargetFrames = 100'000;
constexpr int kReaders = 16;
constexpr uint32_t kHeader = 16;  // u32 seq, u32 size, u64 checksum
constexpr uint32_t kGop = 25;     // video frame n is an I frame when n % kGop == 1

uint64_t checksum(const uint8_t* p, uint32_t n, uint32_t seq) {
  uint64_t h = 1469598103934665603ull ^ seq;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct Frame {
  std::vector<uint8_t> bytes;
  void make(uint32_t seq, uint32_t size, uint64_t& rnd) {
    bytes.resize(size);
    for (uint32_t i = kHeader; i < size; ++i) {
      rnd ^= rnd << 13, rnd ^= rnd >> 7, rnd ^= rnd << 17;
      bytes[i] = static_cast<uint8_t>(rnd);
    }
    uint64_t sum = checksum(bytes.data() + kHeader, size - kHeader, seq);
    std::memcpy(bytes.data(), &seq, 4);
    std::memcpy(bytes.data() + 4, &size, 4);
    std::memcpy(bytes.data() + 8, &sum, 8);
  }
};

// Checks a copied frame against the sequence number the reader was handed.
enum class Verdict { kWhole, kTorn, kStale };
Verdict verify(const uint8_t* p, uint32_t len, uint32_t handed_seq) {
  if (len < kHeader) return Verdict::kTorn;
  uint32_t seq, size;
  uint64_t sum;
  std::memcpy(&seq, p, 4);
  std::memcpy(&size, p + 4, 4);
  std::memcpy(&sum, p + 8, 8);
  if (size != len || checksum(p + kHeader, len - kHeader, seq) != sum) return Verdict::kTorn;
  return seq == handed_seq ? Verdict::kWhole : Verdict::kStale;
}

// What one reader saw. Written by its own thread; the main thread reads the counts after joining
// it and polls only the two atomics.
struct Seen {
  uint64_t whole = 0, overwritten = 0, torn = 0, stale = 0, repeated = 0, backwards = 0;
  uint64_t mid_gop = 0;  // a video frame after a gap, or the first, that is no I frame
  std::atomic<int64_t> last_answer_ns{0};  // steady clock of its last answer, whole or lost
  std::atomic<bool> done{false};
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A reader with no answer for this long is stuck: it fails with its own line, not CTest's
// timeout. A loaded machine under ThreadSanitizer answers every reader many times a second.
constexpr auto kStuck = std::chrono::seconds(60);

TEST(RingBufferStress, ConcurrentReadersNeverGetATornOrStaleFrame) {
  camera::rb::reset_all_channels_for_tests();
  const int video[] = {0, 1, 2, 3};
  const int audio[] = {9, 10, 11, 12};
  for (int ch : video) ASSERT_EQ(vexo_ipc_ring_buffer_init(ch, 2048, 25, 0, nullptr), 0);
  for (int ch : audio) ASSERT_EQ(vexo_ipc_ring_buffer_init(ch, 128, 25, 0, nullptr), 0);

  std::atomic<uint64_t> appended{0};
  std::atomic<int> readers_served{0};  // readers that have had a copy answered, whole or lost
  std::atomic<int> writers_left{8};
  std::atomic<bool> stop{false};
  Seen seen[kReaders];
  for (auto& s : seen) s.last_answer_ns = now_ns();
  const auto start = std::chrono::steady_clock::now();

  // 2 Mbit/s at 25 fps, GOP 25: 256 KB a second, I frames about 6 P frames (52 KB / 8.7 KB),
  // +-20 %; audio 640-byte packets. Time runs about 100 x faster than real. The writers go on
  // past the target until every reader has had an answer, the one waiting for a lap too, or
  // until a reader is found stuck.
  auto writer = [&](int ch, bool is_video) {
    struct Left {
      std::atomic<int>& n;
      ~Left() { --n; }
    } left{writers_left};
    uint64_t rnd = 0x9E3779B97F4A7C15ull * (ch + 1);
    Frame f;
    for (uint32_t seq = 1;
         !stop.load() && (appended.load() < kTargetFrames || readers_served.load() < kReaders);
         ++seq) {
      uint32_t size = 640;
      MEDIA_FRAME_TYPE_E type = E_AUDIO_FRAME;
      if (is_video) {
        const bool key = seq % kGop == 1;
        rnd ^= rnd << 13, rnd ^= rnd >> 7, rnd ^= rnd << 17;
        const uint32_t base = key ? 52'000 : 8'700;
        size = base * 8 / 10 + static_cast<uint32_t>(rnd % (base * 4 / 10));
        type = key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
      }
      f.make(seq, size, rnd);
      ASSERT_EQ(vexo_ipc_ring_buffer_append_data(ch, f.bytes.data(), size, type, seq), 0);
      ++appended;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };

  // Reader r reads channel r % 8 with slot r; its hold time (between get and copy) and its pause
  // after each frame vary from none to "until the writer has gone round the pool over it".
  const std::chrono::microseconds holds[] = {
      std::chrono::microseconds(0),     std::chrono::microseconds(0),
      std::chrono::microseconds(100),   std::chrono::microseconds(1'000),
      std::chrono::microseconds(5'000), std::chrono::microseconds(30'000),
      std::chrono::microseconds(-1),    std::chrono::microseconds(0)};
  auto channel_of = [&](int r) { return r % 8 < 4 ? video[r % 4] : audio[r % 4]; };
  auto hold_of = [&](int r) { return holds[(r / 2) % 8]; };
  auto pause_of = [](int r) { return std::chrono::microseconds(r >= 8 ? 2'000 : 0); };
  auto reader = [&](int r) {
    const int ch = channel_of(r);
    const bool is_video = r % 8 < 4;
    const auto hold = hold_of(r);
    const auto pause = pause_of(r);
    Seen& s = seen[r];
    std::vector<uint8_t> buf(400'000);
    uint32_t last = 0;
    bool served = false;
    auto& slot = camera::rb::g_channels[ch].users[r];
    while (!stop.load(std::memory_order_relaxed)) {
      RING_BUFFER_NODE_S* n = is_video ? vexo_ipc_ring_buffer_get_video_frame(ch, r, 0)
                                       : vexo_ipc_ring_buffer_get_audio_frame(ch, r, 0);
      if (!n) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const uint32_t seq = slot.seqNo.load();  // the sequence number this read handed out
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      if (hold.count() < 0) {
        const auto& c = camera::rb::g_channels[ch];
        const uint64_t start_at = n->absStart.load();
        while (!stop.load() && c.writeClaim.load() <= start_at + c.poolSize)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      uint32_t len = 0;
      const int rc = vexo_ipc_ring_buffer_copy_frame(ch, n, seq, buf.data(), buf.size(), &len);
      if (rc == -1) {
        ++s.overwritten;  // detected: nothing delivered
      } else if (rc == 0) {
        switch (verify(buf.data(), len, seq)) {
          case Verdict::kWhole:
            ++s.whole;
            break;
          case Verdict::kTorn:
            ++s.torn;
            break;
          case Verdict::kStale:
            ++s.stale;
            break;
        }
        if (seq == last) {
          ++s.repeated;
        } else if (last != 0 && !camera::rb::seq_after(seq, last)) {
          ++s.backwards;
        } else if (is_video && seq != last + 1 && seq % kGop != 1) {
          ++s.mid_gop;
        }
        last = seq;
      } else {
        ADD_FAILURE() << "reader " << r << ": copy refused: " << rc;
      }
      s.last_answer_ns = now_ns();
      if (!served) served = true, ++readers_served;
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
    s.done = true;
  };

  std::vector<std::thread> writers, readers;
  for (int ch : video) writers.emplace_back(writer, ch, true);
  for (int ch : audio) writers.emplace_back(writer, ch, false);
  for (int r = 0; r < kReaders; ++r) readers.emplace_back(reader, r);
  auto describe = [&](int r) {
    const auto hold = hold_of(r).count();
    return "reader " + std::to_string(r) + " (channel " + std::to_string(channel_of(r)) +
           ", hold " + (hold < 0 ? std::string("until lapped") : std::to_string(hold) + " us") +
           ", pause " + std::to_string(pause_of(r).count()) + " us)";
  };

  // While the writers write, a reader without an answer for kStuck stops the run.
  std::vector<int> stuck;
  while (writers_left.load() > 0 && stuck.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t now = now_ns();
    for (int r = 0; r < kReaders; ++r)
      if (now - seen[r].last_answer_ns.load() > std::chrono::nanoseconds(kStuck).count())
        stuck.push_back(r);
  }
  stop = true;
  for (auto& t : writers) t.join();
  for (int r : stuck)
    ADD_FAILURE() << describe(r) << ": no frame handed out for " << kStuck.count() << " s while "
                  << appended.load() << " frames were appended";
  // A read that never returns cannot be joined: say which, and end here.
  const auto deadline = std::chrono::steady_clock::now() + kStuck;
  for (int r = 0; r < kReaders; ++r) {
    while (!seen[r].done.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!seen[r].done.load()) {
      ADD_FAILURE() << describe(r) << ": a read has not returned for " << kStuck.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  for (auto& t : readers) t.join();

  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t whole = 0, overwritten = 0;
  for (const Seen& s : seen) whole += s.whole, overwritten += s.overwritten;
  std::printf("appended %llu frames in %.1f s; delivered %llu whole, %llu detected overwritten\n",
              static_cast<unsigned long long>(appended.load()), secs,
              static_cast<unsigned long long>(whole), static_cast<unsigned long long>(overwritten));
  // Every frame a reader copies and is told is whole is the one it was handed, whole; each
  // reader's frames only move forward, none twice; a video reader starts and resumes on an I
  // frame. Every reader that copies at once gets whole frames; the one that waits for the writer
  // to go round the pool over its frame is told that it lost it.
  for (int r = 0; r < kReaders; ++r) {
    const Seen& s = seen[r];
    SCOPED_TRACE(describe(r));
    EXPECT_EQ(s.torn, 0u);
    EXPECT_EQ(s.stale, 0u);
    EXPECT_EQ(s.repeated, 0u);
    EXPECT_EQ(s.backwards, 0u);
    EXPECT_EQ(s.mid_gop, 0u);
    if (hold_of(r).count() < 0) {
      EXPECT_GT(s.overwritten, 0u);
    } else {
      EXPECT_GT(s.whole, 0u);
    }
  }
  camera::rb::reset_all_channels_for_tests();
}

// A viewer's start resets reader slots from its own thread while the slot's reader reads. After
// a reset that empties the newest node, or one that marks where it was asked, the reader waits
// for the next I frame, so the frames it gets only ever move forward: never one from wherever the
// reset left the slot.
TEST(RingBufferStress, ResetsFromAnotherThreadNeverSendAReaderBack) {
  camera::rb::reset_all_channels_for_tests();
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 2048, 100, 0, nullptr), 0);
  constexpr int kSlot = 2;
  // About 2,000 frames a second, so the ring (1,000 nodes) is not lapped while a reader waits for
  // an I frame: an emptied node still stops the walk back.
  constexpr uint64_t kFrames = 8'000;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0}, backwards{0}, resets{0};
  std::thread writer([&] {
    std::vector<uint8_t> f(600, 0x5a);
    for (uint64_t seq = 1; seq <= kFrames && !stop.load(); ++seq) {
      const MEDIA_FRAME_TYPE_E type = seq % 2 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
      ASSERT_EQ(vexo_ipc_ring_buffer_append_data(0, f.data(), f.size(), type, seq), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop = true;
  });
  std::thread resetter([&] {
    while (!stop.load()) {
      // Both kinds: a new picture's (the newest node emptied) and a joining viewer's (a mark).
      if (resets % 2 == 0) {
        vexo_ipc_ring_buffer_clean_user_state_and_buffer(0, kSlot);
      } else {
        vexo_ipc_ring_buffer_clean_user_state_after_newest(0, kSlot);
      }
      ++resets;
      std::this_thread::sleep_for(std::chrono::microseconds(3'000));
    }
  });
  uint64_t last = 0;
  while (!stop.load()) {
    RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_get_video_frame(0, kSlot, 0);
    if (!n) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    const uint64_t pts = n->pts.load();  // the writer's sequence number
    if (pts <= last) ++backwards;
    last = pts;
    ++got;
  }
  writer.join();
  resetter.join();
  std::printf("%llu frames read across %llu resets\n", static_cast<unsigned long long>(got.load()),
              static_cast<unsigned long long>(resets.load()));
  EXPECT_GT(resets.load(), 100u);
  EXPECT_GT(got.load(), 100u);
  EXPECT_EQ(backwards.load(), 0u);
  camera::rb::reset_all_channels_for_tests();
}

}  // namespace
