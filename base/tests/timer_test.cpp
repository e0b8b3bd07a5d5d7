// System timers: id allocation, expiry arithmetic, scan order, and the "sys_timer" thread.
#include "base/timer/sys_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/os/clock.h"
#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "base/timer/timer_queue.h"
#include "base_test_util.h"

namespace {

std::mutex g_fired_mutex;
std::vector<TIMER_ID> g_fired;

void record(TIMER_ID id, void*) {
  std::lock_guard<std::mutex> g(g_fired_mutex);
  g_fired.push_back(id);
}
std::vector<TIMER_ID> fired() {
  std::lock_guard<std::mutex> g(g_fired_mutex);
  std::vector<TIMER_ID> v;
  v.swap(g_fired);
  return v;
}

// A queue scanned by hand on a clock moved by hand: time since start-up = the clock.
class TimerQueueTest : public ::testing::Test {
 protected:
  explicit TimerQueueTest(uint64_t start = 10800) : clock_(start) {}
  void SetUp() override {
    gw::base::time_reset();
    fired();
    ASSERT_EQ(0, CreateTimerQueAndInit(&q_));
  }
  void TearDown() override {
    ReleaseTimerQue(q_);
    gw::base::time_reset();
  }
  TIMER_ID add(SYS_TIMER_CB cb = record, void* arg = nullptr) {
    TIMER_ID id = 0;
    EXPECT_EQ(0, GetIdleTimerId(q_, &id));
    EXPECT_EQ(0, AddTimerToQueue(q_, id, cb, arg));
    return id;
  }
  std::vector<TIMER_ID> scan() {
    DispatchTimerQue(q_);
    return fired();
  }
  gw::base::ScopedManualClock clock_;
  TIMER_QUE_S* q_ = nullptr;
};

TEST_F(TimerQueueTest, IdsFollowTheNewestAndAreReusedAfterRunningOut) {
  EXPECT_EQ(1, add());
  EXPECT_EQ(2, add());
  EXPECT_EQ(0, DeleteTimerFromQueue(q_, 1));
  EXPECT_EQ(3, add());
  EXPECT_EQ(0, DeleteTimerFromQueue(q_, 3));
  EXPECT_EQ(3, add());
  EXPECT_EQ(TIMER_ERR_ID_IN_USE, AddTimerToQueue(q_, 2, record, nullptr));
  EXPECT_EQ(TIMER_ERR_ID_HOLE, AddTimerToQueue(q_, 1, record, nullptr));
  EXPECT_EQ(-2, AddTimerToQueue(q_, 0, record, nullptr));

  // Create-and-delete patterns that creep up to 65535 must not end timers for good.
  TIMER_ID prev = 3;
  for (;;) {
    const TIMER_ID id = add();
    ASSERT_NE(0, id);
    ASSERT_EQ(0, DeleteTimerFromQueue(q_, prev));
    prev = id;
    if (id == 0xFFFF) break;
  }
  EXPECT_EQ(1, add());  // the lowest free id
  EXPECT_EQ(3, add());
}

TEST_F(TimerQueueTest, ExpiryCarriesMillisecondsAndFiresNotBefore) {
  const TIMER_ID id = add();
  ASSERT_EQ(0, StartTimerInQue(q_, id, 1500, TIMER_ONCE));  // at (10 s, 800 ms): due (12 s, 300 ms)
  clock_->set(12299);
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(1, IsTimerRunInQue(q_, id));
  clock_->set(12300);
  EXPECT_EQ(std::vector<TIMER_ID>{id}, scan());
  EXPECT_EQ(0, IsTimerRunInQue(q_, id));
  clock_->advance(5000);
  EXPECT_TRUE(scan().empty());
}

TEST_F(TimerQueueTest, IntervalZeroKeepsTheStoredIntervalOrFiresAtTheNextScan) {
  const TIMER_ID once = add();
  ASSERT_EQ(0, StartTimerInQue(q_, once, 0, TIMER_ONCE));
  EXPECT_EQ(std::vector<TIMER_ID>{once}, scan());
  const TIMER_ID cyc = add();
  ASSERT_EQ(0, StartTimerInQue(q_, cyc, 100, TIMER_CYCLE));
  ASSERT_EQ(0, StopTimerInQue(q_, cyc));
  ASSERT_EQ(0, StartTimerInQue(q_, cyc, 0, TIMER_CYCLE));  // keeps 100 ms
  clock_->advance(99);
  EXPECT_TRUE(scan().empty());
  clock_->advance(1);
  EXPECT_EQ(std::vector<TIMER_ID>{cyc}, scan());
}

TEST_F(TimerQueueTest, CyclicIntervalZeroFiresOncePerScan) {
  const TIMER_ID id = add();
  ASSERT_EQ(0, StartTimerInQue(q_, id, 0, TIMER_CYCLE));
  EXPECT_EQ(std::vector<TIMER_ID>{id}, scan());  // and the scan ends
  EXPECT_TRUE(scan().empty());
  clock_->advance(SYS_TIMER_SCAN_MS);
  EXPECT_EQ(std::vector<TIMER_ID>{id}, scan());
}

TEST_F(TimerQueueTest, TriggerMakesARunningTimerDueAndLeavesAStoppedOneSilent) {
  const TIMER_ID stopped = add();
  const TIMER_ID cyc = add();
  ASSERT_EQ(0, TriggerTimerInQue(q_, stopped));
  ASSERT_EQ(0, StartTimerInQue(q_, cyc, 1000, TIMER_CYCLE));
  ASSERT_EQ(0, TriggerTimerInQue(q_, cyc));
  EXPECT_EQ(std::vector<TIMER_ID>{cyc}, scan());
  clock_->advance(999);
  EXPECT_TRUE(scan().empty());
  clock_->advance(1);
  EXPECT_EQ(std::vector<TIMER_ID>{cyc}, scan());
  EXPECT_EQ(TIMER_ERR_NOT_FOUND, TriggerTimerInQue(q_, 77));
}

TEST_F(TimerQueueTest, DueTimersFireInOrderOfAddition) {
  const TIMER_ID a = add();
  const TIMER_ID b = add();
  ASSERT_EQ(0, StartTimerInQue(q_, a, 300, TIMER_ONCE));
  ASSERT_EQ(0, StartTimerInQue(q_, b, 100, TIMER_ONCE));
  clock_->advance(400);
  EXPECT_EQ((std::vector<TIMER_ID>{a, b}), scan());
}

TEST_F(TimerQueueTest, CallbacksMayDeleteThemselvesAndStartOthers) {
  struct Ctx {
    TIMER_QUE_S* q;
    TIMER_ID other;
  } ctx{q_, 0};
  ctx.other = add();
  const TIMER_ID self = add(
      [](TIMER_ID id, void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        record(id, nullptr);
        DeleteTimerFromQueue(c->q, id);
        StartTimerInQue(c->q, c->other, 0, TIMER_ONCE);
      },
      &ctx);
  ASSERT_EQ(0, StartTimerInQue(q_, self, 0, TIMER_CYCLE));
  EXPECT_EQ((std::vector<TIMER_ID>{self, ctx.other}), scan());
  EXPECT_EQ(TIMER_ERR_NOT_FOUND, StopTimerInQue(q_, self));
}

// A deletion from another thread returns only after the timer's running callback is done,
// so the owner may free the callback's argument right after it.
TEST_F(TimerQueueTest, DeleteWaitsForTheRunningCallback) {
  struct Ctx {
    base_test::Gate entered, leave;
    std::atomic<bool> done{false};
  } ctx;
  const TIMER_ID id = add(
      [](TIMER_ID, void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        c->entered.open();
        c->leave.wait();
        c->done.store(true);
      },
      &ctx);
  ASSERT_EQ(0, StartTimerInQue(q_, id, 0, TIMER_ONCE));
  std::thread scanner([&] { DispatchTimerQue(q_); });
  ASSERT_TRUE(ctx.entered.wait());
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.leave.open();
  });
  EXPECT_EQ(0, DeleteTimerFromQueue(q_, id));
  EXPECT_TRUE(ctx.done.load());
  opener.join();
  scanner.join();
}

