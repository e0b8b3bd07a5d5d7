// Service time, time since start-up, zone and summer time, calendar fields, and the tick wrap.
#include "base/time/service_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/os/manual_clock.h"

namespace {

// Every test starts from a fresh time module on a clock the test moves by hand.
class ServiceTimeTest : public ::testing::Test {
 protected:
  explicit ServiceTimeTest(uint64_t start = 5000000) : clock_(start) {}
  void SetUp() override {
    gw::base::time_reset();
    ASSERT_EQ(0, uni_time_init());
  }
  void TearDown() override { gw::base::time_reset(); }
  gw::base::ScopedManualClock clock_;
};

TEST_F(ServiceTimeTest, CountsFromZeroAndFollowsTheTick) {
  EXPECT_EQ(0u, uni_get_posix_time());
  clock_->advance(2500);
  EXPECT_EQ(2u, uni_get_posix_time());
  EXPECT_EQ(2500u, uni_get_posix_time_ms());
  EXPECT_EQ(0, uni_time_init());  // a second call changes nothing
  EXPECT_EQ(2500u, uni_get_posix_time_ms());
}

TEST_F(ServiceTimeTest, SmallBackwardCorrectionsAreIgnored) {
  struct Case {
    uint32_t set;
    uint32_t want;
  } cases[] = {{1000, 1000}, {997, 1000}, {995, 1000}, {994, 994},
               {995, 995},   {990, 995},  {989, 989}};
  for (const auto& c : cases) {
    uni_set_posix_time(c.set, TIME_SRC_CAMERA);
    EXPECT_EQ(c.want, uni_get_posix_time()) << c.set;
  }
  EXPECT_EQ(-1, uni_time_sync_check());
  uni_set_posix_time(2000, TIME_SRC_CLOUD);
  EXPECT_EQ(-1, uni_time_sync_check());  // no zone yet
  ASSERT_EQ(0, uni_set_time_zone("+01:00"));
  EXPECT_EQ(0, uni_time_sync_check());
}

TEST_F(ServiceTimeTest, ZoneTexts) {
  struct Case {
    const char* text;
    int32_t ret;
    int32_t zone;
  } cases[] = {{"+08:00", 0, 28800},
               {"-05:30", 0, -19800},
               {"08:00", 0, 28800},
               {"0800", -2, 28800},
               {"", -2, 28800}};
  int32_t z = 0;
  ASSERT_EQ(0, uni_get_time_zone_sec(&z));
  EXPECT_EQ(TIME_ZONE_UNSET, z);
  for (const auto& c : cases) {
    EXPECT_EQ(c.ret, uni_set_time_zone(c.text)) << c.text;
    uni_get_time_zone_sec(&z);
    EXPECT_EQ(c.zone, z) << c.text;
  }
}

TEST_F(ServiceTimeTest, SummerTimeBoundsAndTableLimit) {
  const DST_TIME_S one[] = {{100, 200}};
  uni_set_dst_intervals(one, 1);
  for (uint32_t t : {100u, 150u, 200u}) EXPECT_EQ(1, uni_is_in_dst(t)) << t;
  for (uint32_t t : {99u, 201u}) EXPECT_EQ(0, uni_is_in_dst(t)) << t;
  DST_TIME_S eight[8];
  for (uint32_t i = 0; i < 8; ++i) eight[i] = {i * 1000, i * 1000 + 10};
  uni_set_dst_intervals(eight, 8);
  EXPECT_EQ(1, uni_is_in_dst(5005));
  EXPECT_EQ(0, uni_is_in_dst(6005));  // only the first six are kept
  uni_set_dst_intervals(nullptr, 0);
  EXPECT_EQ(0, uni_is_in_dst(5));
}

TEST_F(ServiceTimeTest, LocalTimeAddsZoneAndSummerTimeOfThatMoment) {
  UNI_TM_S tm{};
  // No zone set yet: the 65535 placeholder is reported but never added.
  ASSERT_EQ(0, uni_get_local_tm_of(3600, &tm));
  EXPECT_EQ(1, tm.tm_hour);
  ASSERT_EQ(0, uni_set_time_zone("+08:00"));
  const DST_TIME_S summer[] = {{7200, 7300}};
  uni_set_dst_intervals(summer, 1);
  ASSERT_EQ(0, uni_get_local_tm_of(3600, &tm));
  EXPECT_EQ(9, tm.tm_hour);
  ASSERT_EQ(0, uni_get_local_tm_of(7200, &tm));
  EXPECT_EQ(11, tm.tm_hour);
  EXPECT_EQ(-2, uni_get_local_tm_of(0, nullptr));
  uni_set_posix_time(7250, TIME_SRC_CLOUD);
  EXPECT_EQ(7250u + 3600u, uni_get_sum_time());
  ASSERT_EQ(0, uni_get_utc_tm(&tm));
  EXPECT_EQ(2, tm.tm_hour);
}

TEST_F(ServiceTimeTest, CalendarFieldsAgreeWithTheCLibrary) {
  UNI_TM_S tm{};
  const uint32_t leap_day = 951782400;
  uni_gmtime(&leap_day, &tm);
  EXPECT_EQ(100, tm.tm_year);
  EXPECT_EQ(1, tm.tm_mon);
  EXPECT_EQ(29, tm.tm_mday);
  EXPECT_EQ(2, tm.tm_wday);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t t = i == 0 ? 0xFFFFFFFFu : rng();
    const time_t tt = t;
    struct tm g {};
    gmtime_r(&tt, &g);
    uni_gmtime(&t, &tm);
    ASSERT_EQ(g.tm_year, tm.tm_year) << t;
    ASSERT_EQ(g.tm_mon, tm.tm_mon) << t;
    ASSERT_EQ(g.tm_mday, tm.tm_mday) << t;
    ASSERT_EQ(g.tm_hour * 3600 + g.tm_min * 60 + g.tm_sec,
              tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec)
        << t;
    ASSERT_EQ(g.tm_wday, tm.tm_wday) << t;
    ASSERT_EQ(t, uni_mktime(&tm)) << t;
  }
}

