// The SD-card side of the application's top: the operations offered to the data points and the
// snapshot store, over the stand-ins of SD-card management and stream storage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/clock/app_clock.h"
#include "app/core/device_state.h"
#include "app/core/settings/app_settings.h"
#include "app/dp/data_points.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_operations.h"
#include "platform/device_root.h"
#include "tests/fakes/app_top_fake.h"
#include "tests/fakes/fake_calls.h"

namespace {

// Waits advance a fake time at once, so the format's pauses of seconds take none.
std::atomic<uint64_t> g_now{1000000};
const APP_CLOCK_OPS_S kFakeClock{
    [] { return g_now.load(); }, [](uint32_t ms) { g_now.fetch_add(ms); },
    [] { return static_cast<time_t>(1781265600); },  // a fixed local time
    [](time_t) { return 0; }};

// The SD-card reports that reached the cloud side, named after the report operation.
std::mutex g_report_mu;
std::vector<std::string> g_reports;
int record_report(const char*, uint8_t dp_id, int, void* value, uint32_t) {
  const int v = *static_cast<int32_t*>(value);
  std::lock_guard lock(g_report_mu);
  if (dp_id == 117) g_reports.push_back("report_sd_format_status(" + std::to_string(v) + ")");
  if (dp_id == 110)
    g_reports.push_back("IPC_APP_report_sd_status_changed(" + std::to_string(v) + ")");
  return 0;
}
std::vector<std::string> reports() {
  std::lock_guard lock(g_report_mu);
  return g_reports;
}
void clear_reports() {
  std::lock_guard lock(g_report_mu);
  g_reports.clear();
}

bool has_call(const std::vector<std::string>& calls, const std::string& call) {
  for (auto& c : calls)
    if (c == call) return true;
  return false;
}

class SdCardTest : public ::testing::Test {
 protected:
  std::string root_;
  void SetUp() override {
    char tmpl[] = "/tmp/gw_app_sd_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_device_root(root_);
    AppClockInstall(&kFakeClock);
    app_top_fake_clear();
    app_top_fake_set_sd_state(5);
    app_top_fake_set_free_size(0);
    fake_calls().clear();
    clear_reports();
    DpSetReporter(record_report);
    gMqttOnline = 1;
  }
  void TearDown() override {
    gMqttOnline = 0;
    DpSetReporter(nullptr);
    AppClockInstall(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
};

}  // namespace

TEST_F(SdCardTest, CardCapacityKeepsTheLastGoodValues) {
  std::filesystem::create_directories(root_ + "/mnt/sdcard");
  uint32_t total = 0, used = 0, free_kib = 0;
  IPC_APP_get_sd_storage(&total, &used, &free_kib);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(used + free_kib, total);
  std::filesystem::remove_all(root_ + "/mnt/sdcard");  // statfs now fails
  uint32_t t2 = 0, u2 = 0, f2 = 0;
  IPC_APP_get_sd_storage(&t2, &u2, &f2);
  EXPECT_EQ(t2, total);
  EXPECT_EQ(f2, free_kib);
}

TEST_F(SdCardTest, FormatReportsProgressAndNeverClaimsAFailedFormat) {
  auto run_format = [] {
    IPC_APP_format_sd_card();
    for (int i = 0; i < 3000; ++i) {
      auto calls = reports();
      if (has_call(calls, "report_sd_format_status(100)") ||
          has_call(calls, "IPC_APP_report_sd_status_changed(2)"))
        break;
      usleep(1000);
    }
    usleep(20000);
  };
  gAppSettings.SdRecordOnOff.store(1);
  gAppSettings.SdRecordMode.store(0);
  app_top_fake_set_sd_state(1);
  fake_calls().clear();
  run_format();
  auto calls = reports();
  for (int p : {0, 10, 30, 80, 100})
    EXPECT_TRUE(has_call(calls, "report_sd_format_status(" + std::to_string(p) + ")")) << p;
  auto modes = fake_calls().calls("vexo_ipc_ss_set_write_mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].args[0], 0);  // recording off while formatting
  EXPECT_EQ(modes[1].args[0], 1);  // then the user's event recording, not 2
  EXPECT_EQ(IPC_APP_get_sd_format_status(), 100);
  clear_reports();
  fake_calls().clear();
  app_top_fake_set_sd_state(2);
  run_format();
  // The failed format's last step restores the write mode; wait for the thread to get there.
  for (int i = 0; i < 3000 && fake_calls().count("vexo_ipc_ss_set_write_mode") < 2; ++i)
    usleep(1000);
  calls = reports();
  EXPECT_TRUE(has_call(calls, "IPC_APP_report_sd_status_changed(2)"));
  EXPECT_FALSE(has_call(calls, "report_sd_format_status(100)"));
}

TEST_F(SdCardTest, OnlyPicturesOfAtLeast1024BytesGoToAMountedCard) {
  const std::vector<uint8_t> small(1023, 0xFF), big(1024, 0xFF);
  auto files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_ + "/mnt/sdcard/DCIM", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
      n += it->is_regular_file();
    return n;
  };
  app_top_fake_set_sd_state(1);
  SaveImageToSDCard(small.data(), 1023);
  EXPECT_EQ(files(), 0u);
  SaveImageToSDCard(big.data(), 1024);
  EXPECT_EQ(files(), 1u);
  EXPECT_TRUE(has_call(app_top_fake_calls(), "FreeSize(1)"));  // room is made first
  for (int state : {0, 5}) {  // no card, or the mount table unreadable
    app_top_fake_set_sd_state(state);
    std::filesystem::remove_all(root_ + "/mnt/sdcard/DCIM");
    SaveImageToSDCard(big.data(), 1024);
    EXPECT_EQ(files(), 0u) << state;
  }
}
