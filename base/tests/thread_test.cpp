// Threads: names, the life cycle around the function, deletion before and after it runs.
#include "base/thread/thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "base_test_util.h"

namespace {

// Drives the thread life cycle with a function that reports into a Probe and then blocks on its
// gate, so the test decides when the function returns. The enter and exit callbacks take no
// argument and therefore count in globals, which the fixture resets before each test. The threads
// are detached and cannot be joined; a test waits for the exit count instead, since by then the
// thread has finished with the Probe and the gates on the test's stack.
struct Probe {
  std::atomic<int> ran{0};
  std::atomic<int> self{-1};
  std::atomic<long> tid{0};
  THRD_HANDLE* handle = nullptr;
  base_test::Gate release;
};
std::atomic<int> g_enter{0}, g_exit{0};
base_test::Gate* g_enter_gate = nullptr;

void on_enter() {
  g_enter++;
  if (g_enter_gate) g_enter_gate->wait();
}
void on_exit() {
  g_exit++;
}

void body(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  p->tid.store(syscall(SYS_gettid));
  int32_t self = -1;
  // The handle is already set here, because CreateAndStart stores it before it creates the thread.
  IsThrdSelf(*p->handle, &self);
  p->self.store(self);
  // Raised last, so a test that sees ran at 1 can rely on tid and self being stored.
  p->ran++;
  p->release.wait();
}

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_enter = 0;
    g_exit = 0;
    g_enter_gate = nullptr;
  }
};

TEST_F(ThreadTest, RunsFunctionThenLivesUntilDeleted) {
  Probe p;
  THRD_HANDLE h = nullptr;
  p.handle = &h;
  const THRD_PARAM_S param{4096, 4, "fifteen_chars_x"};
  ASSERT_EQ(0, CreateAndStart(&h, on_enter, on_exit, body, &p, &param));
  ASSERT_TRUE(base_test::wait_until([&] { return p.ran.load() == 1; }));
  EXPECT_EQ(THRD_STA_RUNNING, GetThrdSta(h));
  EXPECT_EQ(1, p.self.load());
  int32_t self = -1;
  EXPECT_EQ(0, IsThrdSelf(h, &self));
  EXPECT_EQ(0, self);
  // The task entry exists only while the thread lives; the closed release gate keeps it alive for
  // this read.
  std::ifstream comm("/proc/self/task/" + std::to_string(p.tid.load()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ("fifteen_ch", name);

  p.release.open();  // the function returns; the thread keeps polling for deletion
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(THRD_STA_RUNNING, GetThrdSta(h));
  EXPECT_EQ(0, g_exit.load());
  ASSERT_EQ(0, DeleteThrdHandle(h));
  EXPECT_TRUE(base_test::wait_until([] { return g_exit.load() == 1; }));
  EXPECT_EQ(1, g_enter.load());
}

TEST_F(ThreadTest, DeletionBeforeTheFunctionRunsEndsTheThreadWithoutIt) {
  base_test::Gate enter_gate;
  g_enter_gate = &enter_gate;
  Probe p;
  THRD_HANDLE h = nullptr;
  p.handle = &h;
  const THRD_PARAM_S param{4096, 4, "early"};
  ASSERT_EQ(0, CreateAndStart(&h, on_enter, on_exit, body, &p, &param));
  ASSERT_TRUE(base_test::wait_until([] { return g_enter.load() == 1; }));
  // The enter callback runs before the move to RUNNING, so a thread held in it still shows INIT.
  EXPECT_EQ(THRD_STA_INIT, GetThrdSta(h));
  EXPECT_EQ(0, DeleteThrdHandle(h));  // honoured, not refused
  enter_gate.open();
  EXPECT_TRUE(base_test::wait_until([] { return g_exit.load() == 1; }));
  // The deletion changed INIT to DELETING, so the wrapper skipped the function yet still ran the
  // exit callback.
  EXPECT_EQ(0, p.ran.load());
  g_enter_gate = nullptr;
}

TEST_F(ThreadTest, ArgumentChecks) {
  THRD_HANDLE h = nullptr;
  const THRD_PARAM_S param{4096, 4, "x"};
  EXPECT_EQ(-2, CreateAndStart(nullptr, nullptr, nullptr, body, nullptr, &param));
  EXPECT_EQ(-2, CreateAndStart(&h, nullptr, nullptr, nullptr, nullptr, &param));
  EXPECT_EQ(-1, GetThrdSta(nullptr));
  EXPECT_EQ(-2, DeleteThrdHandle(nullptr));
  int32_t self;
  EXPECT_EQ(-2, IsThrdSelf(nullptr, &self));
}

// Records are reaped in deletion order while other threads come and go; ASan and TSan
// watch for a record freed while its thread still uses it.
TEST_F(ThreadTest, ManyThreadsCreatedAndDeleted) {
  constexpr int kThreads = 16;
  Probe probes[kThreads];
  THRD_HANDLE hs[kThreads] = {};
  const THRD_PARAM_S param{4096, 4, "many"};
  for (int i = 0; i < kThreads; ++i) {
    probes[i].handle = &hs[i];
    ASSERT_EQ(0, CreateAndStart(&hs[i], nullptr, on_exit, body, &probes[i], &param));
  }
  for (int i = 0; i < kThreads; ++i)
    ASSERT_TRUE(base_test::wait_until([&] { return probes[i].ran.load() == 1; }));
  // Reaping stops at the first queued record that is not DELETED. With thread 15 queued first,
  // thread 14 may finish earlier, but its record stays until 15 has been freed.
  for (int i = kThreads - 1; i >= 0; --i) {
    probes[i].release.open();
    DeleteThrdHandle(hs[i]);
  }
  EXPECT_TRUE(base_test::wait_until([] { return g_exit.load() == kThreads; }));
}

}  // namespace
