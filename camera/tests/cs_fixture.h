// Cloud recording against the whole cloud double: its API hands out the media store, the slice
// duration and the key, its object store keeps every slice, and the independent reader in
// sim/media_slice reads them back. The SDK clock is real time plus an offset a test moves (the
// double's clock moves with it).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera/cloud_storage/cs_internal.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_records.h"
#include "notify_fixture.h"

namespace csfix {

using camera::cs::ctx;

// Zeroes the struct first, so channels not set here stay disabled. A GOP of 25 frames at 25 fps
// means one key frame a second. Video sits at index 0 and audio at index 9 of the same per-channel
// arrays.
inline IPC_AV_INFO_S av_720p(bool audio = true) {
  IPC_AV_INFO_S a{};
  a.channel_enable[0] = 1;
  a.video_codec[0] = 2;
  a.video_fps[0] = 25;
  a.video_gop[0] = 25;
  a.video_bitrate[0] = 1024;
  a.video_width[0] = 1280;
  a.video_height[0] = 720;
  if (audio) {
    a.channel_enable[9] = 1;
    a.audio_codec[9] = 101;
    a.audio_sample[9] = 8000;
    a.audio_databits[9] = 16;
  }
  return a;
}

// Returns what the command printed. When popen fails, *status is left as the caller set it, so
// initialise it before the call.
inline std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  // pclose waits for the child; one that a signal ended has no exit code and yields -1.
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// One cloud double serves the whole suite, while each test gets a fresh key-value store and clock.
// The recorder's ctx() is global to the process, so TearDown has to put it back for the next test.
class CsTest : public ::testing::Test {
 protected:
  static fulldbl::FullDouble* dbl;
  dpfix::Device dev{"gw1", notifyfix::kSchema};
  std::string kvs_dir_;

