// The A/V ring buffer's rules, one behaviour per test, driven single-threaded with a stepping
// clock (waits pass at once and may append frames "meanwhile").
#include <gtest/gtest.h>

#include <atomic>

#include "base/time/service_time.h"
#include "ring_buffer_fixture.h"

namespace rbtest {
namespace {

using camera::rb::set_channel_seq_for_tests;

TEST_F(RingBufferTest, CreationLimitsAndSizes) {
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_num(), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_max_frame_size(), -1);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_max_buf_secs(), -1);
  struct Case {
    int ch;
    uint32_t kbps, fps, secs;
    int expect;
  };
  const Case cases[] = {
      {0, 1024, 25, 0, 0},  {1, 512, 25, 0, 0},           {9, 125, 25, 0, 0},
      {2, 2048, 25, 10, 0}, {3, 2049, 25, 10, -2},        {3, 0, 25, 10, -2},
      {3, 100, 0, 10, -2},  {3, 100, 25, 11, -2},         {16, 100, 25, 1, -2},
      {-1, 100, 25, 1, -2}, {3, 100, 0x80000000u, 2, -2},  // fps x secs wraps
      {0, 1024, 25, 0, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexo_ipc_ring_buffer_init(c.ch, c.kbps, c.fps, c.secs, nullptr), c.expect)
        << c.ch << " " << c.kbps;
  struct Size {
    int ch;
    uint32_t max_frame, pool, nodes, secs;
  };
  const Size sizes[] = {
      {0, 196608, 1310720, 250, 10}, {1, 98304, 655360, 250, 10}, {9, 23936, 160000, 250, 10}};
  for (const auto& s : sizes) {
    EXPECT_EQ(chan(s.ch).maxFrameSize.load(), s.max_frame);
    EXPECT_EQ(chan(s.ch).poolSize, s.pool);
    EXPECT_EQ(chan(s.ch).nodeCount, s.nodes);
    EXPECT_EQ(chan(s.ch).maxBufSecs, s.secs);
  }
  EXPECT_EQ(vexo_ipc_ring_buffer_get_max_frame_size(), 196608);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_max_buf_secs(), 10);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_num(), 3);  // 0, 1, 2; 3 stayed uncreated
  EXPECT_EQ(put(3, E_VIDEO_I_FRAME, 1), -1);
}

TEST_F(RingBufferTest, AppendSizesAndPlacement) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  EXPECT_EQ(put(0, E_VIDEO_I_FRAME, 1, 196608), 0);  // exactly maxFrameSize
  EXPECT_EQ(put(0, E_VIDEO_I_FRAME, 2, 196609), -2);
  EXPECT_EQ(put(16, E_VIDEO_I_FRAME, 3), -2);
  EXPECT_EQ(put(5, E_VIDEO_I_FRAME, 3), -1);
  EXPECT_EQ(vexo_ipc_ring_buffer_append_data(0, nullptr, 10, E_VIDEO_PB_FRAME, 0), -2);

  // Pool of 256 bytes: a second 128-byte frame would end exactly at the pool's end, so it goes
  // to the start.
  ASSERT_EQ(vexo_ipc_ring_buffer_init(1, 1, 1, 2, nullptr), 0);
  ASSERT_EQ(chan(1).poolSize, 256u);
  ASSERT_EQ(put(1, E_VIDEO_I_FRAME, 10, 128), 0);
  ASSERT_EQ(put(1, E_VIDEO_I_FRAME, 11, 128), 0);
  const auto& head = chan(1).nodes[chan(1).headIndex.load()];
  EXPECT_EQ(head.data.load(), chan(1).pool);
  EXPECT_EQ(tag_of(&head), 11u);
}

