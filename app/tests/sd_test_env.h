// The SD card's tests: a temporary device root with the emulated board's card slot, a fake
// application clock (sleeps take no time, the wall clock is set by the test) and helpers for the
// card's files.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/dp/data_points.h"
#include "app/system/system_control.h"
#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/settings/app_settings.h"
#include "platform/board/board.h"
#include "platform/board/runner.h"
#include "platform/board/sd_card.h"
#include "platform/device_root.h"
#include "tests/fakes/fake_calls.h"

namespace sdt {

inline std::atomic<uint64_t> g_now{1000000};
inline std::atomic<long long> g_wall{0};
inline const APP_CLOCK_OPS_S kClock{
    [] { return g_now.load(); }, [](uint32_t ms) { g_now.fetch_add(ms); },
    [] { return static_cast<time_t>(g_wall.load()); }, [](time_t t) { return g_wall.store(t), 0; }};

// Local wall time of a date and time of day.
inline time_t local(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return mktime(&t);
}

// The data points reported to the cloud, as "<dp> <value>".
inline std::mutex g_report_mu;
inline std::vector<std::string> g_reports;
inline int record_report(const char*, uint8_t dp, int, void* value, uint32_t) {
  std::lock_guard lock(g_report_mu);
  g_reports.push_back(std::to_string(dp) + " " + std::to_string(*static_cast<int32_t*>(value)));
  return 0;
}
inline int count_reports(int dp, int value) {
  std::lock_guard lock(g_report_mu);
  int n = 0;
  for (const auto& r : g_reports) n += r == std::to_string(dp) + " " + std::to_string(value);
  return n;
}
inline void clear_reports() {
  std::lock_guard lock(g_report_mu);
  g_reports.clear();
}

// A command's output; "" when it cannot run.
inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace sdt

class SdTest : public ::testing::Test {
 protected:
  std::string root_;

  void SetUp() override {
    char tmpl[] = "/tmp/gw_app_sd_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_device_root(root_);
    plat::board_sd_start();  // a formatted card in the slot, nothing mounted
    AppClockInstall(&sdt::kClock);
    sdt::g_wall = sdt::local(2026, 5, 12, 8, 0, 9);
    gAppSettings.AlarmOnOff.store(0);
    gAppSettings.SdRecordOnOff.store(0);
    gMqttOnline.store(1);
    plat::run_clear_history();
    sdt::clear_reports();
    DpSetReporter(sdt::record_report);
    gLocalTimeOffset.store(0);
    fake_calls().clear();
  }
  void TearDown() override {
    AppClockInstall(nullptr);
    plat::run_set_exit_hook(nullptr);
    gMqttOnline.store(0);
    DpSetReporter(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string dev(const std::string& device_path) const { return root_ + device_path; }
  int mount_card() {
    return plat::run_program({"mount", "-t", "vfat", "/dev/mmcblk0p1", "/mnt/sdcard"});
  }
  // A file of `kib` KiB on the card that takes no disk space (the board counts its size).
  void card_file(const std::string& device_path, uint64_t kib = 0) {
    std::filesystem::create_directories(std::filesystem::path(dev(device_path)).parent_path());
    std::ofstream(dev(device_path)).close();
    std::filesystem::resize_file(dev(device_path), kib * 1024);
  }
  bool exists(const std::string& device_path) const {
    return std::filesystem::exists(dev(device_path));
  }
  // The runner's commands that start with `prefix`.
  static int ran(const std::string& prefix) {
    int n = 0;
    for (const auto& c : plat::run_history()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};