class TickWrapTimerTest : public TimerQueueTest {
 protected:
  TickWrapTimerTest() : TimerQueueTest((1ull << 32) - 1000) {}
};

TEST_F(TickWrapTimerTest, CyclicTimerKeepsItsPeriodAcrossTheWrap) {
  const TIMER_ID id = add();
  ASSERT_EQ(0, StartTimerInQue(q_, id, 100, TIMER_CYCLE));
  int count = 0;
  for (int step = 0; step < 200; ++step) {  // 2 s in 10 ms scans, the wrap half way
    clock_->advance(SYS_TIMER_SCAN_MS);
    count += static_cast<int>(scan().size());
  }
  EXPECT_EQ(20, count);
}

// The public calls before and after start-up, and timers run by the "sys_timer" thread.
TEST(SysTimer, ThreadRunsTimersOnTheInstalledClock) {
  if (IsThisSysTimerRun(1) >= 0) system_timer_release();  // start from nothing
  TIMER_ID id = 0;
  EXPECT_EQ(-1, sys_add_timer(record, nullptr, &id));
  EXPECT_EQ(-1, sys_start_timer(1, 10, TIMER_ONCE));
  EXPECT_EQ(0, IsThisSysTimerRun(1));

  gw::base::ScopedManualClock clock(50000);
  gw::base::time_reset();
  fired();
  ASSERT_EQ(0, system_timer_init());
  ASSERT_EQ(0, system_timer_init());
  EXPECT_EQ(-2, sys_add_timer(nullptr, nullptr, &id));
  ASSERT_EQ(0, sys_add_timer(record, nullptr, &id));
  EXPECT_EQ(-2, sys_start_timer(0, 10, TIMER_ONCE));
  EXPECT_EQ(TIMER_ERR_NOT_FOUND, sys_start_timer(999, 10, TIMER_ONCE));
  ASSERT_EQ(0, sys_start_timer(id, 1500, TIMER_ONCE));
  EXPECT_EQ(1, IsThisSysTimerRun(id));
  clock->advance(1500);
  // The timer is due now; each further scan step lets the thread find it, whenever it scans.
  // A step moves the clock first: a sleep the thread began before the step then always ends.
  for (int step = 0; step < 50 && IsThisSysTimerRun(id) != 0; ++step) {
    const uint64_t before = clock->sleeps_started();
    clock->advance(SYS_TIMER_SCAN_MS);
    ASSERT_TRUE(base_test::wait_until(
        [&] { return clock->sleeps_started() > before || IsThisSysTimerRun(id) == 0; }));
  }
  ASSERT_EQ(0, IsThisSysTimerRun(id));
  // A one-shot timer is marked stopped before its callback runs (so that it may start itself
  // again): the callback may still be on its way.
  std::vector<TIMER_ID> once;
  ASSERT_TRUE(base_test::wait_until([&] {
    for (TIMER_ID f : fired()) once.push_back(f);
    return !once.empty();
  }));
  EXPECT_EQ(std::vector<TIMER_ID>{id}, once);
  EXPECT_EQ(0, sys_delete_timer(id));
  EXPECT_EQ(TIMER_ERR_NOT_FOUND, sys_delete_timer(id));

  // A cyclic timer on the thread keeps its period while the tick wraps.
  clock->set((1ull << 32) - 500);
  ASSERT_EQ(0, sys_add_timer(record, nullptr, &id));
  ASSERT_EQ(0, sys_start_timer(id, 100, TIMER_CYCLE));
  for (int step = 0; step < 100; ++step) {
    const uint64_t before = clock->sleeps_started();
    clock->advance(SYS_TIMER_SCAN_MS);
    ASSERT_TRUE(base_test::wait_until([&] { return clock->sleeps_started() > before; }));
  }
  EXPECT_LT(uni_get_tick_ms(), 1000u);
  EXPECT_EQ(10u, fired().size());
  EXPECT_EQ(0, sys_stop_timer(id));
  clock->release();  // wake the thread's sleep so that it can end
  EXPECT_EQ(0, system_timer_release());
  gw::base::time_reset();
}

}  // namespace