TEST_F(RingBufferTest, FrameLargerThanPoolIsRefusedWithoutTouchingASlowReadersFrame) {
  // One second of history: pool 256 bytes, frames up to 384 accepted by size.
  ASSERT_EQ(vexo_ipc_ring_buffer_init(2, 2, 2, 1, nullptr), 0);
  ASSERT_EQ(put(2, E_VIDEO_I_FRAME, 7, 200), 0);
  RING_BUFFER_NODE_S* held = vexo_ipc_ring_buffer_get_video_frame(2, 3, 0);
  ASSERT_NE(held, nullptr);
  const uint32_t seq = held->seqNo;
  const uint32_t head_before = chan(2).headIndex, seq_before = chan(2).seqNo;
  EXPECT_EQ(put(2, E_VIDEO_I_FRAME, 8, 300), -1);
  EXPECT_EQ(chan(2).headIndex.load(), head_before);
  EXPECT_EQ(chan(2).seqNo.load(), seq_before);
  for (uint32_t i = 0; i < chan(2).nodeCount; ++i) {
    const auto& n = chan(2).nodes[i];
    if (n.seqNo != 0) {
      EXPECT_NE(n.data.load(), nullptr) << i;
    }
  }
  std::vector<uint8_t> copy(400);
  uint32_t len = 0;
  ASSERT_EQ(vexo_ipc_ring_buffer_copy_frame(2, held, seq, copy.data(), copy.size(), &len), 0);
  copy.resize(len);
  EXPECT_EQ(copy, frame_bytes(7, 200));
}

TEST_F(RingBufferTest, SequenceNumberSkipsZeroWhenItWraps) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  set_channel_seq_for_tests(0, 0xFFFFFFFEu);
  ASSERT_EQ(put(0, E_VIDEO_I_FRAME, 1), 0);
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 2), 0);
  EXPECT_EQ(chan(0).seqNo.load(), 1u);
  RING_BUFFER_NODE_S* a = vexo_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->seqNo.load(), 0xFFFFFFFFu);  // found back across the wrap
  RING_BUFFER_NODE_S* b = vexo_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->seqNo.load(), 1u);
  EXPECT_EQ(tag_of(b), 2u);
}

std::atomic<int> g_requests{0};
void count_request(int) {
  ++g_requests;
}

TEST_F(RingBufferTest, NewVideoReaderStartsAtTheLatestIFrameOrWaitsForOne) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, count_request), 0);
  // An I frame within the newest 3 x fps frames is taken at once.
  ASSERT_EQ(put(0, E_VIDEO_I_FRAME, 1), 0);
  for (uint32_t i = 2; i <= 40; ++i) ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, i), 0);
  g_requests = 0;
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 0, 0)), 1u);
  EXPECT_EQ(step_clock().slept_.load(), 0u);

  // 80 P frames after the I frame: the reader asks for an I frame once and takes the first that
  // comes, after the P frames that come first.
  for (uint32_t i = 41; i <= 120; ++i) ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, i), 0);
  int sleeps = 0;
  step_clock().on_sleep = [&](uint32_t) {
    ++sleeps;
    put(0, sleeps == 4 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 200 + sleeps);
  };
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 1, 0)), 204u);
  EXPECT_EQ(g_requests.load(), 1);

  // No I frame ever: the reader gives up after the bound with none.
  step_clock().on_sleep = nullptr;
  step_clock().slept_ = 0;
  g_requests = 0;
  for (uint32_t i = 300; i < 380; ++i) ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, i), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_frame(0, 2, 0), nullptr);
  EXPECT_EQ(g_requests.load(), 1);
  EXPECT_GE(step_clock().slept_.load(), camera::rb::kMaxWaitMs);
  EXPECT_LE(step_clock().slept_.load(), camera::rb::kMaxWaitMs + 20);
}

TEST_F(RingBufferTest, ReaderAtTheNewestFrameGetsNoneOrTheSameFrameOnRetry) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(put(0, E_VIDEO_I_FRAME, 1), 0);
  RING_BUFFER_NODE_S* first = vexo_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0), nullptr);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_frame(0, 5, 1), first);
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 2), 0);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 2u);
}

