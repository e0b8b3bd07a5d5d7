// The facade's time, upgrade, low-power and provisioning operations: the rules they hold (progress
// throttle, heartbeat, QR-code text, hop time, local time) in tables on the injected clock, and
// the cloud calls they make against the cloud double.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "camera/facade/ipc_service.h"
#include "camera_cloud_fixture.h"
#include "cloud/records/gw_cntl.h"
#include "log_capture.h"
#include "platform/device_root.h"

namespace {

// The throttle keeps its state between rows, so the rows only make sense in this order. Each
// report is measured against the last one sent, not the last one asked for: 10 goes out, 15 is 5
// above it and is held back, 18 is 8 above it and goes. At 1000 ms 20 is held back, and at 2000 ms
// 21 goes because 18 went out at 0 ms.
TEST(IpcService, ProgressReportsAreThinnedWithinASecond) {
  gw::base::ScopedManualClock clock(1'000'000);
  // Forgets the service time that an earlier test may have set; the reset at the end does the same
  // for the tests that follow.
  gw::base::time_reset();
  uni_set_posix_time(1'700'000'000, TIME_SRC_CLOUD);
  struct Step {
    uint32_t after_ms;
    uint32_t percent;
    bool sent;
  } steps[] = {
      {0, 10, true},                      // first report
      {0, 15, false},                     // same second, +5
      {0, 18, true},                      // +8
      {1000, 20, false},                  // the next second, +2
      {1000, 21, true},                   // two seconds after the last one sent
      {0, 50, true},     {0, 40, true},   // a decrease always passes
      {0, 94, true},     {0, 96, true},   // from 95 on every increase passes
      {0, 97, true},     {0, 97, false},  // no increase
  };
  LogCapture log(LOG_LEVEL_DEBUG);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.after_ms) + " ms, " + std::to_string(s.percent) + "%");
    clock->advance(s.after_ms);
    // Without this the second 97 would find the line that the first 97 left behind and look sent.
    log.clear();
    EXPECT_EQ(vexo_ipc_upgrade_progress_report(s.percent), 0);  // offline: logged, still 0
    EXPECT_EQ(!log.find("mqtt report download percent:" + std::to_string(s.percent)).empty(),
              s.sent);
  }
  EXPECT_EQ(vexo_ipc_upgrade_progress_report(101), -1);
  gw::base::time_reset();
}

TEST(IpcService, HeartbeatAndHopTimeBounds) {
  uint8_t buf[4] = {1, 1, 1, 1};
  uint32_t len = 1;
  EXPECT_EQ(vexo_ipc_get_heartbeat_data(buf, &len), -2);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(vexo_ipc_get_heartbeat_data(nullptr, &len), -2);
  // len carries the capacity in and the length out: a capacity of 1 is refused, 4 is accepted and
  // comes back as the 2 bytes written.
  len = sizeof buf;
  ASSERT_EQ(vexo_ipc_get_heartbeat_data(buf, &len), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], 0xF0);
  EXPECT_EQ(buf[1], 0x00);

  // Static because the hook is a plain function pointer: its lambda cannot capture a local. A
  // static also outlives one run of the test, hence the clear.
  static std::vector<uint32_t> set;
  set.clear();
  IPC_NETCFG_OPS_S ops{};
  ops.wf_nw_wifi_switch_signal_channel_time_set = [](uint32_t ms) { set.push_back(ms); };
  vexo_ipc_set_netcfg_ops(&ops);
  // The range is 100 to 2000 ms with both ends included, so 99 and 2001 sit just outside and give
  // -4, as does 0.
  struct {
    uint32_t ms;
    int result;
  } cases[] = {{99, -4}, {100, 0}, {2000, 0}, {2001, -4}, {0, -4}};
  for (const auto& c : cases) EXPECT_EQ(vexo_ipc_set_channel_hop_time(c.ms), c.result) << c.ms;
  EXPECT_EQ(set, (std::vector<uint32_t>{100, 2000}));
  vexo_ipc_set_netcfg_ops(nullptr);
  EXPECT_EQ(vexo_ipc_set_channel_hop_time(500), 0);  // no provisioning side: logged
}

