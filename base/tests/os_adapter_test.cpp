// The OS adapter: errno codes, the CSPRNG's output shapes, the clock seam, mutexes, semaphores.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <cJSON.h>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/adapter_init.h"
#include "base/os/clock.h"
#include "base/os/errno_map.h"
#include "base/os/list.h"
#include "base/os/manual_clock.h"
#include "base/os/mutex.h"
#include "base/os/random.h"
#include "base/os/semaphore.h"
#include "base/os/system.h"
#include "base_test_util.h"

namespace {

// Checks the thin layer between the program and the platform by the values it returns: translated
// error codes, random bytes, ticks and sleeps, locks, intrusive lists and start-up. The random
// source, the clock and the JSON hooks are process-wide, so a test that replaces one takes its
// replacement out again. Sleeping is tested against a clock moved by hand for the exact deadline,
// and against real time for a lower bound.
TEST(ErrnoMap, CodesOfTheTable) {
  struct Case {
    int err;
    int32_t code;
  } cases[] = {{EAGAIN, -4},      {EINTR, -2},     {EIO, -105},
               {ECONNRESET, -20}, {EMSGSIZE, -29}, {ENOMEM, -28}};
  for (const auto& c : cases) {
    errno = c.err;
    EXPECT_EQ(c.code, unw_get_errno()) << c.err;
  }
  // Entry i holds -2 - i, so the 28 entries run from -2 down to -29 without a gap; the -105
  // expected for EIO lies outside that run.
  EXPECT_EQ(UNW_ERRNO_TRANS_NUM, 28);
  for (int i = 0; i < UNW_ERRNO_TRANS_NUM; ++i) EXPECT_EQ(-2 - i, unw_errno_trans[i].unw_err);
}

// Counts bytes 0..3 then repeats: a deterministic source, only for checking shapes.
class CountingSource : public gw::base::RandomSource {
 public:
  void fill(uint8_t* out, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) out[i] = next_++;
  }
  // Being a uint8_t it wraps after 255, and it carries on from one fill to the next: 250, 251 up
  // to 255, then 0.
  uint8_t next_ = 250;
};

TEST(Random, OutputShapes) {
  uint8_t b[4096];
  ASSERT_EQ(0, uni_random_bytes(b, sizeof(b), 0));
  std::set<uint8_t> seen(b, b + sizeof(b));
  EXPECT_EQ(0u, seen.count(255));  // range 0 means bytes 0 to 254
  // 4096 draws over 255 values give about 16 of each, so an even source clears 200 by a wide
  // margin.
  EXPECT_GT(seen.size(), 200u);
  ASSERT_EQ(0, uni_random_bytes(b, 200, 10));
  for (int i = 0; i < 200; ++i) EXPECT_LT(b[i], 10);
  char hex[64];
  ASSERT_EQ(0, uni_random_hex_string(hex, sizeof(hex)));
  // All 64 characters must be hex digits, so the buffer is filled to its end with no closing zero
  // and cannot be used as a C string.
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(-2, uni_random_bytes(nullptr, 4, 0));
  EXPECT_EQ(-2, uni_random_fill(nullptr, 4));
}

TEST(Random, CallsInTheSameMillisecondDiffer) {
  uint8_t a[16], b[16];
  uni_random_fill(a, sizeof(a));
  uni_random_fill(b, sizeof(b));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  EXPECT_NE(uni_random_u32(), uni_random_u32());
}

TEST(Random, RejectionKeepsRangesUnbiasedWithATestSource) {
  CountingSource src;
  gw::base::set_random_source(&src);
  uint8_t b[3];
  uni_random_bytes(b, 3, 0);  // 250..254 accepted, 255 rejected
  // Taken out before the checks, because src lives in this function and a pointer left behind
  // would dangle.
  gw::base::set_random_source(nullptr);
  EXPECT_EQ(250, b[0]);
  EXPECT_EQ(251, b[1]);
  EXPECT_EQ(252, b[2]);
}

TEST(Clock, TickWrapsAfter32BitsOfMilliseconds) {
  gw::base::ScopedManualClock clock((1ull << 32) - 2);
  EXPECT_EQ(0xFFFFFFFEull, uni_get_tick_ms());
  clock->advance(5);
  EXPECT_EQ(3u, uni_get_tick_ms());
  EXPECT_EQ(1u, uni_get_tick_rate_ms());
}

TEST(Clock, SleepFollowsTheInstalledClock) {
  gw::base::ScopedManualClock clock(0);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    uni_sleep_ms(1000);
    woke.store(true);
  });
  // If the clock moved before the thread was asleep, its 1000 ms could start at 999, and the step
  // to 1000 would not wake it.
  ASSERT_TRUE(base_test::wait_until([&] { return clock->sleepers() == 1; }));
  clock->advance(999);
  // Real time for a wrongly woken thread to store its flag; checked at once, the flag could be
  // false only because the thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load());
  clock->advance(1);
  EXPECT_TRUE(base_test::wait_until([&] { return woke.load(); }));
  t.join();
}

TEST(Clock, RealSleep) {
  const auto t0 = std::chrono::steady_clock::now();
  uni_sleep_ms(0);
  uni_sleep_ms(30);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(ms.count(), 30);
}

