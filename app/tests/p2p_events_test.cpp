// The application's side of phone sessions: what live view, talk-back and their ends do to the
// call state, the door video, the bus and the video gate.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "app/cloud/cloud_main.h"
#include "app/p2p/p2p_events.h"
#include "app/system/system_control.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "core/intercom/com_frame.h"
#include "core/intercom/talk_process.h"
#include "core/tests/app_test_env.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/soc_board.h"

namespace {

class P2pEvents : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The two video channels a live start resets (-1 when an earlier case made them): a reset
    // of a channel not made waits 100 ms per reader slot.
    vexo_ipc_ring_buffer_init(0, 1024, 25, 4, nullptr);
    vexo_ipc_ring_buffer_init(1, 512, 25, 4, nullptr);
  }
  void TearDown() override {
    // Whoever a case left watching leaves, so the next case starts with no viewer.
    for (uint32_t c = 0; c < 4; ++c) video(TRANS_LIVE_VIDEO_STOP, c);
    FloorModel = 0;
    AppTest::TearDown();
  }
  static void video(P2P_TRANS_EVENT_E ev, uint32_t client, uint32_t kind = 1) {
    TRANS_EVENT_CLIENT_KIND_S a{client, kind};
    EXPECT_EQ(0, __VEXO_APP_p2p_event_cb(ev, &a));
  }
  // The talk and coded orders the gateway put on the bus.
  std::vector<int> orders() {
    DrainOrders();
    std::vector<int> v;
    for (auto& f : SentFrames()) v.push_back(f[1] - 0x10);
    return v;
  }
};

