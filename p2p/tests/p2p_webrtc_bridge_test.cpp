// The WebRTC bridge on its own: slots and their threads, speaker arbitration, control commands and
// their answers, the pump's audio and video steps, and the signed-request check.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/g711/g711.h"
#include "p2p/webrtc/webrtc_internal.h"
#include "p2plib/rtp/rtc_frame.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_events_mu;
std::vector<int> g_events;

int on_event(P2P_TRANS_EVENT_E ev, void*) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  g_events.push_back(static_cast<int>(ev));
  return 0;
}

int count_events(int ev) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  int n = 0;
  for (int e : g_events) n += e == ev;
  return n;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

WEBRTC_CTRL_S ctrl(const char* sid, const char* type, uint8_t value) {
  WEBRTC_CTRL_S c{};
  snprintf(c.sessionId, sizeof c.sessionId, "%s", sid);
  snprintf(c.type, sizeof c.type, "%s", type);
  c.value = value;
  return c;
}

int speaker_owner() {
  WEBRTC_MGR_S& m = webrtc_mgr();
  MutexGuard g(m.mutex);
  return m.speaker_on ? static_cast<int>(m.speaker_owner) : -1;
}

// The bridge with an event callback and no start check; every slot free again afterwards.
class WebrtcBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    const WEBRTC_INIT_S none{};
    vexo_ipc_webrtc_init(&none);
    IPC_AV_INFO_S av{};
    av.audio_codec[9] = IPC_AUDIO_CODEC_PCM;
    av.audio_sample[9] = 8000;
    vexo_ipc_webrtc_audio_init(nullptr, on_event, &av);
    vexo_ipc_webrtc_set_private_mode(0);
    std::lock_guard<std::mutex> lk(g_events_mu);
    g_events.clear();
  }
  void TearDown() override {
    for (WEBRTC_SESSION_S* s : claimed) webrtc_slot_release(s);
    vexo_ipc_webrtc_stop();
    EXPECT_TRUE(wait_for([] {
      int n = -1;
      vexo_ipc_webrtc_alive_cnt(&n);
      return n == 0;
    }));
    WEBRTC_MGR_S& m = webrtc_mgr();
    MutexGuard g(m.mutex);
    m.speaker_on = 0;
  }
  // A slot taken without its thread, for commands against a known state.
  WEBRTC_SESSION_S* claim(const char* sid) {
    WEBRTC_SESSION_S* s = webrtc_slot_claim(0, sid);
    if (s) claimed.push_back(s);
    return s;
  }
  std::vector<WEBRTC_SESSION_S*> claimed;
};

}  // namespace

TEST_F(WebrtcBridge, AFifthSessionIsRefusedAndOnlyTheFirstToAskGetsTheSpeaker) {
  for (int i = 0; i < WEBRTC_MAX_SESSIONS; i++)
    ASSERT_EQ(vexo_ipc_webrtc_create_session(100 + i, ("s" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(vexo_ipc_webrtc_create_session(200, "s4"), -1);
  int alive = 0;
  EXPECT_EQ(vexo_ipc_webrtc_alive_cnt(&alive), 0);
  EXPECT_EQ(alive, 4);
  EXPECT_EQ(vexo_ipc_webrtc_alive_cnt(nullptr), -2);
  // Every thread asked for the speaker as it started: one got it, the others run without it.
  WEBRTC_MGR_S& m = webrtc_mgr();
  ASSERT_TRUE(wait_for([&] {
    for (WEBRTC_SESSION_S& s : m.slots)
      if (s.running.load() != 1 || (s.speaker.load() && speaker_owner() != s.index)) return false;
    return true;
  }));
  EXPECT_EQ(count_events(TRANS_SPEAKER_START), 1);
  const int owner = speaker_owner();
  ASSERT_GE(owner, 0);
  for (WEBRTC_SESSION_S& s : m.slots) EXPECT_EQ(s.speaker.load() != 0, s.index == owner) << s.index;
  // Private mode refuses new sessions and stops the running ones, the speaker given back once.
  vexo_ipc_webrtc_set_private_mode(1);
  EXPECT_EQ(vexo_ipc_webrtc_create_session(201, "s5"), -1);
  EXPECT_TRUE(wait_for([] {
    int n = -1;
    vexo_ipc_webrtc_alive_cnt(&n);
    return n == 0;
  }));
  // A slot is free before its thread reports the stop: wait for the four reports, which also
  // keeps a thread from reporting into this test's record after the process has torn it down.
  EXPECT_TRUE(wait_for([] { return count_events(TRANS_LIVE_VIDEO_STOP) == 4; }));
  EXPECT_EQ(count_events(TRANS_SPEAKER_STOP), 1);
  EXPECT_EQ(count_events(TRANS_LIVE_VIDEO_STOP), 4);
  EXPECT_EQ(speaker_owner(), -1);
}

// A session the start check refuses gives back its slot and its RTC session at once.
TEST_F(WebrtcBridge, ARefusedStartFreesTheSlot) {
  static std::atomic<int> checks{0}, ends{0};
  checks = 0;
  ends = 0;
  const WEBRTC_INIT_S refusing{nullptr, [](void*, int, int) { return ++checks, 1; },
                               [](void*, int, int) { return ++ends, 0; }};
  vexo_ipc_webrtc_init(&refusing);
  for (int i = 0; i < WEBRTC_MAX_SESSIONS + 2; i++) {
    ASSERT_EQ(vexo_ipc_webrtc_create_session(300 + i, "refused"), 0) << i;
    EXPECT_TRUE(wait_for([] {
      int n = -1;
      vexo_ipc_webrtc_alive_cnt(&n);
      return n == 0;
    })) << i;
  }
  EXPECT_EQ(checks.load(), WEBRTC_MAX_SESSIONS + 2);
  EXPECT_EQ(ends.load(), 0);  // it never started
  EXPECT_EQ(count_events(TRANS_SPEAKER_START), 0);
}

// Private mode switched on while a session's thread is still starting (here inside the start
// check) ends that session as well: the thread's own start does not undo the stop.
TEST_F(WebrtcBridge, PrivateModeDuringASessionStartEndsIt) {
  static std::mutex mu;
  static std::condition_variable cv;
  static bool checking, go;
  checking = go = false;
  auto release = [] {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  };
  struct Release {
    void (*fn)();
    ~Release() { fn(); }
  } guard{release};
  const WEBRTC_INIT_S held{nullptr,
                           [](void*, int, int) {
                             std::unique_lock<std::mutex> lk(mu);
                             checking = true;
                             cv.notify_all();
                             cv.wait(lk, [] { return go; });
                             return 0;
                           },
                           nullptr};
  vexo_ipc_webrtc_init(&held);
  ASSERT_EQ(vexo_ipc_webrtc_create_session(400, "starting"), 0);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 3s, [] { return checking; }));
  }
  vexo_ipc_webrtc_set_private_mode(1);
  release();
  EXPECT_TRUE(wait_for([] {
    int n = -1;
    vexo_ipc_webrtc_alive_cnt(&n);
    return n == 0;
  }));
  EXPECT_TRUE(wait_for([] { return count_events(TRANS_LIVE_VIDEO_STOP) == 1; }));
  EXPECT_EQ(count_events(TRANS_SPEAKER_START), 0);
}

