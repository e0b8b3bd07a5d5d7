// The work queue: idle workers run jobs side by side, a third job waits for a free worker.
#include "base/workq/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base_test_util.h"

namespace {

// Checks that the shared queue runs two jobs at once while a third waits, and that jobs on a
// separately created queue start in the order they were added. Each job opens started and then
// blocks on finish, so the test controls when a worker becomes free. The jobs share the running
// and peak counters, which outlive them on the test's stack.
struct Job {
  base_test::Gate started, finish;
  std::atomic<int>* running;
  std::atomic<int>* peak;
};

void job_fn(void* arg) {
  auto* j = static_cast<Job*>(arg);
  const int now = ++*j->running;
  int old = j->peak->load();
  // A failed exchange reloads old, so the loop ends once peak is at least now and a lower count
  // never overwrites a higher one.
  while (now > old && !j->peak->compare_exchange_weak(old, now)) {
  }
  j->started.open();
  j->finish.wait();
  --*j->running;
}

TEST(WorkQueue, TwoJobsInParallelThirdWaitsForAWorker) {
  ASSERT_EQ(0, qz_work_queue_init());
  ASSERT_EQ(0, qz_work_queue_init());
  std::atomic<int> running{0}, peak{0};
  Job a{{}, {}, &running, &peak}, b{{}, {}, &running, &peak}, c{{}, {}, &running, &peak};
  ASSERT_EQ(0, qz_work_queue_add(job_fn, &a));
  ASSERT_EQ(0, qz_work_queue_add(job_fn, &b));
  ASSERT_TRUE(a.started.wait());
  ASSERT_TRUE(b.started.wait());
  ASSERT_EQ(0, qz_work_queue_add(job_fn, &c));
  EXPECT_FALSE(c.started.wait(std::chrono::milliseconds(100)));
  b.finish.open();
  EXPECT_TRUE(c.started.wait());
  a.finish.open();
  c.finish.open();
  // All three jobs have started by now, so zero means each has made its last access to these
  // locals.
  EXPECT_TRUE(base_test::wait_until([&] { return running.load() == 0; }));
  EXPECT_EQ(2, peak.load());
  EXPECT_EQ(-2, qz_work_queue_add(nullptr, nullptr));
}

TEST(WorkQueue, JobsStartInOrderOfAddition) {
  WORK_QUEUE_S* q = nullptr;
  ASSERT_EQ(0, work_queue_create(&q, 2560, 3, 1));
  static std::mutex m;
  static std::vector<int> order;
  static int vals[5] = {0, 1, 2, 3, 4};
  for (int& v : vals) {
    ASSERT_EQ(0, work_queue_add_job(
                     q,
                     [](void* arg) {
                       std::lock_guard<std::mutex> g(m);
                       order.push_back(*static_cast<int*>(arg));
                     },
                     &v));
  }
  ASSERT_TRUE(base_test::wait_until([] {
    std::lock_guard<std::mutex> g(m);
    return order.size() == 5;
  }));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
  EXPECT_EQ(-2, work_queue_create(nullptr, 1, 1, 1));
  EXPECT_EQ(0, work_queue_release());
}

}  // namespace
