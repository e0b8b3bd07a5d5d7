// Memory partitions: which block serves a request, exhaustion, and frees that would corrupt.
#include "base/mem/mem_pool.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/os/adapter_init.h"
#include "base_test_util.h"

namespace {

struct PartInfo {
  uintptr_t begin = 0, end = 0;
  unsigned blk = 0, nblks = 0, nfree = 0;
};

// Reads the partitions as ShowMemPartitionInfo writes them (a capture must be registered).
std::vector<PartInfo> partitions() {
  base_test::LogCapture::clear();
  ShowMemPartitionInfo();
  std::vector<PartInfo> out;
  for (const auto& l : base_test::LogCapture::take()) {
    void* p = nullptr;
    unsigned v = 0;
    if (l.rfind("mem partition index:", 0) == 0) out.emplace_back();
    if (out.empty()) continue;
    if (sscanf(l.c_str(), "begin:%p", &p) == 1) out.back().begin = reinterpret_cast<uintptr_t>(p);
    if (sscanf(l.c_str(), "end:%p", &p) == 1) out.back().end = reinterpret_cast<uintptr_t>(p);
    if (sscanf(l.c_str(), "memBlkSize:%u", &v) == 1) out.back().blk = v;
    if (sscanf(l.c_str(), "memNBlks:%u", &v) == 1) out.back().nblks = v;
    if (sscanf(l.c_str(), "memNFree:%u", &v) == 1) out.back().nfree = v;
  }
  return out;
}

// Block size of the partition holding p, 0 for the system heap.
unsigned block_size_of(const void* p) {
  const auto x = reinterpret_cast<uintptr_t>(p);
  for (const auto& part : partitions())
    if (x >= part.begin && x <= part.end) return part.blk;
  return 0;
}

unsigned free_blocks(unsigned blk) {
  for (const auto& part : partitions())
    if (part.blk == blk) return part.nfree;
  return ~0u;
}

// The default pool, fresh for each test; only the pool route is used, whatever the build.
// The log manager and the capturing sink are made before the pool and go after it, so
// that nothing of theirs lies in the partitions the tests count.
class MemPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseMemPool();
    capture_.emplace();
    ASSERT_EQ(0, SysMemPoolSetup());
  }
  void TearDown() override {
    ReleaseMemPool();
    capture_.reset();
  }
  std::optional<base_test::LogCapture> capture_;
};

TEST_F(MemPoolTest, SmallestFittingPartitionServes) {
  struct Case {
    size_t size;
    unsigned blk;
  } cases[] = {{1, 16}, {16, 16}, {17, 32}, {33, 64}, {65, 256}, {256, 256}, {300, 0}};
  for (const auto& c : cases) {
    void* p = mem_pool_malloc(c.size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.blk, block_size_of(p)) << c.size;
    mem_pool_free(p);
  }
  auto parts = partitions();
  ASSERT_EQ(4u, parts.size());
  for (const auto& part : parts) EXPECT_EQ(part.nblks, part.nfree);
}

TEST_F(MemPoolTest, ExhaustedPartitionsFallBackToLargerThenToTheHeap) {
  std::vector<void*> got;
  for (int i = 0; i < 64; ++i) got.push_back(mem_pool_malloc(16));
  got.push_back(mem_pool_malloc(16));
  EXPECT_EQ(32u, block_size_of(got.back()));
  for (int i = 0; i < 31 + 32 + 8; ++i) got.push_back(mem_pool_malloc(8));
  void* heap = mem_pool_malloc(8);
  EXPECT_EQ(0u, block_size_of(heap));
  for (const auto& part : partitions()) EXPECT_EQ(0u, part.nfree);
  mem_pool_free(heap);  // back to the system heap (ASan would see a bad free)
  for (void* p : got) mem_pool_free(p);
  for (const auto& part : partitions()) EXPECT_EQ(part.nblks, part.nfree);
}

TEST_F(MemPoolTest, PointerIntoABlockFreesThatBlock) {
  auto* p = static_cast<char*>(mem_pool_malloc(16));
  ASSERT_EQ(63u, free_blocks(16));
  mem_pool_free(p + 5);
  EXPECT_EQ(64u, free_blocks(16));
  EXPECT_EQ(p, mem_pool_malloc(16));  // the block itself is at the head again
  mem_pool_free(p);
}

