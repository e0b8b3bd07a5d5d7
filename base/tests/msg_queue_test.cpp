// Message queues and modules: handler table growth, order, release while busy, timer messages.
#include "base/workq/msg_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mem/mem_pool.h"
#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "base/workq/msg_module.h"
#include "base_test_util.h"

namespace {

std::mutex g_seen_mutex;
std::vector<uint32_t> g_seen;

void remember(MESSAGE_S* msg) {
  std::lock_guard<std::mutex> g(g_seen_mutex);
  g_seen.push_back(msg->msgID);
}
std::vector<uint32_t> seen() {
  std::lock_guard<std::mutex> g(g_seen_mutex);
  return g_seen;
}
void forget() {
  std::lock_guard<std::mutex> g(g_seen_mutex);
  g_seen.clear();
}

TEST(MsgQueue, HandlerTableGrowsByFourAndReusesTheLowestFreeSlot) {
  MSG_QUE_S* q = nullptr;
  ASSERT_EQ(0, CreateMsgQueAndInit(&q));
  MSG_ID id = 99;
  EXPECT_EQ(-2, RegMsgCb(q, 0, remember));  // no slots yet
  ASSERT_EQ(0, GetFreeMsgId(q, &id));
  EXPECT_EQ(0, id);
  for (MSG_ID i = 0; i < 4; ++i) ASSERT_EQ(0, RegMsgCb(q, i, remember));
  EXPECT_EQ(-2, RegMsgCb(q, 4, remember));
  ASSERT_EQ(0, GetFreeMsgId(q, &id));
  EXPECT_EQ(4, id);
  EXPECT_EQ(0, UnregMsgCb(q, 1));
  ASSERT_EQ(0, GetFreeMsgId(q, &id));
  EXPECT_EQ(1, id);
  EXPECT_EQ(-2, UnregMsgCb(q, 8));
  EXPECT_EQ(-2, RegMsgCb(q, 2, nullptr));
  MSG_LIST_S* e = nullptr;
  EXPECT_EQ(MSG_ERR_EMPTY, GetFirstMsgFromQueue(q, &e));
  EXPECT_EQ(MSG_ERR_NOT_FOUND, GetMsgNodeFromQueue(q, 3, &e));
  EXPECT_EQ(0, ReleaseMsgQue(q));
}

TEST(MsgQueue, UrgentFirstAndUnhandledMessagesDroppedWithTheirCopies) {
  forget();
  MSG_QUE_S* q = nullptr;
  ASSERT_EQ(0, CreateMsgQueAndInit(&q));
  MSG_ID id = 0;
  for (int i = 0; i < 3; ++i) {
    GetFreeMsgId(q, &id);
    RegMsgCb(q, id, remember);
  }
  ASSERT_EQ(0, UnregMsgCb(q, 2));
  ASSERT_EQ(0, PostMessage(q, 0, nullptr, 0));
  ASSERT_EQ(0, PostOwnedMessage(q, 2, Malloc(32), 32));   // no handler: the copy goes with it
  ASSERT_EQ(0, PostOwnedMessage(q, 40, Malloc(32), 32));  // beyond the table
  ASSERT_EQ(0, PostMessage(q, 1, nullptr, 0));
  ASSERT_EQ(0, PostInstancyMsg(q, 1, nullptr, 0));
  int32_t n = 0;
  ASSERT_EQ(0, GetMsgNodeNum(q, &n));
  EXPECT_EQ(5, n);
  std::thread loop([q] { MsgQueLoop(q); });
  ASSERT_TRUE(base_test::wait_until([] { return seen().size() == 3; }));
  EXPECT_EQ((std::vector<uint32_t>{1, 0, 1}), seen());
  ASSERT_TRUE(base_test::wait_until([q] {
    int32_t left = -1;
    GetMsgNodeNum(q, &left);
    return left == 0;
  }));
  EXPECT_EQ(0, ReleaseMsgQue(q));
  loop.join();
}

// Releasing a queue whose handler is still busy returns soon and never frees the queue
// under the loop; releasing from inside a handler works too.
TEST(MsgQueue, ReleaseWhileAHandlerRuns) {
  static base_test::Gate entered, leave;
  MSG_QUE_S* q = nullptr;
  ASSERT_EQ(0, CreateMsgQueAndInit(&q));
  MSG_ID id = 0;
  GetFreeMsgId(q, &id);
  RegMsgCb(q, id, [](MESSAGE_S*) {
    entered.open();
    leave.wait();
  });
  gw::base::msg_que_expect_loop(q, true);
  std::thread loop([q] { MsgQueLoop(q); });
  ASSERT_EQ(0, PostMessage(q, id, nullptr, 0));
  ASSERT_EQ(0, PostMessage(q, id, nullptr, 0));
  ASSERT_TRUE(entered.wait());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, ReleaseMsgQue(q));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  leave.open();
  loop.join();  // the loop ends and frees the queue (ASan checks both)

