// The transfer module over in-memory channels: admission, the command protocol, talk-back,
// sending, the watchdog and shut-down, as a phone sees them on the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "base/tests/base_test_util.h"
#include "base/timer/sys_timer.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/records/gw_view.h"
#include "fake_rtc.h"
#include "p2p/streamer/streamer.h"
#include "p2p/transfer/transfer_auth.h"
#include "p2p/transfer/transfer_internal.h"
#include "platform/tests/no_threads.h"
#include "platform/tests/scratch_dir.h"
#include "transfer_test_util.h"

namespace {

using transfertest::FakeRtc;

struct Event {
  int code;
  std::vector<uint32_t> args;
};

std::mutex g_ev_m;
std::vector<Event> g_transfer_session_events;
std::atomic<int> g_day_count{-1};  // the next day queries' answer: a list of this many, or none
std::atomic<int> g_speaker_answer{0};
// A download task as fast as it can be: its first frame goes out from inside the start event.
std::atomic<bool> g_dl_send_at_start{false};
std::atomic<int> g_dl_first_rc{1};
std::vector<TRANSFER_AUDIO_FRAME_S> g_audio;
std::vector<std::vector<uint8_t>> g_audio_data;

int transfer_session_on_event(P2P_TRANS_EVENT_E ev, void* arg) {
  std::vector<uint32_t> a;
  auto* w = static_cast<uint32_t*>(arg);
  switch (ev) {
    case TRANS_ABILITY_QUERY:
      w[1] = 7;
      break;
    case TRANS_PLAYBACK_DAY_QUERY:
      if (g_day_count >= 0) {
        const int n = g_day_count;
        auto* l = static_cast<P2P_PB_DAY_LIST_S*>(malloc(4 + 12 * static_cast<size_t>(n)));
        l->count = static_cast<uint32_t>(n);
        for (int i = 0; i < n; ++i)
          reinterpret_cast<P2P_PB_DAY_ENTRY_S*>(l->entries)[i] = {0, 100u + 200u * i,
                                                                  200u + 200u * i};
        static_cast<TRANS_EVENT_PB_DAY_QUERY_S*>(arg)->list = l;
      }
      break;
    case TRANS_DOWNLOAD_START:
      if (g_dl_send_at_start) {
        static const uint8_t kFrame[4] = {0, 0, 1, 0x65};
        MEDIA_FRAME_HEAD_S fh{1, sizeof kFrame, 1000, 1000};
        g_dl_first_rc = vexo_ipc_4_app_download_data(static_cast<int>(w[0]), &fh, kFrame);
      }
      break;
    default:
      break;
  }
  if (ev == TRANS_ABILITY_QUERY) {
    a = {w[0], w[2], w[3]};  // the application may read the whole request payload
  } else if (ev != TRANS_SPEAKER_START && ev != TRANS_SPEAKER_STOP && ev != TRANS_CLARITY_SET) {
    a = {w[0]};
  }
  std::lock_guard<std::mutex> g(g_ev_m);
  g_transfer_session_events.push_back({ev, a});
  return ev == TRANS_SPEAKER_START ? g_speaker_answer.load() : 0;
}

void on_audio(TRANSFER_AUDIO_FRAME_S* f, int) {
  std::lock_guard<std::mutex> g(g_ev_m);
  g_audio.push_back(*f);
  g_audio_data.emplace_back(f->p_audio_buf, f->p_audio_buf + f->buf_len);
}

std::vector<int> event_codes() {
  std::lock_guard<std::mutex> g(g_ev_m);
  std::vector<int> v;
  for (auto& e : g_transfer_session_events) v.push_back(e.code);
  return v;
}

int count_of(int code) {
  auto v = event_codes();
  return static_cast<int>(std::count(v.begin(), v.end(), code));
}

std::vector<uint8_t> le_words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return v;
}

std::vector<uint8_t> request(uint16_t cmd, uint16_t op, std::vector<uint8_t> payload,
                             uint32_t reqId = 1, uint32_t magic = P2P_MAGIC) {
  P2P_CMD_HEAD_S h{magic, reqId, 0, cmd, op, static_cast<uint32_t>(payload.size())};
  std::vector<uint8_t> v(20);
  p2p_cmd_head_encode(&h, v.data());
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

struct Answer {
  P2P_CMD_HEAD_S head{};
  std::vector<uint32_t> w;
  bool ok = false;
};

constexpr const char* kTransferSessionLocalKey = "0123456789abcdef";
constexpr const char* kTransferSessionPwd = "ad123456";

std::vector<uint8_t> login_bytes(const char* user, const char* pwd = kTransferSessionPwd) {
  P2P_LOGIN_S l{};
  strcpy(l.user, "admin");
  memcpy(l.passwd, pwd, 8);
  strcpy(l.localKey, kTransferSessionLocalKey);
  P2P_USER_INFO_S u{};
  u.magic = P2P_MAGIC;
  strncpy(u.user, user, sizeof u.user - 1);
  p2p_login_digest(&l, u.passwd);
  std::vector<uint8_t> v(P2P_USER_INFO_LEN);
  p2p_user_info_encode(&u, v.data());
  return v;
}

std::atomic<int> g_pwd_reports{0};
int transfer_session_fake_pwd(const char*, cJSON** r) {
  ++g_pwd_reports;
  *r = nullptr;
  return 0;
}
int transfer_session_fake_cfg(int, cJSON** r) {
  *r = nullptr;
  return -1;
}
const gw::p2p::CredentialCloud kCloud = {transfer_session_fake_cfg, transfer_session_fake_pwd};

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    transfertest::log_capture_start();
    transfertest::fresh_store();
    for (auto kv : {std::pair<const char*, const char*>{"p2p_auth_info", R"({"type":4})"},
                    {"p2p_type", "4"},
                    {"p2p_pwd", kTransferSessionPwd}})
      wd_common_write(kv.first, reinterpret_cast<const uint8_t*>(kv.second),
                      static_cast<uint32_t>(strlen(kv.second) + 1));
    GW_CNTL_S* g = get_gw_cntl();
    gw_cntl_rec_lock();
    snprintf(g->gw_actv.lckey, sizeof g->gw_actv.lckey, "%s", kTransferSessionLocalKey);
    g->gw_wsm.stat = 2;
    gw_cntl_rec_unlock();
    gw::p2p::set_credential_cloud(&kCloud);
    g_pwd_reports = 0;
    g_speaker_answer = 0;
    g_day_count = -1;
    g_dl_send_at_start = false;
    g_dl_first_rc = 1;
    std::lock_guard<std::mutex> lk(g_ev_m);
    g_transfer_session_events.clear();
    g_audio.clear();
    g_audio_data.clear();
  }
  void TearDown() override {
    vexo_ipc_tranfser_quit();
    gw::p2p::set_credential_cloud(nullptr);
  }

  void start(uint32_t max_clients = 4, bool two_streams = false, uint32_t def_live = 1) {
    P2P_TRANSFER_INIT_S p{};
    p.on_recv_audio_cb = on_audio;
    p.on_event_cb = transfer_session_on_event;
    p.speaker_codec = 105;
    p.speaker_sample = 8000;
    p.speaker_databits = 16;
    p.max_client_num = max_clients;
    p.av_info.channel_enable[0] = p.av_info.channel_enable[9] = 1;
    p.av_info.channel_enable[1] = two_streams;
    p.av_info.video_codec[0] = p.av_info.video_codec[1] = 2;
    p.av_info.video_width[0] = 1280, p.av_info.video_height[0] = 720, p.av_info.video_fps[0] = 25;
    p.av_info.video_width[1] = 640, p.av_info.video_height[1] = 360, p.av_info.video_fps[1] = 15;
    p.av_info.audio_codec[9] = 105, p.av_info.audio_sample[9] = 8000;
    p.av_info.audio_databits[9] = 16;
    p.defLiveMode = def_live;
    ASSERT_EQ(0, vexo_ipc_tranfser_init(&p));
  }

  // A phone that logs in; returns its handle once admitted (or closed).
  int phone(const char* user = "admin") {
    const int before = gw::p2p::mod().online;
    const int h = rtc.open(login_bytes(user));
    for (int i = 0; i < 300 && gw::p2p::mod().online == before && rtc.close_reason(h) < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return h;
  }

  Answer answer(int h, int ms = 2000) {
    Answer a;
    auto head = rtc.phone_read(h, 0, 20, ms);
    if (head.size() < 20) return a;
    p2p_cmd_head_decode(head.data(), 20, &a.head);
    auto body = rtc.phone_read(h, 0, a.head.len, ms);
    if (body.size() < a.head.len) return a;
    for (size_t i = 0; i + 4 <= body.size(); i += 4)
      a.w.push_back(body[i] | body[i + 1] << 8 | body[i + 2] << 16 |
                    static_cast<uint32_t>(body[i + 3]) << 24);
    a.ok = a.head.resp == 1;
    return a;
  }

  Answer ask(int h, uint16_t cmd, std::initializer_list<uint32_t> w, uint16_t op = 0,
             uint32_t reqId = 1) {
    rtc.phone_send(h, 0, request(cmd, op, le_words(w), reqId));
    return answer(h);
  }

  // Answers come before their operation is carried out: a later request's answer shows the
  // earlier one done.
  void sync(int h) { ask(h, 10, {}); }

  FakeRtc rtc;
};

