// The cloud-gateway streamer against the media-gateway stand-in (sim/media_gw): login both ways,
// what ffprobe makes of the streams it wrote, commands and talk-back, orders from the cloud,
// back-off and bounded waits on an injected clock; and the frame codec's refusals as a table.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/md5.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "cloud/records/gw_view.h"
#include "cloud/sdk/iot_records.h"
#include "p2p/rtp_pack/legacy_rtp.h"
#include "p2p/streamer/gw_stream_codec.h"
#include "p2p/streamer/streamer.h"
#include "p2p_peer_harness.h"
#include "platform/byte_order.h"
#include "platform/tests/scratch_dir.h"
#include "transfer_test_util.h"

using namespace gw::p2p;

namespace {

using transfertest::access_units;
using transfertest::shell_output;
using transfertest::slurp;

const char kStreamerDev[] = "gw6f1c0ffee0123456789ab";
const char kLocalKey[] = "Lk7QpX2mZr9sWt4v";
const char kEncKey[] = "Ek3NfG8hJq1wRy6u";
const char kUser[] = "gwuser";
const char kPwd[] = "Pw9vQ2rT5yU8";
const char kSid[] = "0123456789abcdef0123456789abcdef";
const char kSid2[] = "fedcba9876543210fedcba9876543210";

// Guards the three vectors below, which the callbacks fill while the test body reads them. It is
// not recursive, so a test must release it before calling count_event.
std::mutex g_m;
std::vector<int> g_streamer_events;
std::vector<TRANSFER_AUDIO_FRAME_S> g_talk;
std::vector<std::vector<uint8_t>> g_talk_data;

// The argument points at the client number, 3, the same one on_talk receives by value. Events are
// kept in arrival order, which the restart test relies on.
int streamer_on_event(P2P_TRANS_EVENT_E ev, void* arg) {
  std::lock_guard<std::mutex> g(g_m);
  EXPECT_EQ(*static_cast<uint32_t*>(arg), 3u);
  g_streamer_events.push_back(ev);
  return 0;
}

// Copying the frame struct copies the buffer pointer but not the bytes, so the payload is saved
// separately at the same index. Tests read it from g_talk_data and leave p_audio_buf alone.
void on_talk(TRANSFER_AUDIO_FRAME_S* f, int client) {
  std::lock_guard<std::mutex> g(g_m);
  EXPECT_EQ(client, 3);
  g_talk.push_back(*f);
  g_talk_data.emplace_back(f->p_audio_buf, f->p_audio_buf + f->buf_len);
}

int count_event(int ev) {
  std::lock_guard<std::mutex> g(g_m);
  return static_cast<int>(std::count(g_streamer_events.begin(), g_streamer_events.end(), ev));
}

// Polls the predicate in real time, even when a test has installed its own clock. The time spent
// inside the predicate is not counted, so the wait can outlast ms. The last call catches a
// condition met during the final sleep.
bool streamer_wait_for(const std::function<bool()>& pred, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Lower-case hex. Each snprintf writes two digits and a terminator that the next one overwrites,
// so 16 bytes need 33 characters.
std::string md5_hex(const char* text) {
  MD5_CTX_S c;
  uint8_t d[16];
  md5_init(&c);
  md5_update(&c, reinterpret_cast<const uint8_t*>(text), strlen(text));
  md5_final(&c, d);
  char out[33];
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// The stand-in as a child process: its event lines, parsed.
class Standin {
 public:
  // The parsed events belong to this object, so the pointers handed out by events() are good until
  // it is destroyed.
  ~Standin() {
    for (cJSON* e : evs_) cJSON_Delete(e);
  }
  // Starts the child and returns true once its ready line has given a port. The child's stderr
  // goes to a file beside dir, where TearDown looks for it after a failure.
  bool start(const std::string& dir, const std::string& mode, const char* sid = kSid) {
    dir_ = dir;
    const std::string tool = std::string(GW_SOURCE_DIR) + "/sim/media_gw/media_gw.py";
    // The secrets on its standard input, in its order, before the commands: never in ps.
    if (!peer_.start({"/usr/bin/python3", tool, "--dir", dir, "--user", kUser, "--session", sid,
                      "--password-stdin", "--local-key-stdin", "--enc-key-stdin", "--dev-id",
                      kStreamerDev, "--mode", mode},
                     dir + ".stderr"))
      return false;
    for (const char* secret : {kPwd, kLocalKey, kEncKey}) peer_.write_line(secret);
    // Only a hang ends this wait: a Python start on a loaded machine took more than 10 s.
    return streamer_wait_for(
        [&] {
          pump();
          return port_ > 0;
        },
        60000);
  }
  int port() const { return port_; }
  void send(const std::string& json) { peer_.write_line(json); }
  // Takes the lines that have arrived so far and appends each one that parses; other output is
  // skipped. Events are kept for the object's whole life, so counts grow from the child's start.
  void pump() {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : peer_.poll_lines()) {
      cJSON* e = cJSON_Parse(l.c_str());
      if (!e) continue;
      if (cJSON_IsTrue(cJSON_GetObjectItem(e, "ready")))
        port_ = cJSON_GetObjectItem(e, "port")->valueint;
      evs_.push_back(e);
    }
  }
  // Events whose "ev" is that name and, when given, whose field holds that number or text.
  std::vector<cJSON*> events(const char* ev, const char* field = nullptr, double num = 0,
                             const char* text = nullptr) {
    // Must come before the lock, because pump takes the same non-recursive mutex.
    pump();
    std::lock_guard<std::mutex> g(m_);
    std::vector<cJSON*> out;
    for (cJSON* e : evs_) {
      // An event without an "ev" field gives null here, which cJSON_IsString reports as false, so
      // it is skipped.
      cJSON* n = cJSON_GetObjectItem(e, "ev");
      if (!cJSON_IsString(n) || strcmp(n->valuestring, ev) != 0) continue;
      if (field) {
        cJSON* f = cJSON_GetObjectItem(e, field);
        if (!f) continue;
        // Text wins when given: count("frame", "kind", 0, "video") ignores the 0. Otherwise a JSON
        // boolean is compared by truth, so "ok", 1 matches true, and a number must be equal.
        if (text ? !cJSON_IsString(f) || strcmp(f->valuestring, text) != 0
                 : (cJSON_IsBool(f) ? cJSON_IsTrue(f) != (num != 0) : f->valuedouble != num))
          continue;
      }
      out.push_back(e);
    }
    return out;
  }
  size_t count(const char* ev, const char* field = nullptr, double num = 0,
               const char* text = nullptr) {
    return events(ev, field, num, text).size();
  }
  bool wait(const char* ev, const char* field = nullptr, double num = 0, size_t n = 1,
            int ms = 10000) {
    return streamer_wait_for([&] { return count(ev, field, num) >= n; }, ms);
  }

 private:
  p2ptest::LinePeer peer_;
  std::string dir_;
  int port_ = 0;
  std::mutex m_;
  std::vector<cJSON*> evs_;
};

// Builds a start order whose key digest matches the key SetUp stores. In mask, 1 is audio, 2 is
// video and 3 is both. The JSON tree stays owned here and is deleted after the call whatever it
// returned.
int order(const std::string& host, int port, const char* sid, int mask, const char* pwd = kPwd) {
  cJSON* m = cJSON_CreateObject();
  cJSON* h = cJSON_AddObjectToObject(m, "header");
  cJSON_AddStringToObject(h, "type", "start");
  cJSON_AddStringToObject(h, "sessionId", sid);
  cJSON_AddStringToObject(h, "moto_id", "moto01");
  cJSON* b = cJSON_AddObjectToObject(m, "msg");
  cJSON_AddStringToObject(b, "mode", "wg");
  cJSON_AddStringToObject(b, "host", host.c_str());
  cJSON_AddNumberToObject(b, "port", port);
  cJSON_AddStringToObject(b, "username", kUser);
  cJSON_AddStringToObject(b, "password", pwd);
  cJSON_AddNumberToObject(b, "streamType", mask);
  cJSON_AddStringToObject(b, "encKeyMd5", md5_hex(kEncKey).c_str());
  const int rc = ProcessMqttMessage(m);
  cJSON_Delete(m);
  return rc;
}

int stop_order(const char* sid) {
  cJSON* m = cJSON_Parse(
      (std::string(R"({"header":{"type":"stop","sessionId":")") + sid + R"("},"msg":{}})").c_str());
  const int rc = ProcessMqttMessage(m);
  cJSON_Delete(m);
  return rc;
}

// Starts from 9, which is neither of the states the tests compare with, so a call that wrote
// nothing could not pass for idle (0) or running (1).
uint32_t streaming_state() {
  uint32_t st = 9;
  GetStreamingState(&st);
  return st;
}

// Appends the clip's access units (40 ms apart) and G.711 packets (20 ms apart) to the ring
// buffer in real time, on one pts clock in microseconds, until stopped.
class Feeder {
 public:
  Feeder(std::vector<std::pair<std::vector<uint8_t>, bool>> aus, std::vector<uint8_t> ul)
      : aus_(std::move(aus)), ul_(std::move(ul)) {
    // The thread uses the other members at once, so it is started in the constructor body, after
    // they have been built.
    t_ = std::thread([this] { run(); });
  }
  // The flag has to be set before the join, or the loop would never end. The join then takes about
  // one 20 ms tick at most, and the clip data outlives the thread.
  ~Feeder() {
    stop_ = true;
    t_.join();
  }

 private:
  void run() {
    // One tick is 20 ms: an audio packet each time and a video frame on even ticks, both stamped
    // from the same pts. Tick 4, for instance, sends audio from offset 640 and access unit 2, both
    // at pts 1080000.
    uint64_t pts = 1000000;
    for (size_t tick = 0; !stop_; ++tick, pts += 20000) {
      // At 8000 one-byte samples a second, 160 bytes last 20 ms. The clip must be non-empty and a
      // multiple of 160 long for the last packet to stay inside it; two seconds give 16000 bytes,
      // a hundred packets.
      const size_t a = (tick * 160) % ul_.size();
      vexo_ipc_ring_buffer_append_data(9, ul_.data() + a, 160, E_AUDIO_FRAME, pts);
      if (tick % 2 == 0) {
        // The clip starts over at its end while pts keeps rising, so a receiver sees one
        // continuous stream.
        auto& [au, idr] = aus_[(tick / 2) % aus_.size()];
        vexo_ipc_ring_buffer_append_data(0, au.data(), static_cast<uint32_t>(au.size()),
                                         idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, pts);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::pair<std::vector<uint8_t>, bool>> aus_;
  std::vector<uint8_t> ul_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Each test gets a fresh store, known keys, empty event lists and its own scratch directory. The
// streamer, ring buffers, clock and poll time are process-wide, so TearDown has to put back what a
// test changed.
class Streamer : public ::testing::Test {
 protected:
  void SetUp() override {
    transfertest::log_capture_start();
    transfertest::fresh_store();
    // The stored value includes the terminating NUL, so its size is one more than the key's
    // length.
    const std::string key = std::string(kEncKey) + '\0';
    ASSERT_EQ(iot_wd_common_write("cloud_enc_key", reinterpret_cast<const uint8_t*>(key.data()),
                                  static_cast<uint32_t>(key.size())),
              0);
    GW_VIEW_S v{};
    snprintf(v.dev_id, sizeof v.dev_id, "%s", kStreamerDev);
    snprintf(v.local_key, sizeof v.local_key, "%s", kLocalKey);
    gw_view_set(&v);
    streamer_set_poll_ms(200);  // a quiet socket holds the thread no longer than this at reset
    // Channel 0 carries video and channel 9 audio, here as well as in Feeder and make().
    vexo_ipc_ring_buffer_init(0, 2048, 25, 4, nullptr);
    vexo_ipc_ring_buffer_init(9, 64, 50, 4, nullptr);
    {
      std::lock_guard<std::mutex> g(g_m);
      g_streamer_events.clear();
      g_talk.clear();
      g_talk_data.clear();
    }
    dir_ = gwtest::scratch_dir(std::string("gw_streamer_") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // Comes first, so that the streamer is finished with the dump path, the clock and the
    // directory before they are taken away.
    streamer_reset_for_restart();
    if (HasFailure()) {
      for (const auto& l : transfertest::log_lines()) fprintf(stderr, "log: %s\n", l.c_str());
      fprintf(stderr, "%s", shell_output("cat " + dir_ + "/*.stderr").c_str());
    }
    streamer_set_local_dump(nullptr);
    streamer_set_poll_ms(10000);
    // clock_ is a member of the fixture and dies with it, so the global pointer has to be dropped
    // here.
    gw::base::set_clock(nullptr);
    shell_output("rm -rf " + dir_);
  }
  // Describes the two channels and registers the callbacks. The streaming test expects these same
  // values back in the frame events: 320x240 at 25 fps with codec 2, and 8000 Hz with codec 105.
  // Needed again after streamer_reset_for_restart, as the loop over server modes does.
  TStreamer* make() {
    TStreamer* t = GetTStreamerInstance();
    if (!t) return nullptr;
    IPC_AV_INFO_S av{};
    av.channel_enable[0] = av.channel_enable[9] = 1;
    av.video_fps[0] = 25;
    av.video_width[0] = 320;
    av.video_height[0] = 240;
    av.video_freq[0] = 90000;
    av.video_codec[0] = 2;
    av.audio_codec[9] = 105;
    av.audio_sample[9] = 8000;
    av.audio_databits[9] = 16;
    t->SetMediaSetting(&av);
    t->RegisterCallBack(streamer_on_event, on_talk);
    return t;
  }
  std::string dir_;
  transfertest::FastClock clock_;  // installed by the tests that run on it
};

// Searches the log lines captured since SetUp for the password and both keys. It stops at the
// first hit, having reported the line.
bool no_secret_logged() {
  for (const auto& l : transfertest::log_lines())
    for (const char* s : {kPwd, kLocalKey, kEncKey})
      if (l.find(s) != std::string::npos) {
        ADD_FAILURE() << "secret in log line: " << l;
        return false;
      }
  return true;
}

TEST_F(Streamer, StreamsDecodableMediaInPtsOrderAndObeysTheServer) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a real-peer check: runs in the AddressSanitizer build";
#endif
  if (!p2ptest::have_program("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  shell_output(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -c:v libx264 "
      "-g 25 -bf 0 -x264-params repeat-headers=1 -pix_fmt yuv420p " +
      dir_ + "/src.h264");
  shell_output(
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 -f mulaw " +
      dir_ + "/src.ul");
  auto aus = access_units(slurp(dir_ + "/src.h264"));
  ASSERT_EQ(aus.size(), 50u);
  ASSERT_TRUE(make());
  Standin gw;
  ASSERT_TRUE(gw.start(dir_ + "/out", "ok"));
  Feeder feed(aus, slurp(dir_ + "/src.ul"));
  ASSERT_EQ(order("127.0.0.1", gw.port(), kSid, 3), 0);
  ASSERT_TRUE(gw.wait("login", "ok", 1));
  ASSERT_TRUE(streamer_wait_for([] { return count_event(TRANS_STREAMING_START) == 1; }, 5000));
  ASSERT_TRUE(
      streamer_wait_for([&] { return gw.count("frame", "kind", 0, "video") >= 40; }, 10000));
  // Taken before the stream type is switched, so the order check further down sees an unbroken
  // stretch of both streams without the gap made by the audio-only phase.
  std::vector<std::pair<int, uint64_t>> sent;  // stream bit, pts, in arrival order
  for (cJSON* e : gw.events("frame"))
    sent.emplace_back(cJSON_GetObjectItem(e, "bit")->valueint,
                      static_cast<uint64_t>(cJSON_GetObjectItem(e, "pts")->valuedouble));

  // Stream type: audio alone, then both again.
  gw.send(R"({"streamType": 1})");
  // Lets the order take effect and video already under way arrive before the baseline is counted.
  // In the next 600 ms video must not move at all, while audio at 50 packets a second brings about
  // 30, well over the 10 asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const size_t video = gw.count("frame", "kind", 0, "video");
  const size_t audio = gw.count("frame", "kind", 0, "audio");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(gw.count("frame", "kind", 0, "video"), video);
  EXPECT_GT(gw.count("frame", "kind", 0, "audio"), audio + 10);
  gw.send(R"({"streamType": 3})");
  EXPECT_TRUE(
      streamer_wait_for([&] { return gw.count("frame", "kind", 0, "video") > video + 5; }, 5000));

  // Speaker on, talk-back reaches the application, speaker off.
  gw.send(R"({"speaker": 1, "codec": 105, "sample": 8000, "bits": 16, "channels": 1})");
  EXPECT_TRUE(streamer_wait_for([] { return count_event(TRANS_SPEAKER_START) == 1; }, 5000));
  gw.send(R"({"talk_hex": "00112233445566778899aabbccddeeff0011"})");
  EXPECT_TRUE(streamer_wait_for(
      [] {
        std::lock_guard<std::mutex> g(g_m);
        return !g_talk.empty();
      },
      5000));
  {
    std::lock_guard<std::mutex> g(g_m);
    ASSERT_EQ(g_talk.size(), 1u);
    EXPECT_EQ(g_talk[0].audio_codec, 105u);
    EXPECT_EQ(g_talk[0].audio_sample, 8000u);
    EXPECT_EQ(g_talk[0].audio_databits, 16u);
    // The payload sent was 18 bytes ending in 0x11, so the size and last byte show that it arrived
    // whole with nothing added.
    EXPECT_EQ(g_talk_data[0].size(), 18u);
    EXPECT_EQ(g_talk_data[0][17], 0x11);
  }
  // Counted from a baseline, so the check asks for exactly one further stop event whatever came
  // before.
  const int stops = count_event(TRANS_SPEAKER_STOP);
  gw.send(R"({"speaker": 0})");
  EXPECT_TRUE(
      streamer_wait_for([&] { return count_event(TRANS_SPEAKER_STOP) == stops + 1; }, 5000));

  // A stop naming another session changes nothing; the session's own stop ends it.
  EXPECT_EQ(stop_order(kSid2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(streaming_state(), 1u);
  EXPECT_EQ(count_event(TRANS_STREAMING_STOP), 0);
  EXPECT_EQ(stop_order(kSid), 0);
  EXPECT_TRUE(streamer_wait_for([] { return streaming_state() == 0; }, 5000));
  EXPECT_TRUE(gw.wait("closed"));
  EXPECT_EQ(count_event(TRANS_STREAMING_STOP), 1);

  // Every frame arrived signed and decryptable with the ordered stream's description.
  EXPECT_EQ(gw.count("refused"), 0u);
  for (cJSON* e : gw.events("frame")) {
    if (cJSON_GetObjectItem(e, "bit")->valueint == 2) {
      EXPECT_EQ(cJSON_GetObjectItem(e, "w")->valueint, 320);
      EXPECT_EQ(cJSON_GetObjectItem(e, "h")->valueint, 240);
      EXPECT_EQ(cJSON_GetObjectItem(e, "fps")->valueint, 25);
      EXPECT_EQ(cJSON_GetObjectItem(e, "codec")->valueint, 2);
    } else {
      EXPECT_EQ(cJSON_GetObjectItem(e, "rate")->valueint, 8000);
      EXPECT_EQ(cJSON_GetObjectItem(e, "codec")->valueint, 105);
    }
  }
  // Each stream in pts order, and the two interleaved: once video has caught up from its
  // starting I frame (at most a GOP back), no frame trails the other stream by more than one
  // video frame.
  std::map<int, uint64_t> last;
  // One GOP is a second and 100 ms are added as margin. If the first frames start at 1000000, the
  // check between the streams begins after pts 2100000. The wait for 40 video frames guarantees
  // the two entries read here.
  const uint64_t settled = std::min(sent[0].second, sent[1].second) + 1100000;
  for (auto [bit, pts] : sent) {
    const int other = bit == 1 ? 2 : 1;
    // The map yields 0 for a stream not seen yet, so its first frame passes. The lookup adds this
    // stream's own entry alone, which keeps last.count(other) false until the other stream has had
    // a frame.
    EXPECT_GT(pts, last[bit]) << "stream " << bit;
    if (pts > settled && last.count(other)) {
      // The slack is one 40 ms video frame: with audio at 2240000, video at 2200000 still passes
      // and video at 2180000 fails.
      EXPECT_GE(pts + 40000, last[other]) << "stream " << bit << " fell behind";
    }
    last[bit] = pts;
  }
  const std::string v = dir_ + "/out/v2.h264";
  const std::string probe = shell_output("ffprobe -v error -show_streams " + v + " 2>&1");
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
  // At this log level ffmpeg prints errors alone, and stderr is merged into the result, so empty
  // text means the whole file decoded.
  EXPECT_EQ(shell_output("ffmpeg -v error -i " + v + " -f null - 2>&1"), "");
  // Raw mu-law has no header, so format, rate and channel count must be given.
  EXPECT_EQ(shell_output("ffmpeg -v error -f mulaw -ar 8000 -ac 1 -i " + dir_ +
                         "/out/a.raw -f null - 2>&1"),
            "");
  // More than 8000 bytes is more than one second of audio.
  EXPECT_GT(slurp(dir_ + "/out/a.raw").size(), 8000u);
  EXPECT_TRUE(no_secret_logged());
}

TEST_F(Streamer, ANewStartClosesTheRunningSessionFirst) {
  ASSERT_TRUE(make());
  Standin a, b;
  ASSERT_TRUE(a.start(dir_ + "/a", "ok"));
  ASSERT_TRUE(b.start(dir_ + "/b", "ok", kSid2));
  ASSERT_EQ(order("127.0.0.1", a.port(), kSid, 3), 0);
  ASSERT_TRUE(a.wait("login", "ok", 1));
  ASSERT_TRUE(streamer_wait_for([] { return count_event(TRANS_STREAMING_START) == 1; }, 5000));
  // A second start while a session is running is refused with its own code and leaves the session
  // alone.
  EXPECT_EQ(GetTStreamerInstance()->StartStreaming(), -938);

  ASSERT_EQ(order("127.0.0.1", b.port(), kSid2, 1), 0);
  ASSERT_TRUE(b.wait("login", "ok", 1));
  // Checked without waiting: by the time b has accepted the login, a must already have reported
  // its close. The single connection shows that a was not called again.
  EXPECT_EQ(a.count("closed"), 1u);
  EXPECT_EQ(a.count("connected"), 1u);
  ASSERT_TRUE(streamer_wait_for([] { return count_event(TRANS_STREAMING_START) == 2; }, 5000));
  {
    std::lock_guard<std::mutex> g(g_m);
    auto first_stop =
        std::find(g_streamer_events.begin(), g_streamer_events.end(), TRANS_STREAMING_STOP);
    // The search for the second start resumes one past the first, which is known to exist because
    // two starts were just counted. Had there been no stop, first_stop would be end() and the
    // comparison would fail.
    auto second_start = std::find(
        std::find(g_streamer_events.begin(), g_streamer_events.end(), TRANS_STREAMING_START) + 1,
        g_streamer_events.end(), TRANS_STREAMING_START);
    EXPECT_LT(first_stop, second_start);
  }
  // Pausing (private mode) closes the session; resuming opens nothing by itself. The pause is a
  // request to the streamer's thread, which closes the socket before it leaves the state.
  GetTStreamerInstance()->PauseStreaming();
  EXPECT_TRUE(b.wait("closed"));
  EXPECT_TRUE(streamer_wait_for([] { return streaming_state() == 0; }, 5000));
  GetTStreamerInstance()->ResumeStreaming();
  // A fresh order is what opens the connection after the resume. The total of two connections at
  // the end of the test confirms that the resume added none.
  ASSERT_EQ(order("127.0.0.1", b.port(), kSid2, 1), 0);
  ASSERT_TRUE(b.wait("login", "ok", 1, 2));

  // The server's stop (36 bytes, no body) ends the session without a reconnect.
  b.send(R"({"stop": true})");
  EXPECT_TRUE(streamer_wait_for([] { return streaming_state() == 0; }, 5000));
  // Longer than the first back-off of 1000 ms, so a reconnect would have shown up by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(b.count("connected"), 2u);
}

// Servers that do not prove themselves or refuse the device: no media, the session ends (or
// waits, bounded, for a server that still may), and nobody is called again at once.
TEST_F(Streamer, UnverifiedOrRefusingServersGetNoMedia) {
  // badsig and deny must end the session, whereas early200 leaves it open in state 1 with no stop
  // event. None of the three may lead to a start event or a frame.
  struct Case {
    const char* mode;
    bool ends;  // the session ends with event 101
  } cases[] = {{"badsig", true}, {"deny", true}, {"early200", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      std::lock_guard<std::mutex> g(g_m);
      g_streamer_events.clear();
    }
    ASSERT_TRUE(make());
    // Puts a packet in the audio ring, so there is something to send and the absence of frames
    // means something. The 20 bytes are simply the front of the device id.
    vexo_ipc_ring_buffer_append_data(9, reinterpret_cast<const uint8_t*>(kStreamerDev), 20,
                                     E_AUDIO_FRAME, 1);
    Standin gw;
    ASSERT_TRUE(gw.start(dir_ + "/" + c.mode, c.mode));
    ASSERT_EQ(order("127.0.0.1", gw.port(), kSid, 1), 0);
    ASSERT_TRUE(gw.wait("login_request"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count_event(TRANS_STREAMING_START), 0);
    EXPECT_EQ(gw.count("frame"), 0u);
    EXPECT_EQ(gw.count("connected"), 1u);
    EXPECT_EQ(streaming_state(), c.ends ? 0u : 1u);
    EXPECT_EQ(count_event(TRANS_STREAMING_STOP), c.ends ? 1 : 0);
    streamer_reset_for_restart();
  }
  EXPECT_TRUE(transfertest::log_contains("auth complete before the server was verified"));
  EXPECT_TRUE(no_secret_logged());
}

TEST_F(Streamer, TalkBackBeforeLoginIsDroppedAndBadLengthsCloseTheConnection) {
  ASSERT_TRUE(make());
  Standin gw;
  ASSERT_TRUE(gw.start(dir_ + "/gw", "silent"));
  ASSERT_EQ(order("127.0.0.1", gw.port(), kSid, 1), 0);
  ASSERT_TRUE(gw.wait("login_request"));
  // In this mode the login is never answered, so talk-back arrives on a connection that is not
  // authorised and must not reach on_talk.
  gw.send(R"({"talk_hex": "00112233445566778899aabbccddeeff"})");
  ASSERT_TRUE(streamer_wait_for([] { return transfertest::log_contains("Not auth ready"); }, 5000));
  {
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_TRUE(g_talk.empty());
  }
  // A head announcing 4 GB: refused on the head, the connection opened again after a second.
  gw.send(R"({"raw_hex": "0000000100000004fffffff030303030303030303030303030303030"})");
  // Waits for the second connection. This test runs in real time, so the 5000 ms leave room for
  // the one-second back-off.
  ASSERT_TRUE(gw.wait("connected", nullptr, 0, 2, 5000));
  EXPECT_TRUE(transfertest::log_contains("frame len error"));
  EXPECT_TRUE(transfertest::log_contains("reconnect in 1000 ms"));
}

// Reconnects back off from 1 s, doubling up to 60 s, on the injected clock.
TEST_F(Streamer, ReconnectsBackOffDoublingToAMinute) {
  clock_.real_us = 200;
  // Installed before the order, so that the reconnect waits run on it and over three minutes of
  // back-off pass quickly.
  gw::base::set_clock(&clock_);
  ASSERT_TRUE(make());
  Standin gw;
  ASSERT_TRUE(gw.start(dir_ + "/gw", "close"));
  const uint64_t t0 = clock_.now_ms();
  ASSERT_EQ(order("127.0.0.1", gw.port(), kSid, 1), 0);
  ASSERT_TRUE(gw.wait("connected", nullptr, 0, 10, 30000));
  streamer_reset_for_restart();
  std::vector<std::string> waits;
  // The marker is 13 characters long, and the text from there to the next space is the number:
  // "reconnect in 4000 ms" yields "4000".
  for (const auto& l : transfertest::log_lines())
    if (auto at = l.find("reconnect in "); at != std::string::npos)
      waits.push_back(l.substr(at + 13, l.find(' ', at + 13) - at - 13));
  // Must hold before the resize, which would otherwise fill a short list with empty strings.
  ASSERT_GE(waits.size(), 8u);
  waits.resize(8);
  EXPECT_EQ(waits, (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "32000",
                                             "60000", "60000"}));
  // Ten connections need the first eight waits to have passed on the clock.
  EXPECT_GE(clock_.now_ms() - t0, 183000u);
}

TEST_F(Streamer, TheLoginWaitIsBounded) {
  clock_.real_us = 50;
  gw::base::set_clock(&clock_);
  // With a short poll the thread soon leaves a quiet socket and looks at the clock again, so the
  // login limit is noticed without long real pauses.
  streamer_set_poll_ms(1);
  ASSERT_TRUE(make());
  Standin gw;
  ASSERT_TRUE(gw.start(dir_ + "/gw", "silent"));
  const uint64_t t0 = clock_.now_ms();
  ASSERT_EQ(order("127.0.0.1", gw.port(), kSid, 1), 0);
  ASSERT_TRUE(gw.wait("connected", nullptr, 0, 2, 30000));
  EXPECT_TRUE(transfertest::log_contains("no login within 30000 ms"));
  // The second connection comes after the 30000 ms login limit and the first back-off of 1000 ms.
  EXPECT_GE(clock_.now_ms() - t0, 31000u);
}

// Orders from the cloud: malformed and overlong ones are refused without logging the password;
// nothing is taken while paused; "local" writes a file only where a dump path is set.
TEST_F(Streamer, OrdersAreCheckedAndLocalDumpIsASetting) {
  ASSERT_TRUE(make());
  const std::string long_host(300, 'h');
  // Each order breaks one rule: no header, no password, a port above 65535, a session id of 33
  // characters, and a password of 36. All must give the same result, -2.
  const char* bad[] = {
      R"({"msg":{"host":"a","port":1,"username":"u","password":"Pw9vQ2rT5yU8","streamType":1}})",
      R"({"header":{"sessionId":"s"},"msg":{"host":"a","port":1,"username":"u","streamType":1}})",
      R"({"header":{"sessionId":"s"},"msg":{"host":"a","port":70000,"username":"u","password":"Pw9vQ2rT5yU8","streamType":1}})",
      R"({"header":{"sessionId":"0123456789abcdef0123456789abcdefX"},"msg":{"host":"a","port":1,"username":"u","password":"Pw9vQ2rT5yU8","streamType":1}})",
      R"({"header":{"sessionId":"s"},"msg":{"host":"a","port":1,"username":"u","password":"Pw9vQ2rT5yU8Pw9vQ2rT5yU8Pw9vQ2rT5yU8","streamType":1}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    cJSON* m = cJSON_Parse(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(ProcessMqttMessage(m), -2);
    cJSON_Delete(m);
  }
  EXPECT_EQ(order(long_host, 1, kSid, 1), -2);
  EXPECT_EQ(ProcessMqttMessage(nullptr), -2);
  EXPECT_TRUE(no_secret_logged());

  GetTStreamerInstance()->PauseStreaming();
  // A paused streamer still accepts a well-formed order with 0, but drops it later, so the state
  // and the log have to be checked as well.
  EXPECT_EQ(order("127.0.0.1", 1, kSid, 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(streaming_state(), 0u);
  EXPECT_TRUE(transfertest::log_contains("streamer is paused!"));
  GetTStreamerInstance()->ResumeStreaming();

  // Without a dump path "local" is refused.
  ASSERT_EQ(order("local", 1, kSid, 2), 0);
  ASSERT_TRUE(
      streamer_wait_for([] { return transfertest::log_contains("host local refused"); }, 3000));
  EXPECT_EQ(streaming_state(), 0u);

  // With one, a 1000-byte I frame goes out as 28 + 44 + 1008 + 32 bytes of length 1084.
  const std::string dump = dir_ + "/dump.bin";
  streamer_set_local_dump(dump.c_str());
  std::vector<uint8_t> frame(1000, 0x5a);
  ASSERT_EQ(order("local", 1, kSid, 2), 0);
  ASSERT_TRUE(streamer_wait_for([] { return streaming_state() == 1; }, 3000));
  vexo_ipc_ring_buffer_append_data(0, frame.data(), 1000, E_VIDEO_I_FRAME, 5000);
  // The ring buffer may still hold frames of earlier tests: the record of pts 5000 is the one.
  std::vector<uint8_t> all;
  // Reads the dump afresh and walks it record by record, each step being the 28-byte head plus its
  // length. 72 bytes must be present because the pts occupies offsets 64 to 71. A record still
  // being written does not match, so the caller's poll tries again.
  auto record_at_5000 = [&]() -> long {
    all = slurp(dump);
    GwsHead h;
    for (size_t off = 0; off + 72 <= all.size(); off += 28 + h.length) {
      if (gws_head_decode(all.data() + off, all.size() - off, &h) != 0) return -1;
      if (plat::get_be64(all.data() + off + 64) == 5000u && off + 28 + h.length <= all.size())
        return static_cast<long>(off);
    }
    return -1;
  };
  ASSERT_TRUE(streamer_wait_for([&] { return record_at_5000() >= 0; }, 5000));
  EXPECT_EQ(stop_order(kSid), 0);
  // Reloads the file after the stop. The offset and the pointer taken from it hold for this
  // content of the vector, so the lambda must not run again below.
  const long at = record_at_5000();
  ASSERT_GE(at, 0);
  const uint8_t* bytes = all.data() + at;
  GwsHead h;
  ASSERT_EQ(gws_head_decode(bytes, all.size() - at, &h), 0);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.type, kGwsTypeI);
  // The length leaves out the 28-byte head: 44 + 1008 + 32 = 1084, and the whole record takes 1112
  // bytes.
  EXPECT_EQ(h.length, 1084u);
  EXPECT_EQ(plat::get_be32(bytes + 28), 2u);    // stream bit
  EXPECT_EQ(plat::get_be32(bytes + 44), 320u);  // width
  uint8_t sig[32];
  // The signature is computed over the first 72 bytes and the last 16 of the payload, which start
  // at offset 1064. The 32 signature bytes follow the payload at 1080.
  gws_sign(kLocalKey, bytes, 72, bytes + 72 + 1008 - 16, sig);
  EXPECT_EQ(memcmp(sig, bytes + 72 + 1008, 32), 0);
}

// The codec's refusals, decided on the head before anything is read or allocated.
TEST(GwStreamCodec, HeadsAreCheckedByTypeAndLength) {
  // Type 4 may be 36 long, or from 100 up to 4164; 84 is too short and 4180 too long. Type 3
  // starts at 104, and 105 is refused. Types 2 and 7 fail by type even with lengths that type 4
  // accepts, so the type is judged first.
  struct Case {
    uint32_t type, length;
    int want;
  } cases[] = {
      {4, 36, 0},           {4, 35, kGwsErrLen},   {4, 37, kGwsErrLen},
      {4, 84, kGwsErrLen},  {4, 100, 0},           {4, 101, kGwsErrLen},
      {4, 4164, 0},         {4, 4180, kGwsErrLen}, {3, 88, kGwsErrLen},
      {3, 104, 0},          {3, 105, kGwsErrLen},  {3, 0xFFFFFFF0, kGwsErrLen},
      {1, 4172, 0},         {0, 4173, kGwsErrLen}, {2, 100, kGwsErrType},
      {7, 36, kGwsErrType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.length));
    GwsHead h;
    h.type = c.type;
    h.length = c.length;
    EXPECT_EQ(gws_check_head(h), c.want);
  }
}

TEST(GwStreamCodec, ServerAuthorizationIsSplitAtTheFirstComma) {
  // The names before the equals signs are not checked and the values may be empty, as "s=,r="
  // shows. Later commas stay in the second value, giving "1,x=2". A missing comma or equals sign
  // gives -1.
  struct Case {
    const char* text;
    int want;
    const char* sig;
    const char* rnd;
  } cases[] = {
      {"signature=ab12,random=ff00", 0, "ab12", "ff00"}, {"s=,r=", 0, "", ""},
      {"signature=ab12 random=ff00", -1, "", ""},        {"signature,random", -1, "", ""},
      {"signature=ab,random=1,x=2", 0, "ab", "1,x=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char sig[65] = {}, rnd[65] = {};
    ASSERT_EQ(gws_split_authinfo(c.text, sig, rnd), c.want);
    if (c.want == 0) {
      EXPECT_STREQ(sig, c.sig);
      EXPECT_STREQ(rnd, c.rnd);
    }
  }
  // A value of 65 characters leaves no room for the terminator in a 65-byte buffer, so it is
  // refused with a code of its own instead of being cut.
  const std::string long_sig = "signature=" + std::string(65, 'a') + ",random=1";
  char sig[65], rnd[65];
  EXPECT_EQ(gws_split_authinfo(long_sig.c_str(), sig, rnd), -2);
}

}  // namespace