  static MSG_QUE_S* self_q = nullptr;
  ASSERT_EQ(0, CreateMsgQueAndInit(&self_q));
  GetFreeMsgId(self_q, &id);
  RegMsgCb(self_q, id, [](MESSAGE_S*) { ReleaseMsgQue(self_q); });
  std::thread loop2([] { MsgQueLoop(self_q); });
  ASSERT_EQ(0, PostMessage(self_q, id, nullptr, 0));
  loop2.join();
}

// An id taken is held for its taker until it registers or gives it back; a handler is never
// replaced by another's; what was queued for an id given back never reaches its next owner.
TEST(MsgQueue, AnIdBelongsToOneOwnerAtATime) {
  forget();
  base_test::LogCapture log;
  MSG_QUE_S* q = nullptr;
  ASSERT_EQ(0, CreateMsgQueAndInit(&q));
  MSG_ID a = 99, b = 99;
  ASSERT_EQ(0, GetFreeMsgId(q, &a));
  ASSERT_EQ(0, GetFreeMsgId(q, &b));  // a is not registered yet, and still not free
  EXPECT_NE(a, b);
  ASSERT_EQ(0, RegMsgCb(q, a, remember));
  EXPECT_EQ(MSG_ERR_ID_TAKEN, RegMsgCb(q, a, [](MESSAGE_S*) { FAIL() << "replaced"; }));
  EXPECT_TRUE(log.contains("already has a handler"));
  ASSERT_EQ(0, RegMsgCb(q, b, remember));

  // Two messages for a wait in the queue when a gives its id back; the next owner of the id
  // gets none of them, an unregistered id held by a taker drops its messages too.
  ASSERT_EQ(0, PostOwnedMessage(q, a, Malloc(8), 8));
  ASSERT_EQ(0, PostMessage(q, a, nullptr, 0));
  ASSERT_EQ(0, UnregMsgCb(q, a));
  MSG_ID again = 99, held = 99;
  ASSERT_EQ(0, GetFreeMsgId(q, &again));
  EXPECT_EQ(a, again);
  ASSERT_EQ(0, RegMsgCb(q, again, [](MESSAGE_S*) { FAIL() << "an earlier owner's message"; }));
  ASSERT_EQ(0, GetFreeMsgId(q, &held));
  ASSERT_EQ(0, PostMessage(q, held, nullptr, 0));
  ASSERT_EQ(0, PostMessage(q, b, nullptr, 0));
  std::thread loop([q] { MsgQueLoop(q); });
  ASSERT_TRUE(base_test::wait_until([] { return !seen().empty(); }));
  EXPECT_TRUE(base_test::wait_until([q] {
    int32_t left = -1;
    GetMsgNodeNum(q, &left);
    return left == 0;
  }));
  EXPECT_EQ(std::vector<uint32_t>{b}, seen());
  EXPECT_FALSE(log.contains("has no handler yet"));  // the held id's message went to nobody
  EXPECT_EQ(0, ReleaseMsgQue(q));
  loop.join();
}