TEST_F(P2pEvents, LiveViewMonitorsTheDoorUntilTheLastViewerLeaves) {
  struct Case {
    const char* name;
    uint16_t state;
    uint8_t door;
    uint8_t floor;
    uint16_t after_start;
    bool timer_armed;
    uint16_t after_stop;
    uint8_t ready_after_stop;
  } cases[] = {
      {"idle, door 1", 0x000, 0, 0, 0x201, true, 0x201, 1},
      // Door 2 is let go (idle), and motion monitoring takes door 1 up again (0x201).
      {"idle, door 2", 0x000, 1, 0, 0x202, true, 0x201, 1},
      {"ringing", 0x101, 0, 0, 0x101, false, 0x201, 1},
      {"talking", 0x302, 1, 0, 0x302, true, 0x201, 1},
      {"building mode", 0x000, 0, 1, 0x201, true, 0x000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAppState();
    gDeviceState.SystemMainState = c.state;
    gCurrentDoor = c.door;
    FloorModel = c.floor;
    video(TRANS_LIVE_VIDEO_START, 0);
    video(TRANS_LIVE_VIDEO_START, 1, 1);
    EXPECT_EQ(c.after_start, gDeviceState.SystemMainState.load());
    EXPECT_EQ(c.timer_armed, !SoftTimerStopped(gDeviceState.Timers[VideoStartTimer]));
    EXPECT_EQ(1, gDeviceState.VideoReady.load());
    EXPECT_EQ(2, gDeviceState.ViewerCount.load());
    video(TRANS_LIVE_VIDEO_STOP, 0);  // another viewer still watches
    EXPECT_EQ(c.after_start, gDeviceState.SystemMainState.load());
    EXPECT_EQ(1, gDeviceState.ViewerCount.load());
    video(TRANS_LIVE_VIDEO_STOP, 1);
    EXPECT_EQ(c.after_stop, gDeviceState.SystemMainState.load());
    EXPECT_EQ(c.ready_after_stop, gDeviceState.VideoReady.load());
    EXPECT_EQ(0, gDeviceState.ViewerCount.load());
    EXPECT_EQ(255, gDeviceState.TakeUpRoom.load());
    EXPECT_EQ(0, gCurrentDoor.load());
  }
}

// A viewer joins a picture that already flows while every reader slot is one frame behind the
// newest: each reader goes on with that frame, except the joiner's own (phone session n reads
// 5 + n, the sixth and seventh 2 and 3), which starts over on the next I frame. A WebRTC session
// (client 10 of kind 2 whichever slot it reads) stands its own reader itself: it starts none over.
TEST_F(P2pEvents, AJoiningViewerStartsOnlyItsOwnReaderOver) {
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  uint64_t pts = 0;
  auto append = [&](MEDIA_FRAME_TYPE_E type) {
    ASSERT_EQ(0, vexo_ipc_ring_buffer_append_data(0, frame, sizeof frame, type, pts += 40000));
  };
  const struct {
    const char* name;
    uint32_t client, kind;
    int own;
  } joiners[] = {
      {"phone session 1", 1, 1, 6}, {"phone session 5", 4, 1, 9},  {"phone session 6", 5, 1, 2},
      {"phone session 7", 6, 1, 3}, {"WebRTC session", 10, 2, -1},
  };
  for (const auto& j : joiners) {
    SCOPED_TRACE(j.name);
    video(TRANS_LIVE_VIDEO_START, 0);  // the first viewer: a new picture, every reader starts over
    append(E_VIDEO_I_FRAME);
    append(E_VIDEO_PB_FRAME);
    uint32_t at = 0;
    for (int slot = 0; slot < E_USER_NUM_MAX; ++slot) {
      RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_get_video_frame(0, slot, 0);
      ASSERT_NE(nullptr, n) << "slot " << slot;
      while (RING_BUFFER_NODE_S* next = vexo_ipc_ring_buffer_get_video_frame(0, slot, 0)) n = next;
      at = n->seqNo;
    }
    append(E_VIDEO_PB_FRAME);
    video(TRANS_LIVE_VIDEO_START, j.client, j.kind);
    append(E_VIDEO_PB_FRAME);
    append(E_VIDEO_I_FRAME);
    for (int slot = 0; slot < E_USER_NUM_MAX; ++slot) {
      RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_get_video_frame(0, slot, 0);
      ASSERT_NE(nullptr, n) << "slot " << slot;
      EXPECT_EQ(slot == j.own ? at + 3 : at + 1, n->seqNo.load()) << "slot " << slot;
    }
    video(TRANS_LIVE_VIDEO_STOP, j.client, j.kind);
    video(TRANS_LIVE_VIDEO_STOP, 0);
  }
}

TEST_F(P2pEvents, TwoStopsOfOneViewerDoNotEndAnotherViewersWatch) {
  video(TRANS_LIVE_VIDEO_START, 0);
  video(TRANS_LIVE_VIDEO_START, 10, 2);  // a WebRTC viewer
  video(TRANS_LIVE_VIDEO_STOP, 0);
  video(TRANS_LIVE_VIDEO_STOP, 0);
  EXPECT_EQ(0x201, gDeviceState.SystemMainState.load());
  EXPECT_EQ(1, gDeviceState.ViewerCount.load());
  video(TRANS_LIVE_VIDEO_STOP, 10, 2);
  EXPECT_EQ(0, gDeviceState.ViewerCount.load());
}

// WebRTC sessions all come as client 10 of kind 2: the first one's end leaves the second watching.
TEST_F(P2pEvents, TwoWebrtcViewersAreCountedApart) {
  video(TRANS_LIVE_VIDEO_START, 10, 2);
  video(TRANS_LIVE_VIDEO_START, 10, 2);
  EXPECT_EQ(2, gDeviceState.ViewerCount.load());
  video(TRANS_LIVE_VIDEO_STOP, 10, 2);
  EXPECT_EQ(1, gDeviceState.ViewerCount.load());
  EXPECT_EQ(0x201, gDeviceState.SystemMainState.load());
  EXPECT_EQ(1, gDeviceState.VideoReady.load());
  video(TRANS_LIVE_VIDEO_STOP, 10, 2);
  EXPECT_EQ(0, gDeviceState.ViewerCount.load());
  video(TRANS_LIVE_VIDEO_STOP, 10, 2);  // a stray stop finds nobody to remove
  EXPECT_EQ(0, gDeviceState.ViewerCount.load());
}

TEST_F(P2pEvents, TalkBackPicksTheCallUp) {
  struct Case {
    const char* name;
    uint16_t state;
    uint8_t floor;
    int32_t address;
    std::vector<int> orders;
  } cases[] = {
      {"ringing", 0x101, 0, 0, {8}},
      {"monitoring", 0x201, 0, 0, {8}},
      {"building mode, ringing, coded door", 0x101, 1, 30120001, {38}},
      {"building mode, monitoring, coded door", 0x201, 1, 30120001, {58}},
      {"building mode, ringing, plain door", 0x101, 1, 5, {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAppState();
    orders();
    gDeviceState.SystemMainState = c.state;
    gDeviceState.DoorAddress = c.address;
    gDeviceState.TakeUpRoom = 255;
    FloorModel = c.floor;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, __VEXO_APP_p2p_event_cb(TRANS_SPEAKER_START, nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dbg:enable audio speaker\r\n"), std::string::npos) << out;
    EXPECT_EQ(test_env::unended_lines(out), std::vector<std::string>{});
    EXPECT_EQ(0x301, gDeviceState.SystemMainState.load());
    EXPECT_EQ(5, gDeviceState.TakeUpRoom.load());
    EXPECT_EQ(50, gDeviceState.Timers[AudioMuteTimer].load());
    EXPECT_EQ(c.floor, gDeviceState.CodedTalkActive.load());
    EXPECT_EQ(c.orders, orders());
    EXPECT_EQ(0, __VEXO_APP_p2p_event_cb(TRANS_SPEAKER_STOP, nullptr));
    EXPECT_EQ(0x301, gDeviceState.SystemMainState.load());  // talk-back's end leaves the call
  }
}

// The phone's talk start, run once at a chosen point of another thread's work: a wait of the
// fake clock of so many milliseconds, or the moment the ring tune is asked for.
struct TalkStartPoint {
  std::mutex mu;
  std::string at;
};
TalkStartPoint& talk_start_point() {
  static TalkStartPoint& p = *new TalkStartPoint;  // a push thread may still sleep at exit
  return p;
}
void talk_start_if(const std::string& point) {
  {
    std::lock_guard lock(talk_start_point().mu);
    if (talk_start_point().at != point) return;
    talk_start_point().at.clear();
  }
  EXPECT_EQ(0, __VEXO_APP_p2p_event_cb(TRANS_SPEAKER_START, nullptr));
}
void sleep_with_talk_start(uint32_t ms) {
  talk_start_if("sleep " + std::to_string(ms));
  test_env::g_now.fetch_add(ms);
}
const APP_CLOCK_OPS_S kTalkStartClock{test_env::fake_now, sleep_with_talk_start,
                                      test_env::fake_wall, test_env::fake_set_wall};

// The recording hooks, with the real prompt player behind the ring tune.
APP_CORE_HOOKS_S prompt_hooks() {
  APP_CORE_HOOKS_S h = test_env::kRecordingHooks;
  h.PlayRingbell = [] {
    talk_start_if("ring tune");
    PlayRingbell();
  };
  h.StopRingbell = StopRingbell;
  return h;
}

// A door press while the phone starts talking, then a live view: whichever comes first, the talk
// keeps the call, the ring tune does not play under it, and the speaker plays the phone's voice.
// The door's work takes time (a chime pulse, half a second of door-line probe), during which the
// call state may change.
TEST_F(P2pEvents, ATalkKeepsTheCallAndTheSpeakerBesideADoorPressAndALiveView) {
  struct Case {
    const char* name;
    bool from_bus;  // a door station's call on the bus, else the gateway's own button
    uint8_t door;
    const char* talk_starts_at;
  } cases[] = {
      {"button 1, talk starts while the door line is probed", false, 0, "sleep 500"},
      {"button 2, talk starts while the door line is probed", false, 1, "sleep 500"},
      {"button 1, talk starts as the ring tune is asked for", false, 0, "ring tune"},
      {"call on the bus, talk starts during the chime pulse", true, 0, "sleep 200"},
  };
  static const APP_CORE_HOOKS_S hooks = prompt_hooks();
  AppCoreSetHooks(&hooks);
  AppClockInstall(&kTalkStartClock);
  plat::soc::board_set_manual(true);
  MI_SYS_Init();  // the ring tune's file under the device root
  AudioUnitsInit();
  const std::vector<uint8_t> voice(160, 0x10);  // one 20 ms frame of a loud mu-law code
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAppState();
    orders();
    gDeviceState.SystemMainState = 0x201;  // watching door 1, as after start-up
    {
      std::lock_guard lock(talk_start_point().mu);
      talk_start_point().at = c.talk_starts_at;
    }
    if (c.from_bus) {
      ReceiveAndHandle(test_env::FromUnit(ComOrder_DeviceTriger, c.door, 0, 1));
    } else {
      plat::board_press_door(c.door, true);
      RingDetectPoll();
      plat::board_press_door(c.door, false);
    }
    EXPECT_TRUE(talk_start_point().at.empty()) << "the talk never started";
    EXPECT_EQ(0x301, gDeviceState.SystemMainState.load());
    EXPECT_EQ(0, gCurrentDoor.load());
    EXPECT_EQ(0, PromptActive()) << "the ring tune plays under the talk";
    EXPECT_EQ(0, AudioCurrentMode());

    video(TRANS_LIVE_VIDEO_START, 0);
    EXPECT_EQ(0x301, gDeviceState.SystemMainState.load());
    EXPECT_EQ(1, gDeviceState.ViewerCount.load());

    // Past the talk's first half second of mute, half a second of the phone's voice: all of it
    // played, without a gap.
    Ticks(50);
    plat::soc::board_audio_reset();
    for (int step = 0; step < 12; ++step) {
      for (int i = 0; i < 2; ++i) PlayTalkAudio(voice.data(), uint32_t(voice.size()));
      plat::soc::board_audio_step(1);
    }
    FlushTalkAudio();
    plat::soc::board_audio_step(4);
    const auto played = plat::soc::board_audio_played();
    const auto loud = [](int16_t v) { return v != 0; };
    const auto first = std::find_if(played.begin(), played.end(), loud);
    const auto last = std::find_if(played.rbegin(), played.rend(), loud).base();
    ASSERT_LT(first, last);
    EXPECT_EQ(last - first, 24 * 160);
    EXPECT_EQ(std::count_if(first, last, loud), 24 * 160);

    EXPECT_EQ(0, __VEXO_APP_p2p_event_cb(TRANS_SPEAKER_STOP, nullptr));
    video(TRANS_LIVE_VIDEO_STOP, 0);
    WaitPushDone();
    StopRingbell();
  }
  AudioDeInit();
  plat::soc::board_set_manual(false);
}

TEST_F(P2pEvents, ClarityAbilityUnknownCodesAndMissingArguments) {
  TRANS_EVENT_CLARITY_S c{1};
  __VEXO_APP_p2p_event_cb(TRANS_CLARITY_SET, &c);
  c.clarity = 2;  // not a clarity: ignored
  __VEXO_APP_p2p_event_cb(TRANS_CLARITY_SET, &c);
  TRANS_EVENT_CLARITY_S q{9};
  __VEXO_APP_p2p_event_cb(TRANS_CLARITY_QUERY, &q);
  EXPECT_EQ(1u, q.clarity);
  uint32_t ability[2] = {3, 0};
  __VEXO_APP_p2p_event_cb(TRANS_ABILITY_QUERY, ability);
  EXPECT_EQ(7u, ability[1]);
  for (int code : {24, 50, 99, 102, -1})
    EXPECT_EQ(0, __VEXO_APP_p2p_event_cb(static_cast<P2P_TRANS_EVENT_E>(code), nullptr));
  EXPECT_EQ(0, __VEXO_APP_p2p_event_cb(TRANS_LIVE_VIDEO_START, nullptr));
  EXPECT_EQ(0, gDeviceState.ViewerCount.load());
  gLiveClarity = 0;
}

}  // namespace