TEST_F(MemPoolTest, DoubleFreeIsDroppedNotLinkedTwice) {
  void* a = mem_pool_malloc(16);
  void* b = mem_pool_malloc(16);
  mem_pool_free(a);
  mem_pool_free(a);  // partition not full: caught by the block's in-use mark
  EXPECT_EQ(63u, free_blocks(16));
  void* c = mem_pool_malloc(16);
  void* d = mem_pool_malloc(16);
  EXPECT_NE(c, d);
  mem_pool_free(b);
  mem_pool_free(c);
  mem_pool_free(d);
  mem_pool_free(d);  // partition full now: must not reach the system heap
  EXPECT_EQ(64u, free_blocks(16));
  EXPECT_EQ(MEM_ERR_PART_FULL, FreeToPartition(d));
}

TEST_F(MemPoolTest, StandalonePartitionAndArgumentChecks) {
  MEM_PARTITION_S* part = nullptr;
  EXPECT_EQ(-2, CreateMemPartition(2, 3, &part));
  EXPECT_EQ(-2, CreateMemPartition(1, 16, &part));
  ASSERT_EQ(0, CreateMemPartition(2, 4, &part));
  int32_t err = 1;
  void* x = GetMemBlock(part, &err);
  void* y = GetMemBlock(part, &err);
  EXPECT_EQ(0, err);
  EXPECT_EQ(nullptr, GetMemBlock(part, &err));
  EXPECT_EQ(MEM_ERR_PART_EMPTY, err);
  EXPECT_EQ(0, PutMemBlock(part, x));
  EXPECT_EQ(0, PutMemBlock(part, y));
  EXPECT_EQ(MEM_ERR_PART_FULL, PutMemBlock(part, x));
  EXPECT_EQ(0, DeleteMemPartition(part));
  int dummy = 0;
  EXPECT_EQ(MEM_ERR_NO_PART, FreeToPartition(&dummy));
}

// Blocks still handed out when the pool is released come home later without reaching the
// system heap (ASan reports a free of memory malloc never returned).
TEST_F(MemPoolTest, BlocksOutlivingThePoolStillGoHome) {
  void* a = mem_pool_malloc(16);
  void* b = mem_pool_malloc(200);
  ReleaseMemPool();
  mem_pool_free(a);
  mem_pool_free(b);
  ASSERT_EQ(0, SysMemPoolSetup());
}

TEST(MemPoolNoPool, MallocWorksBeforeThePoolExists) {
  ReleaseMemPool();
  int32_t err = 0;
  EXPECT_EQ(nullptr, MallocFromPartition(8, &err));
  EXPECT_EQ(-2, err);
  void* p = mem_pool_malloc(8);
  ASSERT_NE(nullptr, p);
  mem_pool_free(p);
  void* q = Malloc(40);
  ASSERT_NE(nullptr, q);
  Free(q);
  Free(nullptr);
#ifdef GW_SYSTEM_HEAP
  // The tag header must not wrap the size to a small block. (Without the tag the size goes to the
  // system heap as it is, where ThreadSanitizer's allocator aborts on it rather than failing.)
  EXPECT_EQ(nullptr, Malloc(SIZE_MAX));
#endif
}

#if defined(GW_SYSTEM_HEAP) && defined(__SANITIZE_ADDRESS__)
// The sanitizer build tags every Malloc block: a block released by the other allocator stops the
// program there, as the shipped partitions would corrupt the heap with it. The tag moves the block
// off malloc's address, and Free's read of the tag lands in malloc's red zone.
TEST(MemPoolDeathTest, ReleaseByTheOtherAllocatorStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(free(Malloc(32)), "not malloc\\(\\)-ed");
  EXPECT_DEATH(Free(malloc(32)), "heap-buffer-overflow");
  // A JSON text comes from Malloc too: the fault that once aborted the gateway on the device.
  adapter_json_hooks_init();
  EXPECT_DEATH(free(cJSON_PrintUnformatted(cJSON_CreateObject())), "not malloc\\(\\)-ed");
}
#endif

}  // namespace