void other_owner(MESSAGE_S* msg) {
  std::lock_guard<std::mutex> g(g_seen_mutex);
  g_seen.push_back(1000 + msg->msgID);
}

// Only the holder gives an id back: the owner of its handler, or the thread that took it while it
// has none. A second, stale give-back after the id went to a new owner changes nothing.
TEST(MsgQueue, OnlyTheHolderGivesAnIdBack) {
  forget();
  base_test::LogCapture log;
  MSG_QUE_S* q = nullptr;
  ASSERT_EQ(0, CreateMsgQueAndInit(&q));
  MSG_ID a = 99, again = 99;
  ASSERT_EQ(0, GetFreeMsgId(q, &a));
  ASSERT_EQ(0, RegMsgCb(q, a, remember));
  ASSERT_EQ(0, UnregOwnMsgCb(q, a, remember));
  ASSERT_EQ(0, GetFreeMsgId(q, &again));
  ASSERT_EQ(a, again);
  ASSERT_EQ(0, RegMsgCb(q, again, other_owner));
  ASSERT_EQ(0, PostMessage(q, again, nullptr, 0));
  EXPECT_EQ(MSG_ERR_ID_TAKEN, UnregOwnMsgCb(q, a, remember));  // the first owner, once more
  EXPECT_TRUE(log.contains("held by another owner"));

  // An id another thread took and has not registered yet is that thread's.
  MSG_ID theirs = 99;
  std::thread([&] { ASSERT_EQ(0, GetFreeMsgId(q, &theirs)); }).join();
  EXPECT_EQ(MSG_ERR_ID_TAKEN, UnregMsgCb(q, theirs));
  EXPECT_EQ(MSG_ERR_ID_TAKEN, UnregOwnMsgCb(q, theirs, remember));
  EXPECT_EQ(MSG_ERR_ID_TAKEN, RegMsgCb(q, theirs, remember));
  MSG_ID next = 99;
  ASSERT_EQ(0, GetFreeMsgId(q, &next));
  EXPECT_NE(theirs, next);

  // A take whose registration did not happen goes back by its own thread; a free id is no one's.
  EXPECT_EQ(0, UnregOwnMsgCb(q, next, remember));
  EXPECT_EQ(0, UnregOwnMsgCb(q, next, remember));
  MSG_ID reused = 99;
  ASSERT_EQ(0, GetFreeMsgId(q, &reused));
  EXPECT_EQ(next, reused);
  EXPECT_EQ(-2, UnregOwnMsgCb(q, reused, nullptr));

  std::thread loop([q] { MsgQueLoop(q); });
  ASSERT_TRUE(base_test::wait_until([] { return !seen().empty(); }));
  EXPECT_EQ(std::vector<uint32_t>{1000u + again}, seen());  // the new owner kept its message
  EXPECT_EQ(0, ReleaseMsgQue(q));
  loop.join();
}

// Many threads taking ids of one module at once, as timer messages and as a free id with a
// handler, each then checking that its own message reaches its own handler and nobody else's.
namespace stress {
constexpr int kThreads = 8;
constexpr int kRounds = 400;
std::atomic<int> foreign{0};
std::array<std::atomic<MSG_ID>, kThreads> ids;
std::array<std::atomic<uint32_t>, kThreads> got;

void owner_cb(MESSAGE_S* msg) {
  const auto token = reinterpret_cast<uintptr_t>(msg->data);
  const uintptr_t who = token >> 16;
  if (who >= kThreads || ids[who].load() != msg->msgID) {
    foreign++;
    return;
  }
  got[who].store(static_cast<uint32_t>(token & 0xFFFF));
}

struct TmOwner {
  std::atomic<int> calls{0};
  MSG_ID id = 0;
  std::atomic<int> wrong{0};
};
void tm_owner_cb(TM_MSG_S* tm) {
  auto* o = static_cast<TmOwner*>(tm->data);
  if (tm->msgID != o->id) o->wrong++;
  o->calls++;
}
}  // namespace stress

