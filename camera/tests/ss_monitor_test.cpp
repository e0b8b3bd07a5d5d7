// The card monitor on the stepped clock, one pass per second: the card's status from the
// application and the write test, data point 110 as the cloud layer's engine receives it, the
// space checks and the walk to the oldest event.
#include <filesystem>

#include "base/timer/sys_timer.h"
#include "camera/stream_storage/ss_internal.h"
#include "camera/stream_storage/ss_playback.h"
#include "cloud/tests/dp_fixture.h"
#include "ss_test_env.h"

namespace sstest {
namespace {

constexpr const char* kSchema110 =
    R"([{"id":110,"mode":"ro","property":{"type":"value","min":0,"max":10,"scale":0}}])";

class SsMonitorTest : public SsTest {
 protected:
  void SetUp() override {
    SsTest::SetUp();
    sd_card().write_mode = 0;  // the recorder stays idle unless a case asks
    audio_ = false;
    device_ = std::make_unique<dpfix::Device>("gw1", kSchema110);
    dpfix::install(*device_);
  }
  void TearDown() override {
    SsTest::TearDown();
    device_.reset();
    system_timer_release();
  }

  // Data point 110 as the engine holds it.
  int32_t dp110() {
    gw_dev_lock();
    DP_CNTL_S* p = device_->dp(110);
    const int32_t v = p ? p->prop.prop_value.value : -1;
    gw_dev_unlock();
    return v;
  }

  // One monitor pass: a second later, once the monitor sleeps again.
  void pass() {
    const uint64_t before = camera::ss::monitor_pass_count();
    ss_clock().advance(1000);
    ASSERT_TRUE(wait_for([&] {
      return camera::ss::monitor_pass_count() > before && ss_clock().asleep("disk_monitor");
    }));
  }
  // Passes until pred holds; false after max passes.
  bool passes_until(const std::function<bool()>& pred, int max) {
    for (int i = 0; i < max; ++i) {
      if (pred()) return true;
      pass();
      if (HasFatalFailure()) return false;
    }
    return pred();
  }

  // An event directory with one slice, started at POSIX second start.
  std::string event_at(const std::string& day, uint32_t start) {
    char name[32];
    std::snprintf(name, sizeof name, "/%010u_0010", start);
    const std::string dir = card_ + "/DCIM/" + day + name;
    write_slice(dir + "/0000.media", {{1, 10, uint64_t(start) * 1000}});
    write_file(dir + "/.info", {'{', '}'});
    return dir;
  }
  uint32_t now() { return uint32_t(kT0 / 1000 + ss_clock().now_ms() / 1000); }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }
  void fail_removals(const std::string& part) {
    std::lock_guard lock(card_faults().mu);
    card_faults().remove_fail = part;
  }

  std::unique_ptr<dpfix::Device> device_;
};

TEST_F(SsMonitorTest, CardChangesAreReportedAndSwitchRecording) {
  start();
  EXPECT_EQ(dp110(), 1);  // the first pass: usable, and the recorder is ready
  EXPECT_TRUE(exists(card_ + "/DCIM"));
  sd_card().write_mode = 2;
  sd_card().status = 5;  // pulled
  pass();
  EXPECT_EQ(dp110(), 5);
  EXPECT_EQ(vexo_ipc_ss_get_write_mode(), SS_WRITE_MODE_NONE);
  sd_card().status = 1;  // back: tested at once, recording as the user chose
  pass();
  EXPECT_EQ(dp110(), 1);
  EXPECT_EQ(vexo_ipc_ss_get_write_mode(), SS_WRITE_MODE_ALL);
}

TEST_F(SsMonitorTest, AFailedWriteTestReportsAbnormalOrFullAndIsRepeatedAfterTenSeconds) {
  start();
  struct Case {
    int err;
    uint32_t free_kb;
    int32_t status;
  } cases[] = {{EIO, 30000, 2}, {ENOSPC, 10000, 3}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(card_faults().mu);
      card_faults().mkdir_fail = ".vexo_sd_test";
      card_faults().mkdir_errno = c.err;
    }
    sd_card().status = 5;
    pass();
    sd_card().free_kb = c.free_kb;
    sd_card().status = 1;
    card_faults().mkdir_calls = 0;
    pass();
    EXPECT_EQ(dp110(), c.status) << c.free_kb;
    EXPECT_EQ(card_faults().mkdir_calls.load(), 1);
  }
  // A failed test (2) is repeated only once more than 9 s have passed.
  sd_card().free_kb = 30000;
  sd_card().status = 5;
  pass();
  sd_card().status = 1;
  card_faults().mkdir_calls = 0;
  pass();
  ASSERT_EQ(card_faults().mkdir_calls.load(), 1);
  for (int s = 1; s <= 9; ++s) pass();
  EXPECT_EQ(card_faults().mkdir_calls.load(), 1);
  pass();
  EXPECT_EQ(card_faults().mkdir_calls.load(), 2);
  EXPECT_EQ(dp110(), 2);
}