TEST_F(RingBufferTest, LaggingVideoReaderWaitsForTheNewestIFrameAudioJumpsToTheNewestPacket) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  ASSERT_EQ(put(0, E_VIDEO_I_FRAME, 1), 0);
  ASSERT_EQ(put(9, E_AUDIO_FRAME, 1), 0);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 1u);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 5, 0)), 1u);
  // 240 frames later the reader is more than fps x secs - fps / 2 = 238 behind.
  for (uint32_t i = 2; i <= 241; ++i) {
    ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, i), 0);
    ASSERT_EQ(put(9, E_AUDIO_FRAME, i), 0);
  }
  EXPECT_EQ(vexo_ipc_ring_buffer_if_delay(0, 5), 1);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 5, 0)), 241u);
  EXPECT_EQ(step_clock().slept_.load(), 0u);  // audio never waits

  int sleeps = 0;
  step_clock().on_sleep = [&](uint32_t ms) {
    EXPECT_EQ(ms, 5u);
    if (++sleeps == 3) put(0, E_VIDEO_I_FRAME, 500);
  };
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 500u);
  EXPECT_EQ(vexo_ipc_ring_buffer_if_delay(0, 5), 0);
}

// Lag test on a 256-byte pool whose largest frame is 128 bytes: the reader stands on one frame
// while the newest ends at E; it lags when the next largest frame could overwrite its bytes.
TEST_F(RingBufferTest, LagTestLooksAtWhereTheNextLargestFrameCouldGo) {
  struct Case {
    const char* what;
    std::vector<uint32_t> sizes;
    int reader_frame;
    int lags;
  };
  const Case cases[] = {
      // E + M == P: the next 128-byte frame wraps to offset 0, where the reader's frame is.
      {"next frame wraps onto the reader", {100, 28}, 0, 1},
      {"next frame fits before the end", {100, 20}, 0, 0},
      // After a wrap the reader's frame lies behind the newest, within one largest frame.
      {"reader just ahead of the writer", {100, 100, 100}, 1, 1},
      {"reader behind the wrapped writer, out of its reach", {100, 50, 100, 10}, 2, 0},
      {"even the newest frame, when the next one wraps onto it", {100, 100}, 1, 1},
  };
  for (const auto& c : cases) {
    camera::rb::reset_all_channels_for_tests();
    ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1, 2, 2, nullptr), 0);
    ASSERT_EQ(chan(0).poolSize, 256u);
    ASSERT_EQ(chan(0).maxFrameSize.load(), 128u);
    std::vector<RING_BUFFER_NODE_S*> nodes;
    for (uint32_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_EQ(put(0, E_VIDEO_I_FRAME, i + 1, c.sizes[i]), 0);
      nodes.push_back(&chan(0).nodes[chan(0).headIndex.load()]);
    }
    vexo_ipc_ring_buffer_anchor_user_to_node(0, 3, nodes[c.reader_frame]);
    EXPECT_EQ(vexo_ipc_ring_buffer_if_delay(0, 3), c.lags) << c.what;
  }
}

TEST_F(RingBufferTest, CleaningASlotMakesItANewReader) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(put(0, E_VIDEO_I_FRAME, 1), 0);
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 2), 0);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 1u);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 2u);
  vexo_ipc_ring_buffer_clean_user_state(0, 5);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 1u);  // the latest I frame again
}