using W = std::vector<uint32_t>;

TEST_F(Transfer, LoginAdmitsOnlyTheRightDigestAndReReportsThePasswordOnce) {
  start();
  EXPECT_EQ(0, vexo_ipc_get_online_client_count());
  const int bad = phone("root");
  ASSERT_TRUE(rtc.wait_closed(bad));
  EXPECT_EQ(gw::p2p::kCloseAuth, rtc.close_reason(bad));
  // The listener closes the session first and re-reports the password after.
  for (int i = 0; i < 500 && g_pwd_reports.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, g_pwd_reports.load());
  const int bad2 = phone("Admin");
  ASSERT_TRUE(rtc.wait_closed(bad2));
  EXPECT_EQ(1, g_pwd_reports.load());  // once the re-report went through, no more
  const int partial = rtc.open({0x78, 0x56, 0x34, 0x12, 0, 0});
  ASSERT_TRUE(rtc.wait_closed(partial, 15000));  // 100 reads of 100 ms
  EXPECT_EQ(gw::p2p::kCloseAuth, rtc.close_reason(partial));
  const int good = phone();
  EXPECT_EQ(-1, rtc.close_reason(good));
  EXPECT_EQ(1, vexo_ipc_get_online_client_count());
  EXPECT_EQ(W({0x00010001}), ask(good, 10, {}).w);
}

TEST_F(Transfer, SecretModeAndAFullTableRefuseSessions) {
  start(1);
  const int a = phone();
  ASSERT_EQ(-1, rtc.close_reason(a));
  const int b = phone();
  ASSERT_TRUE(rtc.wait_closed(b));
  EXPECT_EQ(gw::p2p::kCloseFull, rtc.close_reason(b));
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // the listener's pause
  EXPECT_EQ(0, vexo_ipc_tranfser_secret_mode(1));
  ASSERT_TRUE(rtc.wait_closed(a));
  EXPECT_EQ(gw::p2p::kCloseSecretChanged, rtc.close_reason(a));
  const int c = rtc.open();  // refused before anything is read from it
  ASSERT_TRUE(rtc.wait_closed(c));
  EXPECT_EQ(gw::p2p::kCloseSecret, rtc.close_reason(c));
  EXPECT_EQ(0, vexo_ipc_tranfser_secret_mode(0));
}

// The cloud-gateway streamer counts as one viewer while it streams; secret mode pauses it (its
// session ends, orders are ignored) until the mode is cleared.
TEST_F(Transfer, SecretModePausesTheStreamerAndTheCountFollowsIt) {
  GW_VIEW_S v{};
  snprintf(v.dev_id, sizeof v.dev_id, "%s", "gw6f1c0ffee0123456789ab");
  snprintf(v.local_key, sizeof v.local_key, "%s", kTransferSessionLocalKey);
  gw_view_set(&v);
  const std::string dump = gwtest::scratch_dir("gw_transfer_dump") + "/dump";
  gw::p2p::streamer_set_local_dump(dump.c_str());
  gw::p2p::streamer_set_poll_ms(200);
  start();
  auto order = [] {
    cJSON* m = cJSON_Parse(
        R"({"header":{"type":"start","sessionId":"0123456789abcdef0123456789abcdef"},)"
        R"("msg":{"host":"local","port":1,"username":"u","password":"p","streamType":2}})");
    const int rc = ProcessMqttMessage(m);
    cJSON_Delete(m);
    return rc;
  };
  auto count_becomes = [](int n) {
    for (int i = 0; i < 500 && vexo_ipc_get_online_client_count() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return vexo_ipc_get_online_client_count() == n;
  };
  EXPECT_EQ(0, vexo_ipc_get_online_client_count());
  ASSERT_EQ(0, order());
  EXPECT_TRUE(count_becomes(1));
  const int a = phone();
  ASSERT_EQ(-1, rtc.close_reason(a));
  EXPECT_EQ(2, vexo_ipc_get_online_client_count());

  EXPECT_EQ(0, vexo_ipc_tranfser_secret_mode(1));
  ASSERT_TRUE(rtc.wait_closed(a));
  EXPECT_TRUE(count_becomes(0));
  EXPECT_EQ(0, order());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, vexo_ipc_get_online_client_count());
  EXPECT_TRUE(transfertest::log_contains("streamer is paused!"));

  EXPECT_EQ(0, vexo_ipc_tranfser_secret_mode(0));
  ASSERT_EQ(0, order());
  EXPECT_TRUE(count_becomes(1));
  gw::p2p::streamer_reset_for_restart();
  gw::p2p::streamer_set_local_dump(nullptr);
  gw::p2p::streamer_set_poll_ms(10000);
  transfertest::shell_output("rm -f " + dump);
}

TEST_F(Transfer, NoClientsAllowedRefusesEverySession) {
  start(0);
  const int a = phone();
  ASSERT_TRUE(rtc.wait_closed(a));
  EXPECT_EQ(gw::p2p::kCloseFull, rtc.close_reason(a));
}