TEST_F(ServiceTimeTest, SetByCalendarFieldsValidates) {
  struct Case {
    UNI_TM_S tm;
    int32_t want;
  } cases[] = {
      {{0, 0, 0, 29, 1, 100, 0}, 0},   // 29 February 2000
      {{0, 0, 0, 29, 1, 101, 0}, -1},  // 2001 is no leap year
      {{0, 0, 0, 31, 3, 100, 0}, -1},  // 31 April
      {{60, 0, 0, 1, 0, 100, 0}, -1}, {{0, 0, 24, 1, 0, 100, 0}, -1},
      {{0, 0, 0, 1, 0, 69, 0}, -1},   {{0, 0, 0, 1, 12, 100, 0}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, uni_set_time_by_tm(&c.tm)) << c.tm.tm_mday << "/" << c.tm.tm_mon;
  EXPECT_EQ(951782400u, uni_get_posix_time());
}

// The tick crosses 2^32 ms: the service time and the time since start-up go on without a
// jump, and the milliseconds part stays below 1000.
class TickWrapTest : public ServiceTimeTest {
 protected:
  TickWrapTest() : ServiceTimeTest((1ull << 32) - 1234) {}
};

TEST_F(TickWrapTest, NoJumpAcrossTheWrap) {
  uni_set_posix_time(1700000000, TIME_SRC_CLOUD);
  uint64_t last_ms = uni_get_posix_time_ms();
  uint32_t s0 = 0, ms0 = 0;
  uni_get_system_time(&s0, &ms0);
  const uint64_t sys0 = uint64_t(s0) * 1000 + ms0;
  for (int step = 1; step <= 300; ++step) {
    clock_->advance(7);
    const uint64_t now = uni_get_posix_time_ms();
    ASSERT_EQ(last_ms + 7, now) << step;
    last_ms = now;
    uint32_t s = 0, ms = 0;
    uni_get_system_time(&s, &ms);
    ASSERT_LT(ms, 1000u);
    ASSERT_EQ(sys0 + 7u * step, uint64_t(s) * 1000 + ms) << step;
  }
  EXPECT_LT(uni_get_tick_ms(), 1000u);
  EXPECT_EQ(1700000000u + 2u, uni_get_posix_time());
}

// The coarse reading trails the fine one by the clock's step: read first it gives its own
// (older) time, read after a fine reading it gives that; it never goes back, and across the wrap
// neither leaps.
TEST_F(TickWrapTest, CoarseReadingsTrailButNeverGoBack) {
  uni_set_posix_time(1700000000, TIME_SRC_CLOUD);
  clock_->set_coarse_lag(3);
  const uint64_t base = uni_get_posix_time_ms();
  uint64_t last = base;
  for (int step = 1; step <= 400; ++step) {
    clock_->advance(7);
    const uint64_t fine_now = base + 7u * step;
    const bool coarse_first = step % 2;
    const uint64_t coarse = coarse_first ? uni_get_posix_time_coarse_ms() : 0;
    ASSERT_EQ(fine_now, uni_get_posix_time_ms()) << step;
    if (coarse_first) {
      ASSERT_EQ(fine_now - 3, coarse) << step;
      ASSERT_GE(coarse, last) << step;
    } else {
      ASSERT_EQ(fine_now, uni_get_posix_time_coarse_ms()) << step;
    }
    last = fine_now;
  }
  EXPECT_EQ(1700000000u + 2u, uni_get_posix_time());
}

// Readers take no lock: while the tick crosses its wrap under them, none of them ever sees the
// time go back or leap by a wrap's worth, whether they read the fine or the coarse tick.
TEST_F(TickWrapTest, ReadersRacingTheWrapSeeTheTimeOnlyMoveOn) {
  uni_set_posix_time(1700000000, TIME_SRC_CLOUD);
  clock_->set_coarse_lag(2);
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      uint64_t last = uni_get_posix_time_ms();
      for (uint32_t i = 0; !done.load(); ++i) {
        const uint64_t now = i % 2 ? uni_get_posix_time_coarse_ms() : uni_get_posix_time_ms();
        if (now < last || now - last > 60000) faults.fetch_add(1);
        last = now;
      }
    });
  for (int step = 0; step < 3000; ++step) clock_->advance(1);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(1700000000ull * 1000 + 3000, uni_get_posix_time_ms());
}

}  // namespace