TEST_F(RingBufferTest, PreRecordingLimitsAndQuickStart) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  for (uint32_t i = 0; i < 200; ++i)
    ASSERT_EQ(put(0, i % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 1000 + i), 0);
  for (uint32_t i = 1; i <= 10; ++i) ASSERT_EQ(put(9, E_AUDIO_FRAME, i), 0);

  struct Case {
    int ch;
    uint32_t back;
    uint32_t tag;
  };  // tag 0: none
  const Case cases[] = {
      {0, 216, 0},                // above fps x (secs - 1) - 10 = 215
      {0, 1, 1175},               // the newest I frame at least 1 back
      {0, 30, 1150},              // frame 175 is 25 back, frame 150 is 50 back
      {0, 215, 1000},             // the walk ends at the empty node: the oldest I frame
      {9, 216, 0},    {9, 3, 7},  // 3 back from packet 10
      {9, 50, 1},                 // quick start: at least as many as ever appended gives the first
  };
  for (const auto& c : cases) {
    RING_BUFFER_NODE_S* n = c.ch == 0 ? vexo_ipc_ring_buffer_find_pre_video_by_frame(c.ch, c.back)
                                      : vexo_ipc_ring_buffer_find_pre_audio_by_frame(c.ch, c.back);
    if (c.tag == 0) {
      EXPECT_EQ(n, nullptr) << c.ch << " " << c.back;
    } else {
      EXPECT_EQ(tag_of(n), c.tag) << c.ch << " " << c.back;
    }
  }
  // The slot stands on the frame found; the next read gives the frame after it.
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_pre_video_frame(0, 0, 30)), 1150u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 0, 0)), 1151u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_pre_audio_frame(9, 0, 50)), 1u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 0, 0)), 2u);

  // A frame stamped far from the service time ends the video walk before it counts.
  ASSERT_EQ(vexo_ipc_ring_buffer_init(1, 512, 25, 0, nullptr), 0);
  const uint64_t far = uni_get_posix_time_ms() + 20000ull * 1000;
  uint8_t b[8] = {};
  ASSERT_EQ(vexo_ipc_ring_buffer_append_data_with_timestamp(1, b, 8, E_VIDEO_I_FRAME, 0, far), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_find_pre_video_by_frame(1, 1), nullptr);
}

TEST_F(RingBufferTest, CleanAndBufferMakesNewReadersWaitForTheNextIFrame) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(put(0, E_VIDEO_I_FRAME, 1), 0);
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 2), 0);
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 3), 0);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 1u);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 2u);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 3u);
  for (int slot = 0; slot < 16; ++slot)
    EXPECT_EQ(vexo_ipc_ring_buffer_clean_user_state_and_buffer(0, slot), 0);
  // A cleaned reader has no place yet to lag behind (a recorder that asked here took a live
  // view's start for a lag and closed its cloud group).
  EXPECT_EQ(vexo_ipc_ring_buffer_if_delay(0, 5), 0);
  int sleeps = 0;
  step_clock().on_sleep = [&](uint32_t) {
    ++sleeps;
    put(0, sleeps == 2 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 10 + sleeps);
  };
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 12u);  // not the old I frame
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 6, 0)), 12u);
}

// A new picture (a first viewer, another door) empties the newest frame so that every reader
// starts on a fresh I frame; a reader one frame behind it loses that frame only and goes on with
// the next, instead of staying until it lags.
TEST_F(RingBufferTest, AReaderBehindAnEmptiedFrameStepsOverItOnceNewerOnesCame) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  for (uint32_t t = 1; t <= 3; ++t)
    ASSERT_EQ(put(0, t == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, t), 0);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 1u);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 2u);
  EXPECT_EQ(vexo_ipc_ring_buffer_clean_user_state_and_buffer(0, 6), 0);  // empties frame 3
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0), nullptr);     // nothing newer yet
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 4), 0);
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 5), 0);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 4u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 5u);
  // A reader that had read the emptied frame goes on with the next one too.
  EXPECT_EQ(vexo_ipc_ring_buffer_clean_user_state_and_buffer(0, 6), 0);  // empties frame 5
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 6), 0);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 6u);
}