TEST_F(Transfer, CommandsAnswerAsTheProtocolSays) {
  start();
  const int h = phone();
  struct Case {
    uint16_t cmd, op;
    std::vector<uint32_t> req, want;
  } cases[] = {
      {1, 0, {9, 0}, {9, 7}},
      {2, 0, {9}, {9, 1, 133, 0, 1, 0}},
      {4, 0, {9}, {9, 2}},
      {5, 0, {9}, {9, 6, 4}},
      {10, 0, {}, {0x00010001}},
      {12, 0, {9}, {0, 0}},
      {3, 0, {9, 2026, 12, 0}, {0, 2026, 12, 0}},
      {3, 1, {9, 2026, 12, 13}, {0, 2}},
      {11, 1, {9, 1}, {9, 1, 3}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> p;
    for (uint32_t w : c.req) {
      auto b = le_words({w});
      p.insert(p.end(), b.begin(), b.end());
    }
    rtc.phone_send(h, 0, request(c.cmd, c.op, p, 77));
    Answer a = answer(h);
    ASSERT_TRUE(a.ok) << c.cmd;
    EXPECT_EQ(77u, a.head.reqId);
    EXPECT_EQ(c.cmd, a.head.cmd);
    EXPECT_EQ(c.want, a.w) << "command " << c.cmd;
  }
  // A wrong magic is carried out; command 0's payload is read whole and ignored; a payload too
  // long for the request buffer is dropped with {0, 0} and the session goes on.
  rtc.phone_send(h, 0, request(4, 0, le_words({5}), 1, 0xDEADBEEF));
  EXPECT_EQ(W({5, 2}), answer(h).w);
  rtc.phone_send(h, 0, request(0, 0, std::vector<uint8_t>(40, 0x11)));
  EXPECT_EQ(W({0x00010001}), ask(h, 10, {}).w);
  rtc.phone_send(h, 0, request(4, 0, std::vector<uint8_t>(1000, 0x22)));
  EXPECT_EQ(W({0, 0}), answer(h).w);
  EXPECT_EQ(W({0x00010001}), ask(h, 10, {}).w);
  EXPECT_EQ(-1, rtc.close_reason(h));
}

TEST_F(Transfer, CapabilityQueryHandsTheWholePayloadToTheApplication) {
  start();
  const int h = phone();
  EXPECT_EQ(W({9, 7}), ask(h, 1, {9, 5, 0xAA, 0xBB}).w);  // w1 cleared, then the answer
  std::lock_guard<std::mutex> g(g_ev_m);
  const auto it = std::find_if(g_transfer_session_events.begin(), g_transfer_session_events.end(),
                               [](const Event& e) { return e.code == TRANS_ABILITY_QUERY; });
  ASSERT_NE(it, g_transfer_session_events.end());
  EXPECT_EQ(W({9, 0xAA, 0xBB}), it->args);
}

TEST_F(Transfer, DayQueryWithAndWithoutAList) {
  start();
  const int h = phone();
  g_day_count = 0;
  Answer a = ask(h, 3, {9, 2026, 12, 13}, 1);
  EXPECT_EQ(W({0, 2026, 12, 13, 0, 0}), a.w);  // 24 bytes, count 0
  g_day_count = 2;
  a = ask(h, 3, {9, 2026, 12, 13}, 1);
  EXPECT_EQ(W({0, 2026, 12, 13, 2, 0, 100, 200, 0, 300, 400, 0}), a.w);
}

TEST_F(Transfer, LiveAndPlaybackControlFollowTheSessionState) {
  start(4, true, 1);
  const int h = phone();
  EXPECT_EQ(4u, gw::p2p::mod().sessions[0].liveMode.load());
  EXPECT_EQ(W({2, 1}), ask(h, 6, {2, 0}).w);  // w0 = 2: the sub stream
  sync(h);
  EXPECT_EQ(2u, gw::p2p::mod().sessions[0].liveMode.load());
  EXPECT_EQ(W({0, 1}), ask(h, 6, {0, 0}).w);  // already running: the ack is all
  sync(h);
  EXPECT_EQ(1, count_of(TRANS_LIVE_VIDEO_START));
  EXPECT_EQ(W({0, 1}), ask(h, 7, {0, 0, 100, 200, 150}).w);
  sync(h);
  auto codes = event_codes();
  auto stop = std::find(codes.begin(), codes.end(), TRANS_LIVE_VIDEO_STOP);
  auto pb = std::find(codes.begin(), codes.end(), TRANS_PLAYBACK_START);
  ASSERT_NE(codes.end(), stop);
  ASSERT_NE(codes.end(), pb);
  EXPECT_LT(stop - codes.begin(), pb - codes.begin());
  // Playback stop leaves the application paused; resume starts it again.
  ask(h, 7, {0, 3});
  ask(h, 7, {0, 2});
  sync(h);
  EXPECT_EQ(1, count_of(TRANS_PLAYBACK_RESUME));
  EXPECT_EQ(gw::p2p::kStatusStreaming, gw::p2p::mod().sessions[0].status.load());
  uint8_t nal[8] = {0, 0, 0, 1, 0x41, 1, 2, 3};
  TRANSFER_VIDEO_FRAME_S v{2, 0, nal, sizeof nal, 0, 5};
  EXPECT_EQ(0, vexo_ipc_playback_send_video_frame(0, &v));  // the resumed playback is sent
  // The session ends at the client's close: each stop event once, the slot cleared.
  ask(h, 6, {0, 4});
  sync(h);
  rtc.phone_close(h);
  for (int i = 0; i < 300 && vexo_ipc_get_online_client_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, vexo_ipc_get_online_client_count());
  EXPECT_EQ(1, count_of(TRANS_LIVE_AUDIO_STOP));
  EXPECT_EQ(1, count_of(TRANS_PLAYBACK_STOP));
  EXPECT_EQ(gw::p2p::kCloseCmdEnd, rtc.close_reason(h));
  EXPECT_EQ(4u, gw::p2p::mod().sessions[0].liveMode.load());  // two streams, defLiveMode 1: main
}

TEST_F(Transfer, TalkBackBelongsToOneSession) {
  start();
  const int a = phone(), b = phone();
  ask(a, 8, {1, 0}, 0, 40);
  EXPECT_EQ(W({1, 3}), answer(a).w);
  EXPECT_EQ(1, count_of(TRANS_SPEAKER_START));
  ask(b, 8, {1, 0});
  EXPECT_EQ(W({1, 2}), answer(b).w);
  ask(a, 8, {1, 0}, 0, 40);
  EXPECT_EQ(W({1, 3}), answer(a).w);
  EXPECT_EQ(1, count_of(TRANS_SPEAKER_START));

  // Frames of the owner's request reach the application, converted.
  auto frame = [&](uint32_t reqId, uint32_t ts, uint32_t len, uint32_t magic = P2P_MAGIC) {
    P2P_SPEAKER_HEAD_S sh{magic, reqId, 133, 0, 1, 0, ts, len};
    std::vector<uint8_t> v(32);
    p2p_speaker_head_encode(&sh, v.data());
    v.resize(32 + std::min<uint32_t>(len, 20000), 0x7F);
    rtc.phone_send(a, 2, v);
  };
  frame(40, 1000, 160);
  frame(39, 1020, 160);         // an older request: dropped, talk-back goes on
  frame(40, 900, 160);          // the client's clock stepped back: still played
  frame(40, 1000 + 6000, 160);  // 6 s ahead of the device: dropped
  frame(40, 1040, 16384);       // the largest frame
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> g(g_ev_m);
      if (g_audio.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> g(g_ev_m);
    ASSERT_EQ(3u, g_audio.size());
    EXPECT_EQ(105u, g_audio[0].audio_codec);
    EXPECT_EQ(8000u, g_audio[0].audio_sample);
    EXPECT_EQ(16u, g_audio[0].audio_databits);
    EXPECT_EQ(0u, g_audio[0].audio_channel);
    EXPECT_EQ(16384u, g_audio[2].buf_len);
  }
  frame(40, 1060, 16385);  // one byte more ends talk-back
  for (int i = 0; i < 300 && count_of(TRANS_SPEAKER_STOP) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, count_of(TRANS_SPEAKER_STOP));
  ask(b, 8, {1, 0});
  EXPECT_EQ(W({1, 3}), answer(b).w);  // free again
}

TEST_F(Transfer, PlaybackAndDownloadSending) {
  start();
  const int h = phone();
  uint8_t nal[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  TRANSFER_VIDEO_FRAME_S v{2, 1, nal, sizeof nal, 0, 5};
  EXPECT_EQ(-6, vexo_ipc_playback_send_video_frame(0, &v));  // playback video off
  EXPECT_EQ(-2, vexo_ipc_playback_send_video_frame(4, &v));
  EXPECT_EQ(-1, vexo_ipc_playback_send_video_frame(1, &v));  // slot free
  ask(h, 7, {0, 0, 100, 200, 100}, 0, 55);
  sync(h);
  uint8_t pcm[1331] = {};
  TRANSFER_AUDIO_FRAME_S au{105, 8000, 16, 0, pcm, 320, 0, 1};
  EXPECT_EQ(0, vexo_ipc_playback_send_audio_frame(0, &au));  // audio off: dropped
  EXPECT_EQ(0u, rtc.pending(h, 2));

  // NAL units of 1250 / 1251 / 2501 / 2502 bytes: 1, 2, 2, 3 packets.
  struct {
    int n, packets;
  } nals[] = {{1250, 1}, {1251, 2}, {2501, 2}, {2502, 3}};
  for (auto c : nals) {
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x41};
    f.resize(4 + static_cast<size_t>(c.n), 0x33);
    TRANSFER_VIDEO_FRAME_S p{2, 0, f.data(), static_cast<uint32_t>(f.size()), 0, 9};
    ASSERT_EQ(0, vexo_ipc_playback_send_video_frame(0, &p));
    int got = 0;
    uint8_t last_marker = 0;
    while (rtc.pending(h, 1) > 0) {
      auto head = rtc.phone_read(h, 1, 28);
      P2P_MEDIA_EXT_HEAD_S eh;
      ASSERT_EQ(28, p2p_media_ext_head_decode(head.data(), head.size(), &eh));
      EXPECT_EQ(55u, eh.reqId);
      auto rtp = rtc.phone_read(h, 1, eh.rtpLen);
      last_marker = rtp[1] >> 7;
      ++got;
    }
    EXPECT_EQ(c.packets, got) << c.n;
    EXPECT_EQ(1, last_marker);
  }
  ASSERT_EQ(0, vexo_ipc_playback_send_video_frame(0, &v));  // an I frame: the long header
  auto head = rtc.phone_read(h, 1, 36);
  P2P_MEDIA_EXT_HEAD_S eh;
  ASSERT_EQ(36, p2p_media_ext_head_decode(head.data(), head.size(), &eh));
  EXPECT_EQ(W({1, 1280, 720, 25}), W({eh.kind, eh.a, eh.b, eh.c}));
  rtc.phone_read(h, 1, eh.rtpLen);

  ask(h, 7, {0, 4}, 0, 66);  // playback audio on
  sync(h);
  au.buf_len = 1330;
  EXPECT_EQ(0, vexo_ipc_playback_send_audio_frame(0, &au));
  head = rtc.phone_read(h, 2, 36);
  ASSERT_EQ(36, p2p_media_ext_head_decode(head.data(), head.size(), &eh));
  EXPECT_EQ(66u, eh.reqId);
  EXPECT_EQ(1342u, eh.rtpLen);
  rtc.phone_read(h, 2, eh.rtpLen);
  au.buf_len = 1331;  // would not fit the audio buffer: dropped, logged
  EXPECT_EQ(-2, vexo_ipc_playback_send_audio_frame(0, &au));
  EXPECT_EQ(0u, rtc.pending(h, 2));
  EXPECT_TRUE(transfertest::log_contains("data too big 1331"));

  // Fragment end and finish notices from the stored playback request.
  const PLAYBACK_FRAGMENT_S frag = {100, 160};
  EXPECT_EQ(0, vexo_ipc_playback_send_fragment_end(0, &frag));
  Answer n = answer(h);
  EXPECT_EQ(55u, n.head.reqId);
  EXPECT_EQ(6, n.head.op);
  EXPECT_EQ(W({0, 6, 100, 160, 0}), n.w);
  EXPECT_EQ(0, vexo_ipc_playback_send_finish(0));
  EXPECT_EQ(W({0, 3}), answer(h).w);
  EXPECT_EQ(-2, vexo_ipc_playback_send_fragment_end(0, &frag));  // no playback running now

  // Downloads: the start finds its buffer ready for a frame sent at once; 1218 payload bytes
  // fit one 1250-byte piece, 1219 need two.
  g_dl_send_at_start = true;
  Answer start_dl = ask(h, 11, {0, 0, 100, 200}, 0, 88);
  g_dl_send_at_start = false;
  ASSERT_EQ(11u, start_dl.w.size());
  EXPECT_EQ(3u, start_dl.w[10]);
  EXPECT_EQ(0, g_dl_first_rc.load());
  ASSERT_EQ(36u, rtc.pending(h, 3));
  EXPECT_EQ(88, rtc.phone_read(h, 3, 36)[24]);
  std::vector<uint8_t> payload(1219, 0x44);
  MEDIA_FRAME_HEAD_S fh{1, 1218, 1000, 2};
  EXPECT_EQ(0, vexo_ipc_4_app_download_data(0, &fh, payload.data()));
  EXPECT_EQ(1250u, rtc.pending(h, 3));
  auto piece = rtc.phone_read(h, 3, 1250);
  EXPECT_EQ(88, piece[24]);
  fh.size = 1219;
  EXPECT_EQ(0, vexo_ipc_4_app_download_data(0, &fh, payload.data()));
  EXPECT_EQ(1251u, rtc.pending(h, 3));
  rtc.phone_read(h, 3, 1251);
  std::vector<uint8_t> big(307201);
  fh.size = 307201;  // above the largest frame: refused, nothing written past the buffer
  EXPECT_EQ(-2, vexo_ipc_4_app_download_data(0, &fh, big.data()));
  EXPECT_EQ(0, vexo_ipc_4_app_download_status(0, 99));
  EXPECT_EQ(0u, rtc.pending(h, 0));
  EXPECT_EQ(0, vexo_ipc_4_app_download_status(0, 100));
  n = answer(h);
  EXPECT_EQ(1, n.head.op);
  EXPECT_EQ(88u, n.head.reqId);
  EXPECT_EQ(W({0, 1, 3}), n.w);
}

// The largest frame the ring buffer's main channel takes is the largest a download sends: the
// session's download buffer holds it with the 32-byte header in front, so it goes out whole.
TEST_F(Transfer, DownloadSendsTheLargestMainStreamFrameWhole) {
  vexo_ipc_ring_buffer_init(0, 1024, 25, 4, nullptr);  // as the pump's tests make it
  const int max = vexo_ipc_ring_buffer_get_max_frame_size();
  ASSERT_GT(max, 0);
  start();
  const int h = phone();
  Answer start_dl = ask(h, 11, {0, 0, 100, 200}, 0, 77);
  ASSERT_EQ(11u, start_dl.w.size());
  EXPECT_EQ(3u, start_dl.w[10]);
  EXPECT_EQ(1, count_of(TRANS_DOWNLOAD_START));
  std::vector<uint8_t> frame(static_cast<size_t>(max) + 1, 0x65);
  frame[static_cast<size_t>(max) - 1] = 0x7E;
  MEDIA_FRAME_HEAD_S fh{1, static_cast<uint32_t>(max), 1000, 2};
  ASSERT_EQ(0, vexo_ipc_4_app_download_data(0, &fh, frame.data()));
  const size_t total = static_cast<size_t>(max) + 32;
  ASSERT_EQ(total, rtc.pending(h, 3));
  const auto got = rtc.phone_read(h, 3, total);
  const auto le32 = [&](size_t at) {
    return got[at] | got[at + 1] << 8 | got[at + 2] << 16 |
           static_cast<uint32_t>(got[at + 3]) << 24;
  };
  EXPECT_EQ(static_cast<uint32_t>(max), le32(4));  // the payload size
  EXPECT_EQ(77u, le32(24));                        // the download's request
  EXPECT_EQ(0x7E, got.back());
  fh.size = static_cast<uint32_t>(max) + 1;  // larger than the ring buffer takes: refused
  EXPECT_EQ(-2, vexo_ipc_4_app_download_data(0, &fh, frame.data()));
  EXPECT_EQ(0u, rtc.pending(h, 3));
}

TEST_F(Transfer, ChannelZeroAnswersNeverInterleave) {
  start();
  const int h = phone();
  ask(h, 7, {0, 0, 1, 2, 1}, 0, 5);
  sync(h);
  rtc.piece_pause_us = 200;
  constexpr int kDays = 200;  // a 2424-byte answer, written in pieces
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      const PLAYBACK_FRAGMENT_S frag = {1, 2};
      while (!stop) vexo_ipc_playback_send_fragment_end(0, &frag);
    });
  g_day_count = kDays;
  for (int i = 0; i < 5; ++i) {
    rtc.phone_send(h, 0, request(3, 1, le_words({0, 2026, 1, 1}), 9));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : writers) t.join();
  int days = 0, notices = 0;
  while (rtc.pending(h, 0) > 0) {
    Answer a = answer(h, 100);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(P2P_MAGIC, a.head.magic);
    if (a.head.cmd == 3) {
      ASSERT_EQ(6u + 3 * kDays, a.w.size());
      ++days;
    } else {
      ASSERT_EQ(W({0, 6, 1, 2, 0}), a.w);
      ++notices;
    }
  }
  EXPECT_EQ(5, days);
  EXPECT_GT(notices, 0);
}