// The zone adds 3600 s and the summer interval another 3600 s. 1704065400 is 23:30 UTC on the last
// day of 2023, so an hour later it is 00:30 on Monday 1 January 2024; 1 July 00:00 UTC falls
// inside the interval and becomes 02:00.
TEST(IpcService, LocalTimeHasMonthsFromOneAndFullYears) {
  gw::base::ScopedManualClock clock(1'000'000);
  gw::base::time_reset();
  ASSERT_EQ(uni_set_time_zone("+01:00"), 0);
  const DST_TIME_S summer[] = {{1711846800, 1729990800}};  // 31 Mar .. 27 Oct 2024
  uni_set_dst_intervals(summer, 1);
  uni_set_posix_time(1704065400, TIME_SRC_CLOUD);  // 31 Dec 2023 23:30 UTC
  struct Case {
    uint32_t utc;
    IPC_TIME_S local;  // sec, min, hour, mday, mon, year, wday
    int dls;
  } cases[] = {
      {1704065400, {0, 30, 0, 1, 1, 2024, 1}, 0},      // past midnight locally: a new year
      {1735685999, {59, 59, 23, 31, 12, 2024, 2}, 0},  // 31 Dec 2024 22:59:59 UTC
      {1719792000, {0, 0, 2, 1, 7, 2024, 1}, 1},       // 1 Jul 2024: zone and summer hour
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc);
    IPC_TIME_S t{};
    ASSERT_EQ(vexo_ipc_get_local_time(c.utc, &t), 0);
    EXPECT_EQ(std::memcmp(&t, &c.local, sizeof t), 0)
        << t.tm_year << "-" << t.tm_mon << "-" << t.tm_mday << " " << t.tm_hour << ":" << t.tm_min
        << ":" << t.tm_sec << " wday " << t.tm_wday;
    // Neither 0 nor 1, so a call that succeeds without writing its answer fails the comparison.
    int32_t dls = -1;
    ASSERT_EQ(vexo_ipc_check_in_dls(c.utc, &dls), 0);
    EXPECT_EQ(dls, c.dls);
  }
  // The manual clock has not moved since the time was set, so now is still 23:30 UTC: the local
  // year is 2024 while the UTC year is 2023.
  IPC_TIME_S now{};
  ASSERT_EQ(vexo_ipc_get_current_local_time(&now), 0);
  EXPECT_EQ(now.tm_year, 2024);
  ASSERT_EQ(vexo_ipc_get_utc_tm(&now), 0);
  EXPECT_EQ(now.tm_year, 2023);
  EXPECT_EQ(now.tm_mon, 12);
  EXPECT_EQ(vexo_ipc_get_local_time(0, nullptr), -2);
  EXPECT_EQ(vexo_ipc_check_in_dls(0, nullptr), -2);
  gw::base::time_reset();
}

// Free memory is the free and the cached part without the buffers: 10000 + 3000 = 13000 kB. The
// second layout gives bytes, so 10240000 / 1024 + 3072000 / 1024 comes to the same 13000. A Mem
// line without numbers gives -1 and leaves the result at 0.
TEST(IpcService, FreeMemoryInBothFormats) {
  char tmpl[] = "/tmp/gw_meminfo_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  plat::set_device_root(root);
  std::filesystem::create_directories(root + "/proc");
  struct {
    const char* text;
    int result;
    uint32_t kb;
  } cases[] = {
      {"MemTotal:  61440 kB\nMemFree:  10000 kB\nBuffers:  200 kB\nCached:  3000 kB\n", 0, 13000},
      {"        total:    used:    free:  shared: buffers:  cached:\n"
       "Mem:  62914560 52674560 10240000 0 204800 3072000\n",
       0, 13000},
      {"Mem:\n", -1, 0},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // text is in the file before the call reads it.
    std::ofstream(root + "/proc/meminfo") << c.text;
    uint32_t kb = 0;
    EXPECT_EQ(__get_free_memory(&kb), c.result) << c.text;
    EXPECT_EQ(kb, c.kb) << c.text;
  }
  plat::set_device_root("/");
  std::filesystem::remove_all(root);
}