// A viewer joining a picture that flows: its own reader starts on an I frame appended after the
// call, not on an older one still stored (not even the newest), and the others, one frame behind
// or at the newest, lose nothing. Waiting in vain keeps that mark for the next read.
TEST_F(RingBufferTest, ARestartAfterTheNewestTakesNoFrameFromTheOtherReaders) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  for (uint32_t t = 1; t <= 3; ++t)
    ASSERT_EQ(put(0, t == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, t), 0);
  for (uint32_t t = 1; t <= 2; ++t)
    ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), t);
  for (uint32_t t = 1; t <= 3; ++t)
    ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 6, 0)), t);
  EXPECT_EQ(vexo_ipc_ring_buffer_clean_user_state_after_newest(0, 6), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_if_delay(0, 6), 0);
  int sleeps = 0;
  step_clock().on_sleep = [&](uint32_t) {
    ++sleeps;
    put(0, sleeps == 2 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 10 + sleeps);
  };
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 6, 0)), 12u);
  step_clock().on_sleep = nullptr;
  for (uint32_t t : {3u, 11u, 12u})
    EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), t);

  // The newest frame is an I frame and nothing comes within the bound.
  EXPECT_EQ(vexo_ipc_ring_buffer_clean_user_state_after_newest(0, 7), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_frame(0, 7, 0), nullptr);
  ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, 13), 0);
  step_clock().on_sleep = [&](uint32_t) { put(0, E_VIDEO_I_FRAME, 20); };
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 7, 0)), 20u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 5, 0)), 13u);
}

TEST_F(RingBufferTest, AnchoringVideoAlignsTheSlotsAudioToTheFirstPacketAfterTheAnchor) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  auto feed = [&](uint32_t i) {
    put(0, i % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 100 + i);
    put(9, E_AUDIO_FRAME, 1000 + i);
  };
  for (uint32_t i = 0; i < 50; ++i) feed(i);
  ASSERT_EQ(vexo_ipc_ring_buffer_anchor_user(0, 4, 10, 0), 0);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 4, 0)), 125u);  // the anchor itself
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 4, 0)), 1025u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 4, 0)), 126u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 4, 0)), 1026u);

  // keepForward: a reader that already had frame 25 is anchored on the next I frame instead.
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 6, 0)), 125u);
  uint32_t next = 50;
  step_clock().on_sleep = [&](uint32_t) { feed(next++); };
  for (uint32_t i = 0; i < 20; ++i) feed(next++);  // frames 50..69, I at 50: still older than...
  ASSERT_EQ(vexo_ipc_ring_buffer_anchor_user(0, 6, 40, 1), 0);  // ...the search's frame 25
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(0, 6, 0)), 150u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 6, 0)), 1050u);

  EXPECT_EQ(vexo_ipc_ring_buffer_sync_audio_channel(3), -2);  // no anchor set for slot 3
  EXPECT_EQ(vexo_ipc_ring_buffer_anchor_user(0, 16, 1, 0), -2);
  EXPECT_EQ(vexo_ipc_ring_buffer_anchor_user(5, 1, 1, 0), -1);  // not created: no frame
}