TEST_F(WebrtcBridge, TheSpeakerOwnerKeepsItUntilItGivesItBack) {
  ASSERT_NE(claim("a"), nullptr);
  ASSERT_NE(claim("b"), nullptr);
  struct Step {
    const char *sid, *type;
    uint8_t value;
    int res, owner;  // the answer and the owner afterwards (-1 none)
  } steps[] = {
      {"a", "speaker", 1, 0, 0},   {"b", "speaker", 1, -1, 0},  // taken: b is refused
      {"a", "speaker", 1, 0, 0},                                // the owner again: no restart
      {"b", "speaker", 0, -1, 0},                               // b cannot give back a's speaker
      {"zz", "speaker", 1, -1, 0},                              // no such session
      {"a", "speaker", 0, 0, -1},  {"b", "speaker", 1, 0, 1},
  };
  for (const Step& s : steps) {
    const WEBRTC_CTRL_S c = ctrl(s.sid, s.type, s.value);
    EXPECT_EQ(webRtc_set_callback(&c), s.res) << s.sid << " " << int(s.value);
    EXPECT_EQ(speaker_owner(), s.owner) << s.sid << " " << int(s.value);
  }
  EXPECT_EQ(count_events(TRANS_SPEAKER_START), 2);
  EXPECT_EQ(count_events(TRANS_SPEAKER_STOP), 1);
}

TEST_F(WebrtcBridge, OnlyAResolutionChangeRestartsTheVideo) {
  WEBRTC_SESSION_S* s = claim("r");
  ASSERT_NE(s, nullptr);
  s->video_started = 1;
  WEBRTC_CTRL_S c = ctrl("r", "resolution", 1);
  EXPECT_EQ(webRtc_set_callback(&c), 0);
  EXPECT_EQ(s->video_started.load(), 1);
  c.value = 0;
  EXPECT_EQ(webRtc_set_callback(&c), 0);
  EXPECT_EQ(s->video_started.load(), 0);  // the next frame starts from a picture set
  EXPECT_EQ(s->video_channel.load(), 0);  // the main stream
  for (const char* t : {"mic", "video", "anything"}) {
    c = ctrl("r", t, 1);
    EXPECT_EQ(webRtc_set_callback(&c), 0) << t;
  }
  EXPECT_EQ(s->mic.load(), 1);
  EXPECT_EQ(s->video.load(), 1);
}