TEST_F(SsMonitorTest, SpaceChecksReportLowSpaceOnceAndDeleteOneEventPerPass) {
  start();
  // One day, so that each deletion is an event (an emptied day would be the next one).
  const std::string e1 = event_at("2023/11/01", 1698800000);
  const std::string e2 = event_at("2023/11/01", 1698800100);
  const std::string e3 = event_at("2023/11/01", 1698800200);
  const std::string e4 = event_at("2023/11/01", 1698800300);
  // Exactly 20480 KB free: an event goes, nothing is reported.
  sd_card().free_kb = 20480;
  ASSERT_TRUE(passes_until([&] { return !exists(e1); }, 11));
  EXPECT_TRUE(exists(e2));
  EXPECT_EQ(dp110(), 1);
  // One KB less: low space is reported once and nothing is deleted in that pass; from the
  // next check on events go.
  sd_card().free_kb = 20479;
  pass();
  EXPECT_EQ(dp110(), 2);
  EXPECT_TRUE(exists(e2));
  ASSERT_TRUE(passes_until([&] { return !exists(e2); }, 11));
  EXPECT_TRUE(exists(e3));
  // Room again, but less than 100 MB: back to normal, and still one event per pass.
  sd_card().free_kb = 50000;
  pass();
  EXPECT_EQ(dp110(), 1);
  EXPECT_FALSE(exists(e3));
  EXPECT_TRUE(exists(e4));
  pass();
  EXPECT_FALSE(exists(e4));
}

TEST_F(SsMonitorTest, RemovalFailuresRemountTheCardAndAreReportedAfterTen) {
  start();
  for (int day = 1; day <= 3; ++day)
    for (uint32_t i = 0; i < 5; ++i)
      event_at("2023/11/0" + std::to_string(day), 1698800000 + 86400 * (day - 1) + 100 * i);
  fail_removals("/DCIM/2023/");
  sd_card().write_mode = 2;
  sd_card().free_kb = 50000;
  ASSERT_TRUE(passes_until([] { return sd_card().remounts.load() == 1; }, 11));
  EXPECT_EQ(__ss_get_status(), uint32_t(SS_STATUS_START));  // continuous recording asked again
  EXPECT_EQ(dp110(), 1);
  ASSERT_TRUE(passes_until([] { return sd_card().remounts.load() == 10; }, 100));
  EXPECT_EQ(dp110(), 1);
  ASSERT_TRUE(passes_until([] { return sd_card().remounts.load() == 11; }, 11));
  EXPECT_EQ(dp110(), 2);
}

// The walk goes year, month, day, event, oldest first: empty directories go first, and the
// application's snapshot days under the same DCIM root are never entered.
TEST_F(SsMonitorTest, WalkRemovesOldestFirstAndLeavesSnapshotsAlone) {
  start();
  std::filesystem::create_directories(card_ + "/DCIM/2022/05");
  const std::string ev = event_at("2023/11/10", 1699600000);
  write_file(card_ + "/DCIM/20231110/120000.BMP", {0xFF, 0xD8});
  std::filesystem::create_directories(card_ + "/DCIM/20231111");
  const int expect[] = {2, 1, 4, 3,
                        2, 1, 0, 0};  // month 2022/05, year 2022, the event, day, month, year
  for (int e : expect) EXPECT_EQ(vexo_ipc_ss_delete_oldest_event(), e);
  EXPECT_FALSE(exists(ev));
  EXPECT_TRUE(exists(card_ + "/DCIM/20231110/120000.BMP"));
  EXPECT_TRUE(exists(card_ + "/DCIM/20231111"));
}

TEST_F(SsMonitorTest, WalkSparesRecentAndPlayedEventsAndSkipsADayThatWillNotGo) {
  start();
  // Started 100 s ago: it may still be recording.
  const std::string recent = event_at("2023/11/14", now() - 100);
  EXPECT_EQ(vexo_ipc_ss_delete_oldest_event(), 5);
  EXPECT_TRUE(exists(recent));
  std::filesystem::remove_all(recent);

  // Open for playback: the task waits in its pacing between two frames, the slice open.
  const std::string played = event_at("2023/11/01", 1698800000);
  std::vector<Rec> frames;
  for (uint64_t i = 0; i < 100; ++i)
    frames.push_back({i == 0 ? 1u : 0u, 10, 1698800000000ull + 40 * i});
  write_slice(played + "/0000.media", frames);
  SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
  ASSERT_EQ(vexo_ipc_pb_query_by_day(0, 2023, 11, 1, &arr), 0);  // the play end
  vexo_ipc_pb_query_free_ts_arr(arr);
  ASSERT_EQ(vexo_ipc_ss_pb_start(0, nullptr, nullptr, nullptr), 0);
  const SS_PB_EVENT_INFO_S ev{0, 1698800000, 1698800010};
  ASSERT_EQ(vexo_ipc_ss_pb_seek(0, &ev, 1698800000), 0);
  EXPECT_EQ(vexo_ipc_ss_delete_oldest_event(), 5);
  EXPECT_TRUE(exists(played));
  ss_clock().set_free(true);
  ASSERT_EQ(vexo_ipc_ss_pb_stop(0), 0);
  EXPECT_EQ(vexo_ipc_ss_delete_oldest_event(), 4);
  EXPECT_FALSE(exists(played));
  EXPECT_EQ(vexo_ipc_ss_delete_oldest_event(), 3);  // its emptied day

  // Five failed events of one day: the walk moves on to the next day.
  for (uint32_t i = 0; i < 6; ++i) event_at("2023/11/02", 1698900000 + 100 * i);
  const std::string next_day = event_at("2023/11/03", 1699000000);
  fail_removals("/2023/11/02/");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vexo_ipc_ss_delete_oldest_event(), 6) << i;
  EXPECT_EQ(vexo_ipc_ss_delete_oldest_event(), 4);
  EXPECT_FALSE(exists(next_day));
}

}  // namespace
}  // namespace sstest