TEST_F(Transfer, SessionEndWaitsForASenderHeldByFlowControl) {
  start();
  const int h = phone();
  ask(h, 7, {0, 0, 1, 2, 1});
  sync(h);
  rtc.set_queued(200000);  // the client reads nothing: every write waits
  std::atomic<int> rc{1};
  std::thread sender([&] {
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x65};
    f.resize(100000, 0x55);
    TRANSFER_VIDEO_FRAME_S v{2, 1, f.data(), static_cast<uint32_t>(f.size()), 0, 1};
    rc = vexo_ipc_playback_send_video_frame(0, &v);
  });
  // Held: it keeps asking what is queued (a loaded machine may start the thread late).
  const int before = rtc.queue_checks();
  for (int i = 0; i < 500 && rtc.queue_checks() < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, rc.load());  // still waiting
  rtc.phone_close(h);
  // The session's end lets it go, and it gives up its frame: with 0 when it next looks after the
  // flags went off, with -1 when it looks between the session's close and that (a loaded machine
  // leaves time in between).
  sender.join();
  EXPECT_TRUE(rc.load() == 0 || rc.load() == -1) << rc.load();
  for (int i = 0; i < 300 && vexo_ipc_get_online_client_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, vexo_ipc_get_online_client_count());
  rtc.set_queued(0);
}