// The facade against the cloud double: the forced time sync, the QR-code text and the token of
// the multicast configuration.
struct IpcServiceCloud : ::testing::Test {
  static camfix::CloudAndStore* env;
  static void SetUpTestSuite() {
    env = new camfix::CloudAndStore;
    ASSERT_TRUE(env->start());
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
};
camfix::CloudAndStore* IpcServiceCloud::env = nullptr;

TEST_F(IpcServiceCloud, ForcedTimeMakesOneCloudCall) {
  gw::base::time_reset();
  ASSERT_EQ(uni_set_time_zone("+02:00"), 0);
  int32_t utc = 0, zone = 0;
  EXPECT_EQ(vexo_ipc_get_service_time(&utc, &zone), -1);
  EXPECT_EQ(vexo_ipc_get_service_time(nullptr, &zone), -2);
  // The double is shared by the suite, so calls are counted as a difference from here.
  const int before = env->count("vexo.device.timer.count");
  ASSERT_EQ(vexo_ipc_get_service_time_force(&utc, &zone), 0);
  EXPECT_EQ(env->count("vexo.device.timer.count"), before + 1);
  EXPECT_NEAR(utc, static_cast<int32_t>(time(nullptr)), 5);
  EXPECT_EQ(zone, 7200);
  ASSERT_EQ(vexo_ipc_get_service_time_force(&utc, &zone), 0);  // synced: no further call
  EXPECT_EQ(env->count("vexo.device.timer.count"), before + 1);
}

// The rows share one permission to configure, given by vexo_ipc_qrcode_recon_init. The three
// failing texts do not use it up; the first good one does, after which the next good text still
// returns 0 but stores nothing until the init is called again. Of the 11 characters of t the first
// 10 are kept, split over region and token.
TEST_F(IpcServiceCloud, QrCodeTextConfiguresTheRouterOnce) {
  GW_CNTL_S* g = get_gw_cntl();
  auto stored = [g] {
    gw_cntl_rec_lock();
    std::string s = std::string(g->gw_wsm.ssid) + "/" + g->gw_wsm.passwd + "/" + g->gw_wsm.region +
                    g->gw_wsm.token;
    gw_cntl_rec_unlock();
    return s;
  };
  auto reset = [g] {
    gw_cntl_rec_lock();
    std::memset(g->gw_wsm.ssid, 0, sizeof g->gw_wsm.ssid);
    std::memset(g->gw_wsm.passwd, 0, sizeof g->gw_wsm.passwd);
    std::memset(g->gw_wsm.region, 0, sizeof g->gw_wsm.region);
    std::memset(g->gw_wsm.token, 0, sizeof g->gw_wsm.token);
    g->gw_wsm.nc_tp = 0;
    gw_cntl_rec_unlock();
  };
  LogCapture log(LOG_LEVEL_TRACE);
  struct Case {
    const char* text;
    int source;
    int result;
    const char* stored;  // ssid/passwd/token after the call
  } cases[] = {
      {R"({"s":"home","t":"AYqrtok1234"})", 1, -2, "//"},
      {R"({"s":"home","t":)", 0, -802, "//"},
      {R"({"s":"home","p":"pw"})", 0, -803, "//"},
      {R"({"S":"home","T":"AYqrtok1234"})", 0, 0, "home//AYqrtok123"},         // no password
      {R"({"s":"other","p":"Sesame-Pass-9","t":"AYqrtok5678"})", 0, 0, "//"},  // once only
  };
  vexo_ipc_qrcode_recon_init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears what the row above stored, so that "//" means this call wrote nothing.
    reset();
    EXPECT_EQ(vexo_ipc_direct_connect(c.text, c.source), c.result);
    EXPECT_EQ(stored(), c.stored);
  }
  reset();
  vexo_ipc_qrcode_recon_init();
  EXPECT_EQ(vexo_ipc_direct_connect(R"({"s":"other","p":"Sesame-Pass-9","t":"AYqrtok5678"})", 0),
            0);
  EXPECT_EQ(stored(), "other/Sesame-Pass-9/AYqrtok567");
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find("Sesame-Pass-9"), std::string::npos) << l;
    EXPECT_EQ(l.find("qrtok5678"), std::string::npos) << l;
  }
}

// The third argument chooses the token: 1 asks the cloud for one, 0 takes the stored one. Null for
// the SSID and password falls back to the router's record.
TEST_F(IpcServiceCloud, MulticastConfigurationToken) {
  static std::string seen;
  IPC_NETCFG_OPS_S ops{};
  ops.thing_config_start = [](const char* s, const char* p, const char* t, int timeout) {
    seen = std::string(s) + "/" + p + "/" + t + "/" + std::to_string(timeout);
    return 0;
  };
  vexo_ipc_set_netcfg_ops(&ops);
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  std::snprintf(g->gw_wsm.ssid, sizeof g->gw_wsm.ssid, "router");
  std::snprintf(g->gw_wsm.passwd, sizeof g->gw_wsm.passwd, "Router-Pw-123");
  std::snprintf(g->gw_wsm.region, sizeof g->gw_wsm.region, "EU");
  std::snprintf(g->gw_wsm.token, sizeof g->gw_wsm.token, "tok00001");
  gw_cntl_rec_unlock();
  LogCapture log(LOG_LEVEL_TRACE);
  // Fetched: the region, then the cloud's token; else the stored token; no SSID: the router's.
  EXPECT_EQ(vexo_ipc_thing_config_start("lan", "pw", 1, 30), 0);
  // The cloud's token (8 characters and a key of 4), made anew for each call.
  EXPECT_TRUE(std::regex_match(seen, std::regex("lan/pw/EU[A-Za-z0-9]{12}/30"))) << seen;
  EXPECT_EQ(vexo_ipc_thing_config_start(nullptr, nullptr, 0, 10), 0);
  EXPECT_EQ(seen, "router/Router-Pw-123/tok00001/10");
  // The once flag makes only the next token request fail, so the error does not reach later calls.
  env->dbl.post("/fault",
                R"({"api":"vexo.device.token.create","fault":{"error":"X","once":true}})");
  seen.clear();
  EXPECT_NE(vexo_ipc_thing_config_start("lan", "pw", 1, 30), 0);
  EXPECT_EQ(seen, "");
  vexo_ipc_set_netcfg_ops(nullptr);
  EXPECT_EQ(vexo_ipc_thing_config_start("lan", "pw", 0, 30), -1);
  // Shows that the log was captured and may name the SSID, so that the absence of the secrets
  // below means something.
  EXPECT_FALSE(log.find("ready to broadcast with ssid router").empty());
  for (const auto& l : log.lines())
    for (const char* secret : {"Router-Pw-123", "tok00001", "tok12345ab"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

}  // namespace