TEST(WebrtcBridgeCodec, TheAnswerGoesBackToTheSenderWithALowerCaseSessionId) {
  cJSON* req = cJSON_Parse(
      R"({"from":"phone7","to":"dev1","type":"speaker","sessionId":"S1","sub_dev_id":"sub",)"
      R"("moto_id":"moto9","tid":"t\"1"})");
  cJSON* ans = cJSON_Parse(webrtc_control_answer(req, -1).c_str());
  const cJSON* h = cJSON_GetObjectItemCaseSensitive(ans, "header");
  auto text = [h](const char* n) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(h, n);
    return std::string(cJSON_IsString(v) ? v->valuestring : "<none>");
  };
  EXPECT_EQ(text("from"), "dev1");
  EXPECT_EQ(text("to"), "phone7");
  EXPECT_EQ(text("sessionid"), "S1");
  EXPECT_EQ(text("sessionId"), "<none>");
  EXPECT_EQ(text("tid"), "t\"1");
  EXPECT_EQ(text("moto_id"), "moto9");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(ans, "msg"), "resCode")->valueint, -1);
  cJSON_Delete(ans);
  cJSON_Delete(req);
}

TEST(WebrtcBridgeCodec, AudioBecomesMuLawWithin1600Codes) {
  // 16 kHz PCM: every other sample is encoded, giving the 8 kHz mu-law of the even samples.
  std::vector<int16_t> pcm16(320), even(160);
  for (size_t i = 0; i < pcm16.size(); i++) pcm16[i] = static_cast<int16_t>(i % 2 ? -9000 : i * 50);
  for (size_t i = 0; i < even.size(); i++) even[i] = pcm16[2 * i];
  uint8_t out[WEBRTC_AUDIO_BUF], want[WEBRTC_AUDIO_BUF];
  unsigned int want_len = 0;
  vexo_g711_encode(G711_TYPE_ULAW, reinterpret_cast<uint8_t*>(even.data()), 320, want, &want_len);
  ASSERT_EQ(webrtc_encode_audio(IPC_AUDIO_CODEC_PCM, 16000,
                                reinterpret_cast<uint8_t*>(pcm16.data()), 640, out),
            160);
  EXPECT_EQ(memcmp(out, want, 160), 0);
  // Longer frames than the buffer holds are cut, never written past it.
  std::vector<uint8_t> big(8000, 0x11);
  struct Case {
    uint32_t codec, rate, len;
    int want;
  } cases[] = {
      {IPC_AUDIO_CODEC_PCM, 8000, 320, 160},    {IPC_AUDIO_CODEC_PCM, 8000, 8000, 1600},
      {IPC_AUDIO_CODEC_PCM, 16000, 8000, 1600}, {IPC_AUDIO_CODEC_G711U, 8000, 2000, 1600},
      {IPC_AUDIO_CODEC_G711U, 8000, 160, 160},  {IPC_AUDIO_CODEC_PCM, 44100, 320, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(webrtc_encode_audio(c.codec, c.rate, big.data(), c.len, out), c.want)
        << c.codec << "/" << c.rate << "/" << c.len;
}

TEST(WebrtcBridgeCodec, VideoStartsAtTheFirstSps) {
  WEBRTC_SESSION_S slot;
  auto frame = [](int nal, size_t len = 64) {
    std::vector<uint8_t> f(len, 0xAB);
    if (len > 4) f[4] = static_cast<uint8_t>(0x60 | nal);
    f[0] = f[1] = f[2] = 0;
    if (len > 3) f[3] = 1;
    return f;
  };
  struct Step {
    int nal;
    size_t len;
    int type;  // -1 skipped
  } steps[] = {
      {1, 64, -1},
      {5, 64, -1},
      {8, 64, -1},  // nothing before the first SPS, not even an IDR
      {7, 4, -1},   // too short to have a NAL header
      {7, 64, RTC_FRAME_VIDEO_KEY},
      {8, 64, RTC_FRAME_VIDEO_KEY},
      {5, 64, RTC_FRAME_VIDEO_KEY},
      {1, 64, RTC_FRAME_VIDEO},
      {1, 3, -1},
  };
  for (const Step& s : steps) {
    const std::vector<uint8_t> f = frame(s.nal, s.len);
    EXPECT_EQ(webrtc_video_frame_type(&slot, f.data(), static_cast<uint32_t>(f.size())), s.type)
        << "nal " << s.nal << " len " << s.len;
  }
  EXPECT_EQ(slot.sps_sent.load(), 1u);
}

TEST(WebrtcBridgeCodec, TheSignatureMustMatchWhole) {
  // Base64(HMAC-SHA256(key "p2ppw:localkey", "dev123")), computed apart from this code.
  const std::string good = "qnuMpZZJW7/0vrS8F9gjLuW7t/OjYSnyV1E/sxSH6nI=";
  const char* key = "p2ppw:localkey";
  EXPECT_EQ(vexo_p2p_rtc_auth_check(key, "dev123", good.c_str(), 44), 0);
  EXPECT_EQ(vexo_p2p_rtc_auth_check(key, "dev123", good.c_str(), 43), -1);  // a prefix
  std::string bad = good;
  bad[10] ^= 1;
  EXPECT_EQ(vexo_p2p_rtc_auth_check(key, "dev123", bad.c_str(), 44), -1);
  EXPECT_EQ(vexo_p2p_rtc_auth_check(key, "dev124", good.c_str(), 44), -1);
  EXPECT_EQ(vexo_p2p_rtc_auth_check(key, "dev123", nullptr, 44), -1);
}
