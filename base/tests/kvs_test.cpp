// The locked key-value front: its two read codes, skipped writes, iteration, threads; and
// the store's delayed backup driven by the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/kvs/kv_codec.h"
#include "base/kvs/kvs.h"
#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "kvs_test_util.h"

namespace {

using namespace kvs_test;

const uint8_t kKvsKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int kvs_put(const std::string& key, const std::string& value) {
  return kvs_write(key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                   uint32_t(value.size()));
}

std::string kvs_get_or(const std::string& key) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int ret = kvs_read(key.c_str(), &data, &len);
  if (ret != 0) return "<" + std::to_string(ret) + ">";
  std::string v(reinterpret_cast<char*>(data), len);
  kvs_free_data(data);
  return v;
}

class Kvs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kvs_init(dir_.path().c_str(), kKvsKey, 16), 0); }
  void TearDown() override { kvs_deinit(); }
  TmpDir dir_;
};

TEST_F(Kvs, ReadCodesAndArguments) {
  EXPECT_EQ(kvs_get_or("never"), "<-901>");
  EXPECT_EQ(kvs_get_or(std::string(33, 'k')), "<-1>");
  EXPECT_EQ(kvs_free_data(nullptr), -2);
  EXPECT_EQ(kvs_init(dir_.path().c_str(), kKvsKey, 16), 0);  // a second init changes nothing
  ASSERT_EQ(kvs_put("k", "v"), 0);
  EXPECT_EQ(kvs_get_or("k"), "v");
  EXPECT_EQ(kvs_delete("k"), 0);
  EXPECT_EQ(kvs_delete("k"), 0);
  EXPECT_EQ(kvs_get_or("k"), "<-901>");
  kvs_deinit();
  EXPECT_EQ(kvs_get_or("k"), "<-1>");
}

TEST_F(Kvs, UnchangedValueIsNotWrittenAgain) {
  ASSERT_EQ(kvs_put("k", "same bytes"), 0);
  const std::string file = dir_.file("vexo_user.db");
  uint32_t count = header_of(file).wr_count;
  Bytes before = read_bytes(file);
  EXPECT_EQ(kvs_put("k", "same bytes"), 0);
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(kvs_put("k", "same byteS"), 0);
  EXPECT_EQ(header_of(file).wr_count, count + 1);
  EXPECT_EQ(kvs_put("k", "same byteS!"), 0);  // same prefix, other length
  EXPECT_EQ(kvs_get_or("k"), "same byteS!");
}

TEST_F(Kvs, FuzzyIterationIdiom) {
  ASSERT_EQ(kvs_put("ddi_a", "1"), 0);
  ASSERT_EQ(kvs_put("zzz", "x"), 0);
  ASSERT_EQ(kvs_put("ddi_b", "2"), 0);
  ASSERT_EQ(kvs_put("DDI_c", "3"), 0);
  std::string seen;
  uint32_t index = 0;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int ret;
  while ((ret = kvs_fuzz_read("ddi_", &index, &data, &len)) == 0) {
    seen.append(reinterpret_cast<char*>(data), len);
    kvs_free_data(data);
  }
  EXPECT_EQ(ret, KVS_ERR_NOT_FOUND);
  EXPECT_EQ(seen, "123");
  EXPECT_EQ(kvs_fuzz_delete("ddi_"), 0);
  index = 0;
  EXPECT_EQ(kvs_fuzz_read("ddi_", &index, &data, &len), KVS_ERR_NOT_FOUND);
  EXPECT_EQ(kvs_format(), 0);
  EXPECT_EQ(kvs_get_or("zzz"), "<-901>");
}

// Writers of their own keys and of one shared key, with readers: every value read is one
// that was written, and the store reopens with the last ones.
TEST_F(Kvs, ThreadsWriteAndReadTogether) {
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < kRounds; ++i) {
        std::string mine = "t" + std::to_string(t);
        if (kvs_put(mine, mine + ":" + std::to_string(i)) != 0) ++bad;
        if (kvs_put("shared", "from" + std::to_string(t)) != 0) ++bad;
        std::string v = kvs_get_or("shared");
        if (v.rfind("from", 0) != 0) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  kvs_deinit();
  ASSERT_EQ(kvs_init(dir_.path().c_str(), kKvsKey, 16), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(kvs_get_or("t" + std::to_string(t)),
              "t" + std::to_string(t) + ":" + std::to_string(kRounds - 1));
}

// Backups: the first change is backed up at once; a change within a minute of the last
// backup is caught up by the 120 s timer.
TEST(KvsBackup, SecondChangeWithinAMinuteWaitsForTheTimer) {
  gw::base::ScopedManualClock clock(5'000'000);
  gw::base::time_reset();
  TmpDir dir;
  ASSERT_EQ(kvs_init(dir.path().c_str(), kKvsKey, 16), 0);
  const std::string bak = dir.file("vexo_user.db_bak");
  ASSERT_EQ(kvs_put("a", "1"), 0);
  ASSERT_EQ(kvs_put("a", "1"), 0);  // unchanged: neither written nor backed up
  Bytes first = read_bytes(bak);
  EXPECT_EQ(header_of(bak).mag_rec_cnt, 0u);
  clock->advance(10'000);
  ASSERT_EQ(kvs_put("b", "2"), 0);
  EXPECT_EQ(read_bytes(bak), first);  // deferred
  clock->advance(110'000);
  usleep(50'000);
  EXPECT_EQ(read_bytes(bak), first);  // 110 s after arming: not yet
  clock->advance(11'000);
  Bytes now = first;
  for (int i = 0; i < 500 && now == first; ++i) {
    usleep(10'000);
    now = read_bytes(bak);
  }
  EXPECT_EQ(now, read_bytes(dir.file("vexo_user.db")));
  EXPECT_EQ(header_of(bak).mag_rec_cnt, 2u);
  // More than a minute later, a change is backed up at once again.
  clock->advance(70'000);
  ASSERT_EQ(kvs_put("c", "3"), 0);
  EXPECT_EQ(header_of(bak).mag_rec_cnt, 2u);  // the state before this change
  kvs_deinit();
  gw::base::time_reset();
}

}  // namespace
