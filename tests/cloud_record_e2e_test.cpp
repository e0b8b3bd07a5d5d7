// Cloud recording of the running gateway, set up as `scripts/run` sets it up: activated against
// the cloud double, whose order says "alltime", it records the main stream continuously; the
// double's store keeps the slices of one group, the reader in sim/ reassembles them, ffprobe
// decodes every frame at 1280x720 and ffmpeg the audio; an abort order closes the group and the
// start and stop notices match the slices; with "event" an MQTT 307 trigger records a group
// from the pre-record time before it.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tests/base_test_util.h"
#include "cloud/port/sdk_port.h"
#include "gateway_harness.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCloudRecordE2eDevice =
    "vexo5a21c7d9e04b3f68:Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N";
constexpr const char* kCloudRecordE2eToken = "AYdoorbell1234";

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class CloudRecordE2e : public ::testing::Test {
 protected:
  std::string top_, root_, cloud_, log_, dlog_;
  pid_t gateway_ = -1, double_ = -1;
  int ctl_ = 0, store_ = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/gw_cloudrec_e2e_XXXXXX";
    top_ = mkdtemp(tmpl);
    root_ = top_ + "/root";
    cloud_ = top_ + "/cloud";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(cloud_);
    log_ = top_ + "/gateway.log";
    dlog_ = top_ + "/double.log";
  }
  void TearDown() override {
    gwh::Stop(gateway_);
    gwh::Stop(double_);
    std::error_code ec;
    if (!HasFailure()) std::filesystem::remove_all(top_, ec);
  }
  std::string Post(const std::string& path, const std::string& body) {
    int status = 0;
    return Shell("curl -s -H @" + cloud_ + "/control.header -X POST --data-binary '" + body +
                     "' http://127.0.0.1:" + std::to_string(ctl_) + path,
                 &status);
  }

  void StartBoth() {
    double_ = gwh::Spawn({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/sim/cloud/double.py",
                          "--dir", cloud_, "--state", cloud_ + "/state.json", "--device-file",
                          gwh::DeviceFile(cloud_, kCloudRecordE2eDevice), "--token-file",
                          gwh::TokenFile(cloud_, kCloudRecordE2eToken)},
                         dlog_);
    ASSERT_TRUE(gwh::WaitFor([&] { return !gwh::ReadFile(cloud_ + "/double.json").empty(); }, 60s))
        << gwh::ReadFile(dlog_);
    auto num = [&](const char* k) { return gwh::DoubleNumber(cloud_, k); };
    ctl_ = num("ctl_port");
    store_ = num("store_tls_port");
    const int https = num("https_port"), mqtts = num("mqtts_port"), mqtt = num("mqtt_port");
    ASSERT_TRUE(ctl_ && store_ && https && mqtts);
    const std::string api = "https://localhost:" + std::to_string(https) + "/d.json";
    gateway_ = gwh::Spawn(
        {GW_GATEWAY_EXE, "--root", root_}, log_,
        gwh::HostNetEnv({"GW_CLOUD_CA_FILE=" + cloud_ + "/pki/ca.der", "GW_CLOUD_API_URL=" + api,
                         "GW_CLOUD_MQTT_HOST=localhost",
                         "GW_CLOUD_MQTTS_PORT=" + std::to_string(mqtts),
                         "GW_CLOUD_MQTT_PORT=" + std::to_string(mqtt),
                         "GW_CLOUD_STORE_ROUTE=store.test=127.0.0.1:" + std::to_string(store_),
                         "GW_CLOUD_LOG=2"}));
    ASSERT_TRUE(gwh::WaitFor(
        [&] { return gwh::ReadFile(log_).find("start-up done") != std::string::npos; }, 90s))
        << gwh::ReadFile(log_);
    std::string reply;
    ASSERT_TRUE(gwh::WaitFor(
        [&] {
          reply = gwh::BoardControl(root_, std::string("provision home - ") + kCloudRecordE2eToken);
          return reply != "error: the cloud side is still starting\n";
        },
        60s));
    ASSERT_EQ(reply, "ok\n");
    ASSERT_TRUE(gwh::WaitFor(
        [&] {
          return gwh::BoardControl(root_, "query cloud")
                     .rfind("{\"active_stat\":2,\"mqtt_online\":1,\"cloud_link\":\"online\"", 0) ==
                 0;
        },
        120s))
        << gwh::ReadFile(log_);
  }

  // The names of the gateway's threads (/proc/<pid>/task/*/comm).
  std::vector<std::string> ThreadNames() { return base_test::thread_names(gateway_); }

  static std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
  }

  // The device id the double gave at activation (its state file).
  std::string DevId() {
    cJSON* st = cJSON_Parse(gwh::ReadFile(cloud_ + "/state.json").c_str());
    cJSON* act = cJSON_GetObjectItem(st, "activated");
    const std::string id = act && act->child ? act->child->string : "";
    cJSON_Delete(st);
    return id;
  }
};