// A live viewer starts its picture at a frame it was handed and its sound with it, wherever an
// earlier viewer of the same slot left the audio reader; when no sound came after that frame yet,
// the first packet is the next one, never an older one.
TEST_F(RingBufferTest, AudioAlignedToAVideoFrameStartsWithThePacketAfterIt) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(1, 512, 25, 0, nullptr), 0);
  ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  for (uint32_t i = 0; i < 20; ++i) {
    put(1, i % 10 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 100 + i);
    put(9, E_AUDIO_FRAME, 1000 + i);
  }
  // An earlier session of slot 10 read the first packets and left.
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 10, 0)), 1019u);
  ASSERT_EQ(vexo_ipc_ring_buffer_anchor_user(9, 10, 15, 0), 0);
  ASSERT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 10, 0)), 1004u);
  for (uint32_t i = 20; i < 40; ++i) {
    put(1, i % 10 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 100 + i);
    put(9, E_AUDIO_FRAME, 1000 + i);
  }
  RING_BUFFER_NODE_S* v = vexo_ipc_ring_buffer_get_pre_video_frame(1, 10, 1);
  ASSERT_EQ(tag_of(v), 130u);
  ASSERT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 10, v, v->seqNo), 0);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 10, 0)), 1030u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 10, 0)), 1031u);

  // The picture's frame is the newest one: no sound after it yet.
  put(1, E_VIDEO_I_FRAME, 140);
  v = vexo_ipc_ring_buffer_get_pre_video_frame(1, 11, 1);
  ASSERT_EQ(tag_of(v), 140u);
  ASSERT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 11, v, v->seqNo), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_get_audio_frame(9, 11, 0), nullptr);
  put(9, E_AUDIO_FRAME, 1040);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 11, 0)), 1040u);

  // Refusals: a frame reused since it was handed out, none, one of another channel, a bad slot.
  EXPECT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 12, v, v->seqNo - 1), -1);
  EXPECT_EQ(vexo_ipc_ring_buffer_sync_audio_channel(12), -2);  // the refused anchor is not kept
  EXPECT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 12, nullptr, 1), -2);
  RING_BUFFER_NODE_S* a = &chan(9).nodes[0];
  EXPECT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 12, a, a->seqNo), -2);
  EXPECT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(9, 12, a, a->seqNo), -2);
  EXPECT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 16, v, v->seqNo), -2);
}

// The sound goes with the picture by the order the writers handed the frames over, not by their
// pts: the gateway's writers stamp a frame as they hand it over, so nothing else orders the two
// channels. Here the pts are capture times on one clock (ms) and the frames come out of capture
// order, as a loaded machine hands them over.
TEST_F(RingBufferTest, AudioAlignedToAVideoFrameGoesByTheOrderOfTheAppendsNotByPts) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(1, 512, 25, 0, nullptr), 0);
  ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  put(1, E_VIDEO_I_FRAME, 0);
  put(9, E_AUDIO_FRAME, 0);
  // A late turn: two pictures, then their sound. The sound captured a frame before the I frame
  // comes after it, and is its first sound.
  put(1, E_VIDEO_PB_FRAME, 40);
  put(1, E_VIDEO_I_FRAME, 80);
  put(9, E_AUDIO_FRAME, 40);
  put(9, E_AUDIO_FRAME, 80);
  RING_BUFFER_NODE_S* v = vexo_ipc_ring_buffer_get_pre_video_frame(1, 10, 1);
  ASSERT_EQ(tag_of(v), 80u);
  ASSERT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 10, v, v->seqNo), 0);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 10, 0)), 40u);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 10, 0)), 80u);
  // The sound running ahead: the packet captured with the I frame came before it and is not sent.
  put(1, E_VIDEO_PB_FRAME, 120);
  put(9, E_AUDIO_FRAME, 120);
  put(9, E_AUDIO_FRAME, 160);
  put(1, E_VIDEO_I_FRAME, 160);
  put(9, E_AUDIO_FRAME, 200);
  v = vexo_ipc_ring_buffer_get_pre_video_frame(1, 11, 1);
  ASSERT_EQ(tag_of(v), 160u);
  ASSERT_EQ(vexo_ipc_ring_buffer_sync_audio_to_video(1, 11, v, v->seqNo), 0);
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_audio_frame(9, 11, 0)), 200u);
}