TEST(MsgModuleStress, ThreadsTakingIdsAtOnceNeverShareOne) {
  using namespace stress;
  const THRD_PARAM_S param{4096, 4, "cmmod"};
  MSG_MODULE_S* m = nullptr;
  ASSERT_EQ(0, module_create(&m, nullptr, nullptr, &param));
  std::atomic<int> silent{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takers of a free id, then a handler.
    threads.emplace_back([&, t] {
      for (int r = 1; r <= kRounds; ++r) {
        MSG_ID id = 0;
        if (module_get_free_msgid(m, &id) != 0) {
          errors++;
          continue;
        }
        ids[t].store(id);
        if (module_reg_msgcb(m, id, owner_cb) != 0) {
          errors++;
          module_unreg_msgcb(m, id);
          continue;
        }
        const uintptr_t token = (static_cast<uintptr_t>(t) << 16) | static_cast<uint32_t>(r);
        module_post_msg(m, id, reinterpret_cast<void*>(token), 0);
        if (!base_test::wait_until([&] { return got[t].load() == static_cast<uint32_t>(r); },
                                   std::chrono::seconds(5)))
          silent++;
        module_unreg_msgcb(m, id);
      }
    });
    // Timer messages, each delivered once as its timer would.
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        TmOwner o;
        TM_MSG_S* tm = nullptr;
        if (module_cr_tm_msg_hand(m, &o, tm_owner_cb, &tm) != 0) {
          errors++;
          continue;
        }
        o.id = tm->msgID;
        module_post_msg(m, tm->msgID, tm, sizeof(uint32_t));
        if (!base_test::wait_until([&] { return o.calls.load() > 0; }, std::chrono::seconds(5)))
          silent++;
        module_release_tm_msg(tm);
        if (o.wrong.load() != 0) foreign++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, errors.load());
  EXPECT_EQ(0, silent.load());
  EXPECT_EQ(0, foreign.load());
  EXPECT_EQ(0, module_release(m));
  system_timer_release();
}

struct TmProbe {
  std::atomic<int> calls{0};
  std::atomic<int> on_module_thread{0};
  MSG_MODULE_S* module = nullptr;
};

void tm_cb(TM_MSG_S* tm) {
  auto* p = static_cast<TmProbe*>(tm->data);
  int32_t self = 0;
  IsThrdSelf(p->module->thread, &self);
  p->on_module_thread += self;
  p->calls++;
}

// A module on a clock moved by hand, which the system timers follow too. The clock starts
// just before the tick's 2^32 ms wrap, so timer messages run across it.
class MsgModuleTest : public ::testing::Test {
 protected:
  MsgModuleTest() : clock_((1ull << 32) - 1500) {}
  void SetUp() override {
    gw::base::time_reset();
    forget();
    const THRD_PARAM_S param{4096, 4, "cmmod"};
    ASSERT_EQ(0, module_create(&m_, nullptr, nullptr, &param));
  }
  void TearDown() override {
    EXPECT_EQ(0, module_release(m_));
    clock_->release();
    system_timer_release();
    gw::base::time_reset();
  }
  // Moves the clock in scan-sized steps and lets the timer thread scan after each one.
  void run_for(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += SYS_TIMER_SCAN_MS) {
      const uint64_t before = clock_->sleeps_started();
      clock_->advance(SYS_TIMER_SCAN_MS);
      ASSERT_TRUE(base_test::wait_until([&] { return clock_->sleeps_started() > before; }));
    }
  }
  gw::base::ScopedManualClock clock_;
  MSG_MODULE_S* m_ = nullptr;
};