TEST_F(CloudRecordE2e, AllTimeRecordsAGroupThatDecodesWhole) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // Four slices of 10 s, then the order is withdrawn.
  auto slices_stored = [&] {
    const std::string g = Post("/cs/groups", "{}");
    size_t n = 0;
    for (size_t at = g.find(".media"); at != std::string::npos; at = g.find(".media", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(gwh::WaitFor([&] { return slices_stored() >= 4; }, 150s))
      << Post("/cs/groups", "{}") << gwh::ReadFile(log_);
  const std::string notices = Post("/cs/notices", "{}");
  cJSON* n = cJSON_Parse(notices.c_str());
  ASSERT_NE(n, nullptr) << notices;
  cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(n, "notices"), 0);
  ASSERT_NE(first, nullptr);
  cJSON_Delete(n);
  // MQTT 300 "abort": the open group is uploaded and closed.
  const std::string dev_id = DevId();
  ASSERT_FALSE(dev_id.empty());
  // The cloud withdraws the order, then tells the device.
  Post("/cs/config", R"({"mode":"max"})");
  Post("/camera/cmd", R"({"devId":")" + dev_id + R"(","protocol":300,"data":{"action":"abort"}})");
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return Post("/cs/notices", "{}").find("\"kind\": \"stop\"") != std::string::npos; },
      30s))
      << gwh::ReadFile(log_);

  cJSON* g = cJSON_Parse(Post("/cs/groups", R"({"bodies":true})").c_str());
  cJSON* groups = cJSON_GetObjectItem(g, "groups");
  ASSERT_EQ(cJSON_GetArraySize(groups), 1) << Post("/cs/groups", "{}");
  cJSON* group = cJSON_GetArrayItem(groups, 0);
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(group, "stop")));
  const std::string key = cJSON_GetObjectItem(group, "key_hex")->valuestring;
  std::string files;
  cJSON* s;
  int slices = 0;
  cJSON_ArrayForEach(s, cJSON_GetObjectItem(group, "slices")) {
    std::string body;
    const char* b64 = cJSON_GetObjectItem(s, "b64")->valuestring;
    ASSERT_EQ(sdk_base64_decode(b64, strlen(b64), body), 0);
    const std::string path = top_ + "/" + cJSON_GetObjectItem(s, "name")->valuestring;
    std::ofstream(path, std::ios::binary) << body;
    files += " " + path;
    ++slices;
  }
  cJSON_Delete(g);
  EXPECT_GE(slices, 4);
  int status = -1;
  const std::string summary =
      Shell("/usr/bin/python3 " GW_SOURCE_DIR "/sim/media_slice/cloud_group.py --video " + top_ +
                "/v.h264 --audio " + top_ + "/a.pcm " + key + files + " 2>&1",
            &status);
  ASSERT_EQ(status, 0) << summary;
  cJSON* sum = cJSON_Parse(summary.c_str());
  ASSERT_NE(sum, nullptr) << summary;
  const int video = cJSON_GetObjectItem(sum, "video")->valueint;
  const int audio = cJSON_GetObjectItem(sum, "audio")->valueint;
  cJSON_Delete(sum);
  EXPECT_GT(video, 0);  // the emulated encoder slows down on a loaded machine
  EXPECT_GT(audio, 0);
  const std::string probe = Shell(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,nb_read_frames -of csv=p=0 " +
          top_ + "/v.h264 2>&1",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe, "1280,720," + std::to_string(video) + "\n");
  const std::string pcm = Shell(
      "ffmpeg -v error -f s16le -ar 8000 -ac 1 -i " + top_ + "/a.pcm -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pcm, "");
  // The phone saves the group as an MP4 as long as the recording, whatever pace the encoder kept.
  const std::string saved =
      Shell("/usr/bin/python3 " GW_SOURCE_DIR "/sim/phone/cloud_record.py --cloud " + cloud_ +
                " fetch --out " + top_ + "/phone",
            &status);
  ASSERT_EQ(status, 0) << saved;
  cJSON* sv = cJSON_Parse(saved.c_str());
  ASSERT_NE(sv, nullptr) << saved;
  // The video's own span: the microphone's records may run on past the last frame, whose
  // encoding lags, so the group's first-to-last stamp is no measure of the video alone.
  const double frames = cJSON_GetObjectItem(sv, "video")->valuedouble;
  const double fps = cJSON_GetObjectItem(sv, "video_fps")->valuedouble;
  ASSERT_GT(fps, 0) << saved;
  const double recorded = (frames - 1) / fps;
  EXPECT_LE(recorded, (cJSON_GetObjectItem(sv, "last_ts")->valuedouble -
                       cJSON_GetObjectItem(sv, "first_ts")->valuedouble) /
                              1000 +
                          0.001)
      << saved;
  const char* mp4_file = cJSON_GetStringValue(cJSON_GetObjectItem(sv, "mp4_file"));
  ASSERT_NE(mp4_file, nullptr) << saved;
  const std::string mp4 = mp4_file;
  cJSON_Delete(sv);
  const double played = std::atof(Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                        "stream=duration -of csv=p=0 " +
                                            mp4,
                                        &status)
                                      .c_str());
  EXPECT_NEAR(played, recorded, 1.0) << mp4;
  // One start (after any key exchange) and one stop for the one group.
  const std::string all = Post("/cs/notices", "{}");
  size_t stops = 0;
  for (size_t at = all.find("\"kind\": \"stop\""); at != std::string::npos;
       at = all.find("\"kind\": \"stop\"", at + 1))
    ++stops;
  EXPECT_EQ(stops, 1u) << all;

  // The cloud orders event recording; an MQTT 307 "record" trigger records a group that begins
  // the pre-record time (2 s) before the event.
  Post("/cs/config", R"({"mode":"event"})");
  Post("/camera/cmd", R"({"devId":")" + dev_id +
                          R"(","protocol":300,"data":{"action":"store","storeMode":"event"}})");
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(log_).find("store mode update to event") != std::string::npos; },
      30s));
  // The all-time group was read up to the order; an event's pre-record never goes back over
  // frames already given to it. Let the camera make the pre-record and an I-frame period anew
  // (100 frames at 25 a second), with room for a slowed encoder, before the event.
  std::this_thread::sleep_for(6s);
  Post("/camera/cmd",
       R"({"devId":")" + dev_id +
           R"(","protocol":307,"data":{"action":"record","duration":5,"ext":{"sourceId":"e2e"}}})");
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        const std::string a = Post("/cs/notices", "{}");
        size_t k = 0;
        for (size_t at = a.find("\"kind\": \"stop\""); at != std::string::npos;
             at = a.find("\"kind\": \"stop\"", at + 1))
          ++k;
        return k == 2;
      },
      60s))
      << gwh::ReadFile(log_);
  cJSON* view = cJSON_Parse(Post("/cs/notices", "{}").c_str());
  cJSON* report = cJSON_GetArrayItem(cJSON_GetObjectItem(view, "reports"), 0);
  ASSERT_NE(report, nullptr);
  cJSON* body = cJSON_GetObjectItem(report, "body");
  const long event_start = (long)cJSON_GetObjectItem(body, "startTime")->valuedouble;
  // The report goes out as the recorder takes the event up, just after it anchored the group.
  const double taken_up = cJSON_GetObjectItem(report, "time")->valuedouble;
  EXPECT_NE(cJSON_GetObjectItem(body, "sourceId"), nullptr);
  cJSON_Delete(view);
  cJSON* gv = cJSON_Parse(Post("/cs/groups", R"({"bodies":true})").c_str());
  cJSON* last = cJSON_GetArrayItem(cJSON_GetObjectItem(gv, "groups"), 1);
  ASSERT_NE(last, nullptr);
  const long group_start = (long)cJSON_GetObjectItem(last, "start")->valuedouble;
  // The video records' heads (type, stamp), slice by slice: the heads are not encrypted.
  std::vector<std::pair<uint32_t, uint64_t>> video_heads;
  cJSON_ArrayForEach(s, cJSON_GetObjectItem(last, "slices")) {
    std::string body;
    const char* b64 = cJSON_GetObjectItem(s, "b64")->valuestring;
    ASSERT_EQ(sdk_base64_decode(b64, strlen(b64), body), 0);
    for (size_t at = 0; at + 24 <= body.size();) {
      uint32_t type = 0, size = 0;
      uint64_t ms = 0;
      memcpy(&type, body.data() + at, 4);
      memcpy(&size, body.data() + at + 4, 4);
      memcpy(&ms, body.data() + at + 8, 8);
      if (type != 3) video_heads.emplace_back(type, ms);
      at += 24 + size;
    }
  }
  cJSON_Delete(gv);
  ASSERT_FALSE(video_heads.empty());
  // Pre-recorded from the ring buffer: the group opens at the second of the newest I frame that
  // lay at least fps x 2 s = 50 frames back when the recorder took the event up. The main stream
  // has an I frame every 50 frames, so that I frame was 50 to 99 frames back: about 2 to 4 s at
  // 25 frames a second, but 10 to 20 s when a loaded machine encodes 5 frames a second. The
  // frames counted are bounded, not the seconds.
  constexpr long kPreFrames = 25 * 2, kGop = 50;
  EXPECT_EQ(video_heads.front().first, 1u);
  EXPECT_EQ((long)(video_heads.front().second / 1000), group_start);
  // Stamped before the event: appended before the recorder anchored. Stamped by the time it was
  // taken up (the frames' clock never runs ahead of the double's): at least the 50 back.
  long before_event = 0, by_take_up = 0;
  for (const auto& h : video_heads) {
    before_event += h.second < (uint64_t)event_start * 1000;
    by_take_up += (double)h.second <= taken_up * 1000;
  }
  EXPECT_LE(before_event, kPreFrames + kGop - 1);
  EXPECT_GE(by_take_up, kPreFrames);
  EXPECT_GE(event_start - group_start, 1);
}