TEST_F(RingBufferTest, NodesWhoseBytesWereOverwrittenAreNeverHandedOut) {
  // 2 s at 8 kbit/s: a 2048-byte pool holds three 600-byte frames, the node array 50 frames.
  ASSERT_EQ(vexo_ipc_ring_buffer_init(2, 8, 25, 2, nullptr), 0);
  for (uint32_t i = 1; i <= 10; ++i) ASSERT_EQ(put(2, E_VIDEO_I_FRAME, i, 600), 0);
  RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_find_pre_video_by_frame(2, 6);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(tag_of(n), 8u);  // the oldest frame still whole, not frame 5
  std::vector<uint8_t> copy(n->size.load());
  uint32_t len = 0;
  ASSERT_EQ(vexo_ipc_ring_buffer_copy_frame(2, n, n->seqNo, copy.data(), copy.size(), &len), 0);
  EXPECT_EQ(copy, frame_bytes(8, 600));

  // A reader holding a frame learns that the writer has since overwritten it.
  RING_BUFFER_NODE_S* held = vexo_ipc_ring_buffer_get_video_frame(2, 1, 0);
  ASSERT_EQ(tag_of(held), 10u);
  const uint32_t seq = held->seqNo;
  EXPECT_EQ(vexo_ipc_ring_buffer_frame_intact(2, held, seq), 1);
  for (uint32_t i = 11; i <= 13; ++i) ASSERT_EQ(put(2, E_VIDEO_I_FRAME, i, 600), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_frame_intact(2, held, seq), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_copy_frame(2, held, seq, copy.data(), copy.size(), &len), -1);
  EXPECT_EQ(vexo_ipc_ring_buffer_copy_frame(2, held, seq, copy.data(), 10, &len), -1);
  // The lagging reader moves on to a whole frame.
  EXPECT_EQ(tag_of(vexo_ipc_ring_buffer_get_video_frame(2, 1, 0)), 13u);
}

TEST_F(RingBufferTest, RefusalsAndBoundedWaits) {
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(vexo_ipc_ring_buffer_init(8, 100, 25, 0, nullptr), 0);
  ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  ASSERT_EQ(put(8, E_VIDEO_I_FRAME, 1), 0);  // channel 8 is writable but not readable
  struct Case {
    int ch, user;
    bool audio;
    uint64_t sleep_ms;
  };
  const Case cases[] = {
      {8, 0, false, 0},  {8, 0, true, 0},    {9, 0, false, 0},
      {0, 0, true, 0},   {-1, 0, false, 0},  {0, 16, false, 0},
      {0, -1, false, 0}, {3, 0, false, 100}, {0, 0, false, 100},  // 0 has no frame yet
      {9, 0, true, 100},
  };
  for (const auto& c : cases) {
    step_clock().slept_ = 0;
    auto* n = c.audio ? vexo_ipc_ring_buffer_get_audio_frame(c.ch, c.user, 0)
                      : vexo_ipc_ring_buffer_get_video_frame(c.ch, c.user, 0);
    EXPECT_EQ(n, nullptr) << c.ch << " " << c.user;
    EXPECT_EQ(step_clock().slept_.load(), c.sleep_ms) << c.ch << " " << c.user;
  }
  EXPECT_EQ(vexo_ipc_ring_buffer_if_delay(8, 0), 0);
  EXPECT_EQ(vexo_ipc_ring_buffer_set_max_frame_size(4, 100), -1);

  // Waiting for a newer frame of a type, or for an I frame to skip to, ends after the bound.
  ASSERT_EQ(put(0, E_VIDEO_I_FRAME, 1), 0);
  ASSERT_NE(vexo_ipc_ring_buffer_get_video_frame(0, 7, 0), nullptr);
  step_clock().slept_ = 0;
  EXPECT_EQ(vexo_ipc_ring_buffer_get_next_target_frame(0, 7, chan(0).seqNo, E_VIDEO_I_FRAME),
            nullptr);
  EXPECT_GE(step_clock().slept_.load(), camera::rb::kMaxWaitMs);
  for (uint32_t i = 2; i < 300; ++i) ASSERT_EQ(put(0, E_VIDEO_PB_FRAME, i), 0);
  step_clock().slept_ = 0;
  EXPECT_EQ(vexo_ipc_ring_buffer_get_video_frame(0, 7, 0), nullptr);
  EXPECT_GE(step_clock().slept_.load(), camera::rb::kMaxWaitMs);
  EXPECT_LE(step_clock().slept_.load(), camera::rb::kMaxWaitMs + 10);
}

}  // namespace
}  // namespace rbtest