TEST_F(Transfer, DownloadWaitingForQueueSpaceLeavesWhenItsSessionEnds) {
  start();
  const int h = phone();
  ASSERT_EQ(11u, ask(h, 11, {0, 0, 100, 200}, 0, 88).w.size());
  rtc.set_queued(200000);  // the phone reads nothing: the download waits for room
  rtc.late_close_report = true;
  std::atomic<int> rc{1};
  std::thread dl([&] {
    std::vector<uint8_t> payload(2000, 0x44);
    MEDIA_FRAME_HEAD_S fh{1, 2000, 1000, 2};
    rc = vexo_ipc_4_app_download_data(0, &fh, payload.data());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1, rc.load());
  rtc.phone_close(h);
  for (int i = 0; i < 300 && rc == 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int got = rc;
  rtc.late_close_report = false;  // lets a download still stuck go, so the test can end
  dl.join();
  EXPECT_EQ(-1, got);
  for (int i = 0; i < 300 && vexo_ipc_get_online_client_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, vexo_ipc_get_online_client_count());
  rtc.set_queued(0);
}

// The finish notice follows the frames: while the phone has not acknowledged all of channel 3 it
// is held (on channel 0 it would overtake them, and a phone ends the download at it), even when
// the buffer check finds nothing beyond the window; a session that ends meanwhile gets no notice.
TEST_F(Transfer, DownloadFinishWaitsForTheFramesStillQueued) {
  start();
  // Waits that end at the event: long, so that a loaded machine does not fail them.
  auto wait_for = [](auto done) {
    for (int i = 0; i < 3000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  for (bool session_ends : {false, true}) {
    SCOPED_TRACE(session_ends ? "the session ends" : "the frames go");
    const int h = phone();
    ASSERT_EQ(11u, ask(h, 11, {0, 0, 100, 200}, 0, 88).w.size());
    rtc.set_unacked(4);  // the last frames were taken, not yet acknowledged
    rtc.late_close_report = session_ends;
    std::atomic<int> rc{1};
    const int before = rtc.queue_checks();
    std::thread finish([&] { rc = vexo_ipc_4_app_download_status(0, 100); });
    wait_for([&] { return rtc.queue_checks() >= before + 3; });
    EXPECT_EQ(1, rc.load());
    EXPECT_EQ(0u, rtc.pending(h, 0));
    if (session_ends) {
      rtc.phone_close(h);
      wait_for([&] { return rc != 1; });
      const int got = rc;
      rtc.late_close_report = false;  // lets a call still stuck go, so the test can end
      rtc.set_unacked(0);
      finish.join();
      EXPECT_EQ(-1, got);
    } else {
      rtc.set_unacked(0);
      finish.join();
      EXPECT_EQ(0, rc.load());
      const Answer n = answer(h);
      EXPECT_EQ(1, n.head.op);
      EXPECT_EQ(88u, n.head.reqId);
      EXPECT_EQ(W({0, 1, 3}), n.w);
      rtc.phone_close(h);
    }
    wait_for([] { return vexo_ipc_get_online_client_count() == 0; });
    ASSERT_EQ(0, vexo_ipc_get_online_client_count());
  }
}

TEST_F(Transfer, QuitWaitsForApplicationCallsInsideTheSessionTable) {
  // The application's fragment-end notice is held inside its channel write while quit runs.
  std::mutex gm;
  std::condition_variable gcv;
  bool in_send = false, release = false;
  std::atomic<std::thread::id> gated{};
  rtc.before_send = [&](int, uint32_t ch) {
    if (ch != 0 || std::this_thread::get_id() != gated.load()) return;
    std::unique_lock<std::mutex> lk(gm);
    in_send = true;
    gcv.notify_all();
    gcv.wait(lk, [&] { return release; });
  };
  start();
  const int h = phone();
  ask(h, 7, {0, 0, 1, 2, 1}, 0, 5);
  sync(h);
  std::atomic<bool> call_done{false}, quit_done{false};
  std::thread app([&] {
    gated = std::this_thread::get_id();
    const PLAYBACK_FRAGMENT_S frag = {1, 2};
    vexo_ipc_playback_send_fragment_end(0, &frag);
    call_done = true;
  });
  {
    std::unique_lock<std::mutex> lk(gm);
    ASSERT_TRUE(gcv.wait_for(lk, std::chrono::seconds(3), [&] { return in_send; }));
  }
  std::thread quitter([&] {
    EXPECT_EQ(0, vexo_ipc_tranfser_quit());
    quit_done = true;
  });
  // Longer than quit takes with nobody inside (its settle time is 500 ms).
  for (int i = 0; i < 150 && !quit_done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(quit_done.load()) << "quit freed the table under a running call";
  EXPECT_EQ(-1, vexo_ipc_playback_send_fragment_end(0, nullptr));  // new calls are refused
  {
    std::lock_guard<std::mutex> lk(gm);
    release = true;
  }
  gcv.notify_all();
  app.join();
  quitter.join();
  EXPECT_TRUE(call_done.load());
  EXPECT_EQ(-1, vexo_ipc_get_online_client_count());
}

TEST_F(Transfer, QuitReturnsWhileTheListenerIsBlocked) {
  start();
  for (int i = 0; i < 100 && rtc.listens_waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1, rtc.listens_waiting());
  const int h = phone();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, vexo_ipc_tranfser_quit());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(gw::p2p::kCloseQuit, rtc.close_reason(h));
  EXPECT_EQ(-1, vexo_ipc_get_online_client_count());
  EXPECT_EQ(-1, vexo_ipc_tranfser_quit());
}

// The gateway's query says the door can be watched once an offer would be answered: only a module
// whose RTC side came up and whose listener waits, and no longer once it stops.
TEST_F(Transfer, ListensOnlyOnceOffersReachTheRtcSide) {
  struct Case {
    const char* what;
    const char* auth;
    int (*rtc_init)(const vexo_p2p_rtc_opt_t*);
    bool listens;
  };
  const Case cases[] = {
      {"the configuration's type 4, the library up", R"({"type":4})",
       [](const vexo_p2p_rtc_opt_t*) { return 0; }, true},
      {"a configuration without the RTC side", R"({"type":2})",
       [](const vexo_p2p_rtc_opt_t*) { return 0; }, false},
      {"the library refuses to start", R"({"type":4})",
       [](const vexo_p2p_rtc_opt_t*) { return -1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(gw::p2p::transfer_listening());
    wd_common_write("p2p_auth_info", reinterpret_cast<const uint8_t*>(c.auth),
                    static_cast<uint32_t>(strlen(c.auth) + 1));
    rtc.table.init = c.rtc_init;
    start();
    if (c.listens) {
      EXPECT_TRUE(base_test::wait_until([] { return gw::p2p::transfer_listening(); }));
      EXPECT_TRUE(base_test::wait_until([this] { return rtc.listens_waiting() == 1; }));
    } else {
      // The start has returned without a listener thread: none can come up later.
      EXPECT_FALSE(gw::p2p::transfer_listening());
      EXPECT_EQ(0, rtc.listens_waiting());
    }
    EXPECT_EQ(0, vexo_ipc_tranfser_quit());
    EXPECT_FALSE(gw::p2p::transfer_listening());
  }
}

// A library whose listen fails at once (not up, or stopping) takes no offers: the module never
// says it listens while its listens fail and are retried each second, and says so again once a
// listen waits, through the sessions it hands on, until it stops.
TEST_F(Transfer, ListensNotWhileItsListensFail) {
  static std::atomic<int> failing, failed, listening_when_failed;
  failing = 2, failed = 0, listening_when_failed = 0;
  rtc.table.listen = [] {
    if (failing.load() > 0) {
      if (gw::p2p::transfer_listening()) ++listening_when_failed;
      --failing;
      ++failed;
      return -1;
    }
    return FakeRtc::current->listen();
  };
  start();
  bool said_listening = false;
  EXPECT_TRUE(base_test::wait_until([&] {
    said_listening = said_listening || gw::p2p::transfer_listening();
    return rtc.listens_waiting() == 1;
  }));
  EXPECT_EQ(2, failed.load());
  EXPECT_EQ(0, listening_when_failed.load());
  EXPECT_FALSE(said_listening);
  EXPECT_TRUE(base_test::wait_until([] { return gw::p2p::transfer_listening(); }));
  phone();
  EXPECT_EQ(1, gw::p2p::mod().online.load());
  EXPECT_TRUE(gw::p2p::transfer_listening());
  EXPECT_EQ(0, vexo_ipc_tranfser_quit());
  EXPECT_FALSE(gw::p2p::transfer_listening());
}

TEST_F(Transfer, WatchdogClosesAnIdleSessionAndKeepsBusyOnes) {
  // Each 100 ms step of a 10 s round takes 0.5 ms here: a round is at least 50 ms, in which
  // the busy sessions move their counters many times.
  transfertest::FastClock clock;
  clock.real_us = 500;
  start();
  const int idle = phone(), audio = phone(), dl = phone();
  gw::base::set_clock(&clock);
  auto* s = gw::p2p::mod().sessions;
  for (int i = 0; i < 30000 && rtc.close_reason(idle) < 0; ++i) {
    ++s[1].audioFrameCnt;
    ++s[2].dlPieceCnt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gw::base::set_clock(nullptr);
  EXPECT_EQ(gw::p2p::kCloseStalled, rtc.close_reason(idle));
  EXPECT_EQ(-1, rtc.close_reason(audio));
  EXPECT_EQ(-1, rtc.close_reason(dl));
}

// With no thread to be had, the module's init and the cloud-gateway streamer refuse, stop what
// they had started (the library, the listener) and keep nothing, so that the next init starts
// again; the process lives on.
TEST_F(Transfer, StartsWithoutAThreadRefuse) {
  gw::p2p::streamer_reset_for_restart();
  // The store's timer thread goes for the children's time: a child forked beside a thread may
  // find a lock that thread held.
  ASSERT_EQ(system_timer_release(), 0);
  ASSERT_TRUE(base_test::wait_until([] {
    const auto names = base_test::thread_names();
    return std::find(names.begin(), names.end(), "sys_timer") == names.end();
  }));
  const std::vector<plat_test::NoThreadCase> cases = {
      {"p2p_speaker",
       [] {
         P2P_TRANSFER_INIT_S p{};
         p.on_recv_audio_cb = on_audio;
         p.on_event_cb = transfer_session_on_event;
         p.max_client_num = 4;
         p.av_info.channel_enable[0] = 1;
         const int r = vexo_ipc_tranfser_init(&p);
         // Nothing of the refused start is left: no table, the library let go.
         return gw::p2p::mod().sessions || gw::p2p::mod().rtcUp ? 1 : r;
       },
       -1},
      {"streamer", [] { return GetTStreamerInstance() ? 0 : -1; }, -1},
  };
  EXPECT_EQ(plat_test::refusals_without_threads(cases), "");
  system_timer_init();
}

TEST_F(Transfer, StartUpRecordRules) {
  EXPECT_EQ(-1, vexo_ipc_get_online_client_count());
  EXPECT_EQ(-2, vexo_ipc_tranfser_init(nullptr));
  P2P_TRANSFER_INIT_S bad{};
  EXPECT_EQ(-2, vexo_ipc_tranfser_init(&bad));
  // More clients than the ring buffer has reader slots for them: the table holds seven.
  start(31, true, 0);
  EXPECT_EQ(7u, gw::p2p::mod().maxClients);
  EXPECT_EQ(2u, gw::p2p::mod().sessions[6].liveMode.load());  // two streams, defLiveMode 0
  P2P_TRANSFER_INIT_S again{};
  again.on_recv_audio_cb = on_audio;
  again.on_event_cb = [](P2P_TRANS_EVENT_E, void*) { return 0; };
  EXPECT_EQ(-1, vexo_ipc_tranfser_init(&again));
  EXPECT_EQ(transfer_session_on_event,
            gw::p2p::__event_cb.load());  // the running module keeps its callbacks
}

}  // namespace

namespace {

// Feeds the ring buffer as the stream pump does: main video at 25 frames (an I frame every
// 10) and G.711 audio every 40 ms; with sub, the sub stream too, from 30 frames on, so that its
// frames are numbered apart from the main stream's.
class Pump {
 public:
  explicit Pump(bool sub = false) {
    static const bool made = [] {
      vexo_ipc_ring_buffer_init(0, 1024, 25, 4, nullptr);
      vexo_ipc_ring_buffer_init(9, 64, 25, 4, nullptr);
      vexo_ipc_ring_buffer_init(1, 1024, 25, 4, nullptr);  // may be made already: kept as it is
      return true;
    }();
    (void)made;
    t_ = std::thread([this, sub] {
      // Paced by the clock, as an encoder is, so that a slow append does not stretch the stream.
      const auto t0 = std::chrono::steady_clock::now();
      for (uint64_t n = 0; !stop_; ++n) {
        const bool idr = n % 10 == 0;
        std::vector<uint8_t> f = {0, 0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
        f.resize(idr ? 3000 : 600, static_cast<uint8_t>(n));
        vexo_ipc_ring_buffer_append_data(0, f.data(), static_cast<uint32_t>(f.size()),
                                         idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, n * 40000);
        if (sub && n >= 30)
          vexo_ipc_ring_buffer_append_data(1, f.data(), static_cast<uint32_t>(f.size()),
                                           idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, n * 40000);
        std::vector<uint8_t> a(320, 0xFF);
        vexo_ipc_ring_buffer_append_data(9, a.data(), 320, E_AUDIO_FRAME, n * 40000);
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * (n + 1)));
      }
    });
  }
  ~Pump() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

struct Served {
  unsigned sent = 0, first = 0, last = 0, skipped = 0, in = 0, iframes = 0, retries = 0;
  unsigned long long after = 0, age = 0;
};

// The senders' "live video sent" lines as (slot, figures), in log order, once there are `want`
// of them (or after two seconds).
std::vector<std::pair<unsigned, Served>> served_views(size_t want) {
  std::vector<std::pair<unsigned, Served>> served;
  for (int i = 0; i < 200 && served.size() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    served.clear();
    for (const std::string& l : transfertest::log_lines()) {
      const size_t at = l.find("session[");
      if (at == std::string::npos || l.find("live video sent[") == std::string::npos) continue;
      unsigned slot = 0;
      Served v;
      if (sscanf(l.c_str() + at,
                 "session[%u] live video sent[%u] of seq[%u..%u] skipped[%u] in[%u] I[%u] "
                 "retries[%u] first after[%llu]ms age[%llu]ms",
                 &slot, &v.sent, &v.first, &v.last, &v.skipped, &v.in, &v.iframes, &v.retries,
                 &v.after, &v.age) == 10)
        served.emplace_back(slot, v);
    }
  }
  return served;
}

TEST_F(Transfer, LiveViewSendsRingBufferFramesToEveryViewer) {
  start();
  Pump pump;
  const int a = phone(), b = phone();
  ask(a, 6, {0, 0}, 0, 21);  // video
  ask(a, 6, {0, 4}, 0, 22);  // audio
  ask(b, 6, {0, 0}, 0, 31);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int h : {a, b}) {
    SCOPED_TRACE(h);
    // The first packet a viewer gets is an I frame's, with the long header: 3000 bytes of NAL
    // go out as three fragments.
    auto head = rtc.phone_read(h, 1, 36);
    P2P_MEDIA_EXT_HEAD_S eh;
    ASSERT_EQ(36, p2p_media_ext_head_decode(head.data(), head.size(), &eh));
    EXPECT_EQ(h == a ? 21u : 31u, eh.reqId);
    EXPECT_EQ(W({1, 1280, 720, 25}), W({eh.kind, eh.a, eh.b, eh.c}));
    auto rtp = rtc.phone_read(h, 1, eh.rtpLen);
    EXPECT_EQ(0x7C, rtp[12]);
    EXPECT_EQ(0x85, rtp[13]);
    EXPECT_GT(rtc.pending(h, 1), 5000u);  // and the frames after it
  }
  auto head = rtc.phone_read(a, 2, 36);
  P2P_MEDIA_EXT_HEAD_S eh;
  ASSERT_EQ(36, p2p_media_ext_head_decode(head.data(), head.size(), &eh));
  EXPECT_EQ(22u, eh.reqId);
  EXPECT_EQ(332u, eh.rtpLen);
  EXPECT_EQ(0, rtc.phone_read(a, 2, eh.rtpLen)[1]);  // G.711 mu-law, payload type 0
  EXPECT_EQ(0u, rtc.pending(b, 2));                  // b asked for no audio
  EXPECT_GT(gw::p2p::mod().sessions[0].vIFrameCnt.load(), 0u);
}

// Six phones may watch at once. The sixth reads a ring-buffer slot no one else owns: were it 5 + 5,
// it would share slot 10 with the first WebRTC viewer, and each would lose the frames the other
// took.
TEST_F(Transfer, TheSixthViewerSharesNoReaderSlotWithAWebRtcViewer) {
  start(6);
  Pump pump;
  std::vector<int> phones;
  for (int i = 0; i < 6; i++) phones.push_back(phone());
  ASSERT_EQ(6, gw::p2p::mod().online.load());
  ask(phones[5], 6, {0, 0}, 0, 60);
  // The first WebRTC viewer's reader, on the main stream, for a second and a half.
  std::vector<uint32_t> seen;
  int retry = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_get_video_frame(0, E_USER_WEBRTC_USER, retry);
    if (n)
      seen.push_back(n->seqNo);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(seen.size(), 20u);
  for (size_t i = 1; i < seen.size(); i++) EXPECT_EQ(seen[i - 1] + 1, seen[i]) << i;
  EXPECT_GT(rtc.pending(phones[5], 1), 5000u);
}

// Each sender says what it served when its live view ends: a viewer that kept up got every frame
// from its first on; one whose writes stalled past the ring buffer's history was moved on to a
// newer I frame, and the frames it missed are counted, without holding the other viewer back.
TEST_F(Transfer, EachLiveViewTellsWhetherItGotEveryFrame) {
  std::atomic<int> slow{-1};
  std::atomic<bool> stalled{false};
  rtc.before_send = [&](int h, uint32_t ch) {
    if (h == slow && ch == 1 && !stalled.exchange(true))
      std::this_thread::sleep_for(std::chrono::milliseconds(4200));  // past 87 frames behind
  };
  start();
  Pump pump;
  const int a = phone(), b = phone();
  ask(a, 6, {0, 0}, 0, 21);
  slow = b;
  ask(b, 6, {0, 0}, 0, 31);
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  ask(a, 6, {0, 3});
  ask(b, 6, {0, 3});
  sync(a);
  sync(b);
  auto served = served_views(2);
  ASSERT_EQ(2u, served.size());
  std::sort(served.begin(), served.end(), [](auto& x, auto& y) { return x.first < y.first; });
  const Served& fast = served[0].second;
  const Served& held = served[1].second;
  EXPECT_GT(fast.sent, 120u);  // 5.5 s at 25 frames
  EXPECT_EQ(fast.last - fast.first + 1, fast.sent);
  EXPECT_EQ(0u, fast.skipped);
  EXPECT_LT(fast.after, 1000u);
  // An I frame every 10 frames: the newest one was at most 0.4 s old when the view began. The
  // first frame's age at its send, less the time the view took to send it, is that age.
  EXPECT_LT(fast.age, fast.after + 500u) << "after " << fast.after;
  EXPECT_GT(held.skipped, 80u);
  EXPECT_EQ(1u, held.in);
  EXPECT_EQ(held.last - held.first + 1, held.sent + held.skipped);
  EXPECT_TRUE(transfertest::log_contains("session[1] live video skipped ["));
}

// A clarity change mid-view moves the sender to the other stream, whose frames are numbered on
// their own: each stream's part is told by itself, nothing counted as skipped between them, and
// the second part's first picture is timed from the change.
TEST_F(Transfer, AClarityChangeTellsEachStreamsPartOfTheView) {
  start(4, true);
  Pump pump(true);
  const int a = phone();
  ask(a, 6, {0, 0}, 0, 21);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ask(a, 9, {0, 2});  // the sub stream
  answer(a);          // acknowledged, then answered
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ask(a, 6, {0, 3});
  sync(a);
  const auto served = served_views(2);
  ASSERT_EQ(2u, served.size());
  for (const auto& [slot, v] : served) {
    SCOPED_TRACE(v.first);
    EXPECT_GT(v.sent, 20u);
    EXPECT_EQ(v.last - v.first + 1, v.sent);
    EXPECT_EQ(0u, v.skipped);
    EXPECT_EQ(0u, v.in);
    EXPECT_LT(v.after, 1000u);
  }
  EXPECT_FALSE(transfertest::log_contains("live video skipped ["));
}

// A queue that fills in the middle of a frame holds the writer there: once the phone drains it,
// the frame goes on from the packet that waited, every packet once and in order.
TEST_F(Transfer, AFrameHeldByAFullQueueGoesOnWhereItWaited) {
  std::atomic<int> writes{0};
  rtc.before_send = [&](int, uint32_t ch) {
    if (ch == 1 && ++writes == 2) rtc.set_queued(200000);  // the I frame's last fragment waits
  };
  start();
  Pump pump;
  const int h = phone();
  ask(h, 6, {0, 0}, 0, 21);
  // Bounds for a hang: a loaded machine takes what it takes.
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writes < 2 && std::chrono::steady_clock::now() < hang)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(2, writes.load());
  // Held: the sender keeps asking what is queued, and writes nothing.
  const int checks = rtc.queue_checks();
  while (rtc.queue_checks() < checks + 5 && std::chrono::steady_clock::now() < hang)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(rtc.queue_checks(), checks + 5);
  EXPECT_EQ(2, writes.load());
  rtc.set_queued(0);

  // The phone reads channel 1 as it comes: each whole packet's sequence number and, for the
  // fragmented units, S, M or E in the order they came.
  std::vector<uint8_t> ch1;
  size_t parsed = 0;
  std::vector<uint16_t> seqs;
  std::string fu;
  auto take = [&](int ms) {
    const auto more = rtc.phone_read(h, 1, std::max<size_t>(1, rtc.pending(h, 1)), ms);
    ch1.insert(ch1.end(), more.begin(), more.end());
    while (parsed < ch1.size()) {
      P2P_MEDIA_EXT_HEAD_S eh;
      const int hl = p2p_media_ext_head_decode(ch1.data() + parsed, ch1.size() - parsed, &eh);
      if (hl <= 0 || parsed + hl + eh.rtpLen > ch1.size()) return;  // the rest is on its way
      const uint8_t* rtp = ch1.data() + parsed + hl;
      seqs.push_back(static_cast<uint16_t>(rtp[2] << 8 | rtp[3]));
      if ((rtp[12] & 0x1F) == 28) fu += rtp[13] & 0x80 ? 'S' : rtp[13] & 0x40 ? 'E' : 'M';
      parsed += hl + eh.rtpLen;
    }
  };
  // The view goes on past the held frame: the next I frame whole and more than 10 packets.
  while ((std::count(fu.begin(), fu.end(), 'E') < 2 || seqs.size() <= 10) &&
         std::chrono::steady_clock::now() < hang)
    take(100);
  ask(h, 6, {0, 3});
  sync(h);
  take(0);
  EXPECT_EQ(parsed, ch1.size()) << "a packet cut short";
  ASSERT_GT(seqs.size(), 10u);
  for (size_t i = 1; i < seqs.size(); ++i)
    ASSERT_EQ(static_cast<uint16_t>(seqs[i - 1] + 1), seqs[i]) << "packet " << i;
  EXPECT_EQ(0u, fu.find("SMESME")) << fu;
  EXPECT_EQ(std::string::npos, fu.find("SS")) << fu;
}

}  // namespace

namespace {

using transfertest::access_units;
using transfertest::shell_output;
using transfertest::slurp;

void spill(const std::string& path, const std::vector<uint8_t>& v) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
  }
}

// What the phone stand-in makes of the channel bytes is what was sent: playback of a real H.264
// stream decodes to the source's frames, and G.711 comes back byte for byte.
TEST_F(Transfer, PlaybackDecodesAtThePhoneStandIn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a real-peer check: runs in the AddressSanitizer build";
#endif
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = gwtest::scratch_dir("transfer_pb");
  shell_output(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 25 -c:v libx264 "
      "-g 10 -bf 0 -pix_fmt yuv420p " +
      dir + "/src.h264");
  shell_output(
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -f mulaw " +
      dir + "/src.ul");
  auto es = slurp(dir + "/src.h264");
  auto ul = slurp(dir + "/src.ul");
  ASSERT_GT(es.size(), 10000u);
  ASSERT_EQ(8000u, ul.size());

  start();
  const int h = phone();
  ask(h, 7, {0, 0, 1, 2, 1}, 0, 3);
  ask(h, 7, {0, 4}, 0, 4);
  sync(h);
  uint64_t pts = 0;
  for (auto& [au, idr] : access_units(es)) {
    TRANSFER_VIDEO_FRAME_S v{2, idr ? 1u : 0u, au.data(), static_cast<uint32_t>(au.size()),
                             0, pts += 40000};
    ASSERT_EQ(0, vexo_ipc_playback_send_video_frame(0, &v));
  }
  for (size_t off = 0; off < ul.size(); off += 160) {
    TRANSFER_AUDIO_FRAME_S a{105, 8000, 16, 0, ul.data() + off, 160, 0, off};
    ASSERT_EQ(0, vexo_ipc_playback_send_audio_frame(0, &a));
  }
  const auto ch1 = rtc.phone_read(h, 1, rtc.pending(h, 1));
  spill(dir + "/ch1.bin", ch1);
  spill(dir + "/ch2.bin", rtc.phone_read(h, 2, rtc.pending(h, 2)));
  // What a phone holds when it stops listening while a frame is still on its way: the bytes up to
  // the last unit's first fragment.
  size_t cut = 0;
  for (size_t off = 0; off < ch1.size();) {
    P2P_MEDIA_EXT_HEAD_S eh;
    const int hl = p2p_media_ext_head_decode(ch1.data() + off, ch1.size() - off, &eh);
    ASSERT_GT(hl, 0);
    const uint8_t* rtp = ch1.data() + off + hl;
    off += hl + eh.rtpLen;
    if ((rtp[12] & 0x1F) == 28 && (rtp[13] & 0x80)) cut = off;
  }
  ASSERT_GT(cut, 0u);
  spill(dir + "/cut.bin", std::vector<uint8_t>(ch1.begin(), ch1.begin() + cut));
  const std::string tool = std::string(GW_SOURCE_DIR) + "/sim/phone/p2p_transfer.py";
  shell_output("/usr/bin/python3 " + tool + " video " + dir + "/ch1.bin " + dir + "/out.h264");
  shell_output("/usr/bin/python3 " + tool + " audio " + dir + "/ch2.bin " + dir + "/out.ul");
  auto md5s = [&](const std::string& f) {
    return shell_output("ffmpeg -v error -i " + f +
                        " -f framemd5 - 2>/dev/null | grep -v '^#' | "
                        "sed 's/.*,//'");
  };
  const std::string want = md5s(dir + "/src.h264");
  EXPECT_EQ(25, std::count(want.begin(), want.end(), '\n'));
  EXPECT_EQ(want, md5s(dir + "/out.h264"));
  // The unfinished unit is left out: what was saved decodes cleanly, frame for frame.
  shell_output("/usr/bin/python3 " + tool + " video " + dir + "/cut.bin " + dir + "/cut.h264");
  EXPECT_EQ("", shell_output("ffmpeg -v error -i " + dir + "/cut.h264 -f null - 2>&1"));
  const std::string part = md5s(dir + "/cut.h264");
  EXPECT_GT(std::count(part.begin(), part.end(), '\n'), 15);
  EXPECT_EQ(0u, want.rfind(part, 0));
  EXPECT_EQ(ul, slurp(dir + "/out.ul"));
  if (!HasFailure()) shell_output("rm -rf " + dir);
}

}  // namespace