  static void SetUpTestSuite() {
    dbl = new fulldbl::FullDouble;
    ASSERT_TRUE(dbl->start());
    notifyfix::g_store_port = dbl->store_tls_port;
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override {
    dpfix::install(dev);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/gw_cs_kvs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    kvs_dir_ = tmpl;
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ws_db_uninit();
    ASSERT_EQ(ws_db_init((kvs_dir_ + "/").c_str(), kKey, sizeof kKey), 0);
    // Has to come before at(0), which works out the double's offset from g_base.
    notifyfix::g_base = time(nullptr);
    sdk_set_clock(&notifyfix::kClock);
    at(0);
    http_set_connect_map(notifyfix::to_store);
    // The double outlives each test, so its settings and recorded data are reset here.
    dbl->post("/cs/config", R"({"mode":"alltime","error":null,"mtu":10})");
    dbl->post("/cs/clear", "{}");
  }
  // The store is closed before its folder is deleted.
  void TearDown() override {
    camera::cs::release_buffers();
    ctx().inited = 0;
    ctx().enable = 0;
    ctx().upload_state = 0;
    __reset_event_list();
    http_set_connect_map(nullptr);
    sdk_set_clock(nullptr);
    ws_db_uninit();
    std::filesystem::remove_all(kvs_dir_);
  }
  static void at(int64_t secs) {
    notifyfix::g_offset = secs;
    // The double takes an offset from the present, not from g_base: at(100) called 3 s after SetUp
    // posts 97.
    const int64_t ahead = notifyfix::g_base + secs - time(nullptr);
    dbl->post("/time_offset", "{\"offset\":" + std::to_string(ahead) + "}");
    cloud_time_set(notifyfix::clock_utc());
  }
  // The clocks at POSIX second t.
  static void at_utc(uint32_t t) { at((int64_t)t - notifyfix::g_base.load()); }

  // The configuration and buffers the recorder thread would set up, without the thread.
  void Prepare(const IPC_AV_INFO_S& av = av_720p()) {
    // An ASSERT here ends only Prepare, not the calling test.
    ASSERT_EQ(__update_cloud_storage_config(), 0);
    ctx().av = av;
    ASSERT_EQ(camera::cs::prepare_buffers(av), 0);
    __check_md5_encrypt_key();
  }

  // One frame offered as the thread does: again after -2015. The first result.
  int Offer(uint32_t type, uint64_t ms, uint32_t size, uint8_t fill = 0x11) {
    std::vector<uint8_t> data(size, fill);
    // The fourth field is the time in 90 kHz ticks: 40 ms gives 3600.
    IPC_MEDIA_FRAME_S f{type, data.data(), size, ms * 90, ms};
    const int r = __upload_media_frame(&f);
    // The retry must succeed, yet the caller still gets kNewSlice and so can tell which frame
    // opened a slice.
    if (r == camera::cs::kNewSlice) {
      EXPECT_EQ(__upload_media_frame(&f), 0);
    }
    return r;
  }

  // The caller owns the tree and must free it with cJSON_Delete.
  static cJSON* Post(const std::string& path, const std::string& body) {
    return cJSON_Parse(dbl->post(path, body).c_str());
  }
  // The start ("start") and stop notices and event reports the double received.
  static std::vector<std::string> Notices(const char* kind) {
    // A kind starting with 'r' selects the event reports, unfiltered; any other selects the
    // notices whose kind matches exactly.
    cJSON* r = Post("/cs/notices", "{}");
    std::vector<std::string> out;
    cJSON* n;
    cJSON_ArrayForEach(n, cJSON_GetObjectItem(r, kind[0] == 'r' ? "reports" : "notices")) {
      cJSON* k = cJSON_GetObjectItem(n, "kind");
      if (kind[0] != 'r' && std::string(k->valuestring) != kind) continue;
      char* t = cJSON_PrintUnformatted(cJSON_GetObjectItem(n, "body"));
      out.push_back(t);
      cJSON_free(t);
      cJSON* checks = cJSON_GetObjectItem(n, "checks");
      // Fails the test even when the caller only counts entries, but just for entries that passed
      // the filter above.
      if (cJSON_GetArraySize(checks) > 0) {
        char* c = cJSON_PrintUnformatted(checks);
        ADD_FAILURE() << "the double's checks of " << out.back() << ": " << c;
        cJSON_free(c);
      }
    }
    cJSON_Delete(r);
    return out;
  }

  struct Group {
    uint32_t start = 0;
    std::string key_hex;
    // Stays -1 while the double gives no numeric stop.
    long stop = -1;
    std::vector<std::pair<std::string, std::string>> slices;  // name, body
  };
  static std::vector<Group> Groups() {
    cJSON* r = Post("/cs/groups", R"({"bodies":true})");
    std::vector<Group> out;
    cJSON* g;
    cJSON_ArrayForEach(g, cJSON_GetObjectItem(r, "groups")) {
      Group x;
      // valuedouble keeps times above 2147483647, where valueint would saturate.
      x.start = (uint32_t)cJSON_GetObjectItem(g, "start")->valuedouble;
      x.key_hex = cJSON_GetObjectItem(g, "key_hex")->valuestring;
      cJSON* st = cJSON_GetObjectItem(g, "stop");
      if (cJSON_IsNumber(st)) x.stop = (long)st->valuedouble;
      cJSON* s;
      cJSON_ArrayForEach(s, cJSON_GetObjectItem(g, "slices")) {
        std::string body;
        const char* b64 = cJSON_GetObjectItem(s, "b64")->valuestring;
        sdk_base64_decode(b64, strlen(b64), body);
        x.slices.emplace_back(cJSON_GetObjectItem(s, "name")->valuestring, body);
      }
      out.push_back(x);
    }
    cJSON_Delete(r);
    return out;
  }
  static std::vector<std::string> Names(const Group& g) {
    std::vector<std::string> n;
    for (auto& s : g.slices) n.push_back(s.first);
    return n;
  }

  // The sim/ reader over a group's slices: its summary line, *status its exit status.
  std::string Read(const Group& g, int* status, const std::string& extra = "") {
    // Lies inside the store's folder, so TearDown removes it too.
    const std::string dir = kvs_dir_ + "/g" + std::to_string(g.start);
    std::filesystem::create_directories(dir);
    std::string files;
    for (auto& s : g.slices) {
      // The temporary stream closes at the end of the statement, so the slice is fully written
      // before the reader starts.
      std::ofstream(dir + "/" + s.first, std::ios::binary) << s.second;
      files += " " + dir + "/" + s.first;
    }
    // Slices are passed in group order; stderr is merged so that the reader's errors show up in
    // the returned text.
    return run("/usr/bin/python3 " GW_SOURCE_DIR "/sim/media_slice/cloud_group.py " + extra + " " +
                   g.key_hex + files + " 2>&1",
               status);
  }
};
// inline lets several test sources include this header without duplicate definitions.
inline fulldbl::FullDouble* CsTest::dbl = nullptr;

}  // namespace csfix