TEST_F(MsgModuleTest, CopiesAndUrgentMessages) {
  MSG_ID id = 0;
  ASSERT_EQ(0, module_get_free_msgid(m_, &id));
  ASSERT_EQ(0, module_reg_msgcb(m_, id, [](MESSAGE_S* msg) {
              EXPECT_EQ(0, memcmp(msg->data, "abc", 4));
              remember(msg);
              Free(msg->data);  // the handler owns a posted copy
            }));
  char text[] = "abc";
  ASSERT_EQ(0, module_post_msg_copy(m_, id, text, 4));
  text[0] = 'x';
  ASSERT_TRUE(base_test::wait_until([] { return seen().size() == 1; }));
  EXPECT_EQ(0, module_unreg_msgcb(m_, id));
  EXPECT_EQ(0, module_post_msg_copy(m_, id, "zz", 3));  // unhandled: freed by the queue
  EXPECT_EQ(-2, module_post_msg(nullptr, 0, nullptr, 0));
}

TEST_F(MsgModuleTest, TimerMessageRunsOnTheModuleThreadUntilStopped) {
  TmProbe p;
  p.module = m_;
  TM_MSG_S* tm = nullptr;
  ASSERT_EQ(0, module_cr_tm_msg_hand(m_, &p, tm_cb, &tm));
  ASSERT_EQ(0, module_start_tm_msg(tm, 1000, TIMER_CYCLE));
  // A busy module gets one delivery per period at most, so each period waits for its call.
  for (int k = 1; k <= 3; ++k) {
    run_for(1000);
    ASSERT_TRUE(base_test::wait_until([&] { return p.calls.load() >= k; }));
  }
  EXPECT_EQ(3, p.calls.load());
  EXPECT_EQ(p.calls.load(), p.on_module_thread.load());
  ASSERT_EQ(0, module_stop_tm_msg(tm));
  run_for(2000);
  EXPECT_EQ(3, p.calls.load());
  const MSG_ID old_id = tm->msgID;
  EXPECT_EQ(0, module_release_tm_msg(tm));
  MSG_ID id = 99;
  ASSERT_EQ(0, module_get_free_msgid(m_, &id));
  EXPECT_EQ(old_id, id);
}

// While the module is busy, a cyclic timer message queues one delivery, not one per period;
// releasing it drops that delivery, so a new owner of the id never gets a freed record.
TEST_F(MsgModuleTest, BusyModuleGetsOneDeliveryAndReleaseDropsIt) {
  static base_test::Gate busy, unblock;
  MSG_ID blocker = 0;
  ASSERT_EQ(0, module_get_free_msgid(m_, &blocker));
  ASSERT_EQ(0, module_reg_msgcb(m_, blocker, [](MESSAGE_S*) {
              busy.open();
              unblock.wait();
            }));
  TmProbe p;
  p.module = m_;
  TM_MSG_S* tm = nullptr;
  ASSERT_EQ(0, module_cr_tm_msg_hand(m_, &p, tm_cb, &tm));
  ASSERT_EQ(0, module_post_msg(m_, blocker, nullptr, 0));
  ASSERT_TRUE(busy.wait());
  ASSERT_EQ(0, module_start_tm_msg(tm, 100, TIMER_CYCLE));
  run_for(1000);
  int32_t queued = 0;
  GetMsgNodeNum(m_->msg_que, &queued);
  EXPECT_EQ(1, queued);
  const MSG_ID old_id = tm->msgID;
  ASSERT_EQ(0, module_release_tm_msg(tm));
  GetMsgNodeNum(m_->msg_que, &queued);
  EXPECT_EQ(0, queued);
  MSG_ID id = 0;
  ASSERT_EQ(0, module_get_free_msgid(m_, &id));
  ASSERT_EQ(old_id, id);
  ASSERT_EQ(0, module_reg_msgcb(m_, id, remember));
  unblock.open();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(0, p.calls.load());
}

}  // namespace