// The running gateway's long-lived threads carry their names (at most 15 characters reach the
// kernel), and the cloud's event triggers leave no thread behind.
TEST_F(CloudRecordE2e, ThreadsAreNamedAndTriggersLeaveNoneBehind) {
  StartBoth();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> wanted = {"cloud_storage", "p2p_mqtt", "p2p_speaker", "p2p_detect",
                                           "streamer", "vexo_p2p", "vexo_p2p_async_",
                                           "vexo_p2p_mqtt_t", "vexo_p2p_lan_ta", "sys_timer",
                                           "cmmod", "mq_cntl_ta", "video_msg",
                                           // the last the cloud side starts: its start-up is done
                                           "thread_md_proc"};
  std::vector<std::string> missing;
  const bool all = gwh::WaitFor(
      [&] {
        const auto names = ThreadNames();
        missing.clear();
        for (const auto& w : wanted)
          if (std::find(names.begin(), names.end(), w) == names.end()) missing.push_back(w);
        return missing.empty();
      },
      60s);
  EXPECT_TRUE(all) << "missing " << Joined(missing) << "; threads: " << Joined(ThreadNames());

  // Twenty 307 triggers, each on a task of its own, leave the thread count as it was.
  const std::string dev_id = DevId();
  const std::vector<std::string> before = ThreadNames();
  for (int i = 0; i < 20; ++i) {
    Post("/camera/cmd", R"({"devId":")" + dev_id +
                            R"(","protocol":307,"data":{"action":"video","duration":5,"ext":{}}})");
  }
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(log_).find("unsupported action") != std::string::npos; }, 30s))
      << gwh::ReadFile(log_);
  EXPECT_TRUE(gwh::WaitFor([&] { return ThreadNames().size() <= before.size(); }, 30s))
      << "before the triggers: " << Joined(before) << "\nafter: " << Joined(ThreadNames());
}