TEST(MutexAndSemaphore, CodesAndWaits) {
  EXPECT_EQ(-2, CreateMutexAndInit(nullptr));
  EXPECT_EQ(-2, LockMutex(nullptr));
  EXPECT_EQ(-2, UnlockMutex(nullptr));
  EXPECT_EQ(-2, ReleaseMutex(nullptr));
  MUTEX_HANDLE m = nullptr;
  ASSERT_EQ(0, CreateMutexAndInit(&m));
  EXPECT_EQ(0, LockMutex(m));
  EXPECT_EQ(0, UnlockMutex(m));
  EXPECT_EQ(0, ReleaseMutex(m));

  EXPECT_EQ(-2, CreateAndInitSemaphore(nullptr, 0, 1));
  SEM_HANDLE s = nullptr;
  ASSERT_EQ(0, CreateAndInitSemaphore(&s, 1, 5));
  EXPECT_EQ(0, WaitSemaphore(s));
  // The wait above used up the starting count of 1, so this one runs out its 20 ms and gets the
  // timeout code.
  EXPECT_EQ(-202, WaitSemaphoreTimeout(s, 20));
  std::thread poster([&] { PostSemaphore(s); });
  EXPECT_EQ(0, WaitSemaphoreTimeout(s, 5000));
  // The poster may still be inside PostSemaphore when the wait returns, so it must end before the
  // semaphore is released.
  poster.join();
  EXPECT_EQ(0, ReleaseSemaphore(s));
  EXPECT_EQ(-2, PostSemaphore(nullptr));
}

TEST(SystemHooks, FixedAnswers) {
  EXPECT_EQ(0, uni_system_init());
  EXPECT_EQ(7, uni_system_reset(7));
  EXPECT_EQ(nullptr, uni_get_serial_no());
  EXPECT_STREQ("do't support get reset reason", uni_get_reset_reason());
}

struct Item {
  int v;
  LIST_NODE_S node;
  HASH_LIST_NODE_S hnode;
};

TEST(Lists, ListAndHashChain) {
  LIST_NODE_S head;
  list_init(&head);
  Item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
  list_add_tail(&a.node, &head);
  list_add_tail(&b.node, &head);
  list_add_head(&c.node, &head);
  std::vector<int> order;
  for (LIST_NODE_S* n = head.next; n != &head; n = n->next)
    order.push_back(LIST_ENTRY_OF(n, Item, node)->v);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), order);
  // The node is linked to itself again, so the emptiness test used on a list head holds for it
  // too.
  list_del_init(&a.node);
  EXPECT_TRUE(list_is_empty(&a.node));

  HASH_LIST_HEAD_S chain{nullptr};
  hash_list_init_node(&a.hnode);
  EXPECT_TRUE(hash_list_unhashed(&a.hnode));
  hash_list_add_head(&a.hnode, &chain);
  hash_list_add_head(&b.hnode, &chain);
  hash_list_add_after(&c.hnode, &b.hnode);  // b, c, a
  hash_list_del_init(&c.hnode);
  EXPECT_EQ(&a.hnode, b.hnode.next);
  hash_list_del(&b.hnode);
  EXPECT_EQ(&a.hnode, chain.first);
  hash_list_del_init(&a.hnode);
  EXPECT_TRUE(hash_list_empty(&chain));
}

}  // namespace

namespace {

// The base start-up runs once; a second one stops at the DNS cache, which exists by then.
// JSON objects made afterwards come from Malloc and go back through Free.
TEST(AdapterInit, SecondStartUpStopsAtTheDnsCache) {
  const int32_t first = adapter_platform_init();
  if (first != 0) {
    EXPECT_EQ(-1, first);  // an earlier test made the cache already
  }
  EXPECT_EQ(-1, adapter_platform_init());
  cJSON* obj = cJSON_CreateObject();
  ASSERT_NE(nullptr, obj);
  cJSON_AddStringToObject(obj, "k", "v");
  char* text = cJSON_PrintUnformatted(obj);
  EXPECT_STREQ("{\"k\":\"v\"}", text);
  cJSON_free(text);
  cJSON_Delete(obj);
  int32_t level = -1;
  ASSERT_EQ(0, log_get_level(&level));
}

// The JSON hooks are set once: the library puts malloc and free back for a moment while it takes
// hooks, so setting them again while other threads make JSON objects could hand a block to the
// wrong release. A later call leaves whatever is in place.
std::atomic<int> g_counted_allocs{0};
void* counting_malloc(size_t n) {
  ++g_counted_allocs;
  return Malloc(n);
}

TEST(AdapterInit, JsonHooksAreSetOnce) {
  // Uses up the one setting even when this test runs alone; otherwise the later call would be the
  // first and would replace the counting hooks.
  adapter_json_hooks_init();
  g_counted_allocs = 0;
  cJSON_Hooks counting{counting_malloc, Free};
  cJSON_InitHooks(&counting);
  adapter_json_hooks_init();
  cJSON_Delete(cJSON_CreateObject());
  // An empty object is one block; 0 here would mean that the second call had put Malloc back.
  EXPECT_EQ(1, g_counted_allocs.load());
  cJSON_Hooks plain{Malloc, Free};
  cJSON_InitHooks(&plain);
}

}  // namespace