// The double away for 15 s (its process stopped) in the middle of all-time recording: no slice
// that was ready is dropped, and the seconds the cloud misses are printed (what the ring buffer
// cannot hold while the store is away).
TEST_F(CloudRecordE2e, AShortOutageLosesNoReadySlice) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  auto slices = [&](std::vector<std::pair<long, long>>* out) {  // group start, offset
    out->clear();
    cJSON* g = cJSON_Parse(Post("/cs/groups", "{}").c_str());
    cJSON* group;
    cJSON_ArrayForEach(group, cJSON_GetObjectItem(g, "groups")) {
      const long start = (long)cJSON_GetObjectItem(group, "start")->valuedouble;
      cJSON* s;
      cJSON_ArrayForEach(s, cJSON_GetObjectItem(group, "slices")) {
        out->push_back({start, (long)cJSON_GetObjectItem(s, "offset")->valuedouble});
      }
    }
    cJSON_Delete(g);
    return out->size();
  };
  std::vector<std::pair<long, long>> got;
  ASSERT_TRUE(gwh::WaitFor([&] { return slices(&got) >= 2; }, 150s)) << gwh::ReadFile(log_);
  const long away = (long)time(nullptr);
  kill(double_, SIGSTOP);
  std::this_thread::sleep_for(15s);
  kill(double_, SIGCONT);
  const size_t before = got.size();
  ASSERT_TRUE(gwh::WaitFor([&] { return slices(&got) >= before + 4; }, 150s))
      << Post("/cs/groups", "{}") << gwh::ReadFile(log_);
  // Slices in time order; a slice covers from its start to the next one's (10 s at most).
  std::vector<long> starts;
  for (auto [g, off] : got) starts.push_back(g + off);
  std::sort(starts.begin(), starts.end());
  // What the outage cost: the gaps beside it. A loaded machine's recorder that fell behind skips
  // to a newer I frame elsewhere too; those gaps are its pace, not the outage's.
  long missed = 0, missed_beside = 0;
  for (size_t i = 1; i < starts.size(); ++i) {
    const long gap = starts[i] - starts[i - 1] - 10;
    if (gap <= 0) continue;
    missed += gap;
    if (starts[i] >= away && starts[i - 1] <= away + 15) missed_beside += gap;
  }
  std::printf(
      "outage of 15 s from %ld: %ld s of video missing at the cloud, %ld beside it; slices %s\n",
      away, missed, missed_beside, Post("/cs/groups", "{}").c_str());
  EXPECT_EQ(gwh::ReadFile(log_).find(" lost: "), std::string::npos);
  // The outage, and the slice a recorder coming back late may skip to its next I frame.
  EXPECT_LE(missed_beside, 15 + 10);
}

}  // namespace
