// Slab, packet buffers and queues, fixed-block pool and heap helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "p2plib/mem/heap.h"
#include "p2plib/mem/memory_pool.h"
#include "p2plib/mem/pkt_buf.h"
#include "p2plib/mem/slab.h"

TEST(P2pSlab, GeometryAndTopDownHandOut) {
  // The request is for 100 slots, and the page comes out as 163840 bytes, which is 40 times 4096.
  // That leaves room for one slot more than was asked for, hence 101 per page below.
  slab_t* s = slab_create(1600, 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slot_size, 1600 + static_cast<int>(sizeof(slab_elem_hdr)));
  EXPECT_EQ(s->page_size, 163840);
  EXPECT_EQ(s->per_page, 101);
  auto* first = static_cast<char*>(slab_alloc(s));
  auto* second = static_cast<char*>(slab_alloc(s));
  EXPECT_EQ(first - second, s->slot_size);  // highest slot first
  // The counter rises by a whole page of slots when the page is opened, although only two of them
  // have been handed out so far.
  EXPECT_EQ(s->created, 101);
  std::vector<void*> all{first, second};
  // The loop adds 100 elements to the two above. The 102nd does not fit in the first page of 101,
  // so a second page brings the counter to 202.
  for (int i = 2; i < 102; i++) all.push_back(slab_alloc(s));  // fills a page, opens a second
  EXPECT_EQ(s->created, 202);
  EXPECT_EQ(s->in_use, 102);
  for (void* p : all) slab_free(p);
  EXPECT_EQ(s->in_use, 0);
  slab_destroy(s);  // full and partial pages alike are returned (ASan checks the leak)
}

// Slots are handed out from a page lazily: given-back slots first, then untouched ones from the
// top down; a full page takes no new page while one of its slots comes back.
TEST(P2pSlab, GivenBackSlotsBeforeUntouchedOnesAndFullPagesReturn) {
  slab_t* s = slab_create(64, 4);
  ASSERT_TRUE(s);
  auto* a = static_cast<char*>(slab_alloc(s));
  auto* b = static_cast<char*>(slab_alloc(s));
  auto* c = static_cast<char*>(slab_alloc(s));
  EXPECT_EQ(b - c, s->slot_size);
  slab_free(b);
  EXPECT_EQ(slab_alloc(s), b);
  // With b back in use there are no returned slots left, so the next one comes from the untouched
  // area directly below c.
  EXPECT_EQ(static_cast<char*>(slab_alloc(s)), c - s->slot_size);
  std::vector<void*> all{a, b, c, c - s->slot_size};
  while (static_cast<int>(all.size()) < s->per_page) all.push_back(slab_alloc(s));
  // Sorting puts equal pointers next to each other, so adjacent_find would find a slot handed out
  // twice anywhere in the page.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // all distinct
  EXPECT_EQ(s->created, s->per_page);
  // The page is full here. Freeing one slot and allocating again must give the same address and
  // leave the count of created slots alone.
  slab_free(a);
  EXPECT_EQ(slab_alloc(s), a);
  EXPECT_EQ(s->created, s->per_page);
  for (void* p : all) slab_free(p);
  slab_destroy(s);
}

// EXPECT_DEATH runs its block in a child process and matches the text against that child's stderr,
// so the element left in use there does not touch this process.
TEST(P2pSlabDeathTest, DestroyWithElementInUseStops) {
  EXPECT_DEATH(
      {
        slab_t* s = slab_create(64, 4);
        slab_alloc(s);
        slab_destroy(s);
      },
      "in use");
}

// Each test gets its own slab. TearDown destroys it, which stops the program if an element is
// still in use, so a test has to free its buffers and destroy its queue before it ends.
class P2pPktQueue : public ::testing::Test {
 protected:
  void SetUp() override { slab = slab_create(PKT_BUF_ELEM_SIZE, 100); }
  void TearDown() override { slab_destroy(slab); }
  slab_t* slab = nullptr;
};

TEST_F(P2pPktQueue, CapacityChargesWholeBuffers) {
  // Each buffer is charged 1600 bytes whatever its length, so 3200 holds exactly two. The third
  // allocation is refused although only 200 bytes were asked for so far.
  pkt_queue_t* q = pkt_queue_create(3200, slab);
  pkt_buf_t* a = pkt_buf_alloc(q, 100, 0);
  pkt_buf_t* b = pkt_buf_alloc(q, 100, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pkt_buf_alloc(q, 100, 0), nullptr);
  pkt_buf_t* u = pkt_buf_alloc_uncharged(q, 100, 0);
  ASSERT_TRUE(u);
  EXPECT_EQ(pkt_queue_free_bytes(q), 0);
  // An uncharged buffer gives nothing back when freed; otherwise the free count would rise to 1600
  // while a and b still fill the queue.
  pkt_buf_free(u);
  EXPECT_EQ(pkt_queue_free_bytes(q), 0);
  pkt_buf_free(a);
  pkt_buf_t* c = pkt_buf_alloc(q, 100, 0);
  EXPECT_TRUE(c);
  pkt_buf_free(b);
  pkt_buf_free(c);
  pkt_queue_destroy(q);
}

TEST_F(P2pPktQueue, SizesHeadroomAndWindowMoves) {
  pkt_queue_t* q = pkt_queue_create(1 << 20, slab);
  // The total includes head-room and tail-room, so len is what remains: 100 - 92 = 8 in the first
  // row and 100 - 20 - 30 = 50 in the last.
  struct Case {
    int total, head, tail;
    bool ok;
    int len;
  };
  const Case cases[] = {
      {100, 92, 0, true, 8},
      {91, 92, 0, false, 0},
      {PKT_BUF_STORAGE, 0, 0, true, PKT_BUF_STORAGE},
      {PKT_BUF_STORAGE + 1, 0, 0, false,
       0},                      // more than a buffer holds, e.g. a length from the wire
      {100, 60, 50, false, 0},  // head-room and tail-room larger than the buffer
      {100, 20, 30, true, 50},
  };
  for (const auto& c : cases) {
    // Only one byte is copied in, yet the last row expects a length of 50: len follows from the
    // sizes and not from the number of bytes copied.
    pkt_buf_t* b = c.tail ? pkt_buf_alloc_copy(q, c.total, c.head, c.tail, "x", 1)
                          : pkt_buf_alloc(q, c.total, c.head);
    EXPECT_EQ(b != nullptr, c.ok) << c.total << "/" << c.head << "/" << c.tail;
    if (!b) continue;
    EXPECT_EQ(b->len, c.len);
    pkt_buf_free(b);
  }
  // The window starts with 20 bytes of head-room and len 80. A refused move returns null and
  // changes nothing: 21 fails, then 20 still fits and makes len 100. Pulling 10 leaves 90,
  // trimming 90 leaves 0, and the put then fills the storage from offset 10 to its end.
  pkt_buf_t* b = pkt_buf_alloc(q, 100, 20);
  EXPECT_EQ(pkt_buf_push_header(b, 21), nullptr);
  EXPECT_EQ(pkt_buf_push_header(b, 20), b->storage);
  EXPECT_EQ(b->len, 100);
  EXPECT_EQ(pkt_buf_pull(b, 101), nullptr);
  EXPECT_EQ(pkt_buf_pull(b, 10), b->storage + 10);
  EXPECT_EQ(pkt_buf_trim(b, 91), nullptr);
  EXPECT_TRUE(pkt_buf_trim(b, 90));
  EXPECT_EQ(b->len, 0);
  EXPECT_TRUE(pkt_buf_put(b, PKT_BUF_STORAGE - 10));
  EXPECT_EQ(pkt_buf_put(b, 1), nullptr);
  pkt_buf_free(b);
  pkt_queue_destroy(q);
}

TEST_F(P2pPktQueue, UsedBytesAboveTwoHundredBuffers) {
  pkt_queue_t* q = pkt_queue_create(1 << 30, slab);
  std::vector<pkt_buf_t*> bufs;
  for (int i = 0; i < 200; i++) bufs.push_back(pkt_buf_alloc(q, 10, 0));
  // The first 200 buffers are not reported as used. The 201st is, so the result jumps from 0 to
  // one charge of 1600.
  EXPECT_EQ(pkt_queue_used_bytes(q), 0);
  bufs.push_back(pkt_buf_alloc(q, 10, 0));
  EXPECT_EQ(pkt_queue_used_bytes(q), 1600);
  for (auto* b : bufs) pkt_buf_free(b);
  pkt_queue_destroy(q);
}

TEST_F(P2pPktQueue, ReadStreamsOneBufferAtATimeAndClosedRefuses) {
  pkt_queue_t* q = pkt_queue_create(1 << 20, slab);
  char out[16];
  // An open but empty queue reads as 0, which callers can tell from the -1 of a closed one.
  EXPECT_EQ(pkt_queue_read(q, out, 4), 0);
  pkt_buf_t* a = pkt_buf_alloc_copy(q, 6, 0, 0, "abcdef", 6);
  pkt_buf_t* b = pkt_buf_alloc_copy(q, 3, 0, 0, "xyz", 3);
  pkt_queue_push(q, a);
  pkt_queue_push(q, b);
  // This counts payload, 6 + 3 bytes, unlike the free count, which goes by whole buffers.
  EXPECT_EQ(pkt_queue_in_bytes(q), 9u);
  EXPECT_EQ(pkt_queue_read(q, out, 4), 4);
  EXPECT_EQ(pkt_queue_read(q, out, 16), 2);  // never joins two buffers
  EXPECT_EQ(std::string(out, 2), "ef");
  // Reading the last byte of the first buffer released its charge, so only the second one still
  // counts.
  EXPECT_EQ(pkt_queue_free_bytes(q), (1 << 20) - 1600);
  pkt_queue_close(q);
  EXPECT_EQ(pkt_queue_read(q, out, 16), -1);
  EXPECT_EQ(pkt_queue_pop(q), nullptr);
  EXPECT_EQ(pkt_queue_push(q, a), -1);
  // The closed queue reports itself empty although the second buffer stays inside until the queue
  // is destroyed.
  EXPECT_EQ(pkt_queue_is_empty(q), 1);
  pkt_queue_destroy(q);  // returns the queued buffer
  EXPECT_EQ(slab->in_use, 0);
}

TEST_F(P2pPktQueue, ConcurrentAllocFreeKeepsCounts) {
  pkt_queue_t* q = pkt_queue_create(1 << 30, slab);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([q] {
      for (int i = 0; i < 2000; i++) {
        pkt_buf_t* b = pkt_buf_alloc(q, 100, 10);
        ASSERT_TRUE(b);
        if (i % 2) {
          pkt_queue_push(q, b);
          // The popped buffer may be one that another thread pushed. Since each thread pushes
          // before it pops, pushes and pops balance, and the full capacity must be free again
          // after the join.
          if (pkt_buf_t* p = pkt_queue_pop(q)) pkt_buf_free(p);
        } else {
          pkt_buf_free(b);
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(pkt_queue_free_bytes(q), 1 << 30);
  pkt_queue_destroy(q);
  EXPECT_EQ(slab->in_use, 0);
}

TEST(P2pMemoryPool, HandsOutEveryBlockThenNull) {
  vexo_p2p_memory_pool_t* pool = vexo_p2p_memory_pool_create(4, 32);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; i++) blocks.push_back(vexo_p2p_memory_pool_allocate(pool));
  for (void* b : blocks) ASSERT_TRUE(b);
  EXPECT_EQ(vexo_p2p_memory_pool_allocate(pool), nullptr);
  // Only the block is passed; the pool's free count still goes up by one.
  vexo_p2p_memory_pool_free(blocks[1]);
  EXPECT_EQ(vexo_p2p_memory_pool_free_count(pool), 1);
  // Null is accepted by both calls, and a null pool counts as having no free blocks.
  vexo_p2p_memory_pool_free(nullptr);
  EXPECT_EQ(vexo_p2p_memory_pool_free_count(nullptr), 0);
  // The remaining blocks must go back first, because destroying a pool with a live block stops the
  // program.
  for (int i : {0, 2, 3}) vexo_p2p_memory_pool_free(blocks[i]);
  vexo_p2p_memory_pool_destroy(pool);
}

TEST(P2pMemoryPoolDeathTest, DamageDoubleFreeAndLiveDestroyStop) {
  EXPECT_DEATH(
      {
        auto* pool = vexo_p2p_memory_pool_create(2, 16);
        void* b = vexo_p2p_memory_pool_allocate(pool);
        memset(static_cast<char*>(b) - 4, 0, 4);  // an underrun hits the guard word
        vexo_p2p_memory_pool_free(b);
      },
      "node->suffix == 0x87654321");
  EXPECT_DEATH(
      {
        auto* pool = vexo_p2p_memory_pool_create(2, 16);
        void* b = vexo_p2p_memory_pool_allocate(pool);
        vexo_p2p_memory_pool_free(b);
        vexo_p2p_memory_pool_free(b);
      },
      "in_use");
  EXPECT_DEATH(
      {
        auto* pool = vexo_p2p_memory_pool_create(2, 16);
        vexo_p2p_memory_pool_allocate(pool);
        vexo_p2p_memory_pool_destroy(pool);
      },
      "vexo_p2p_memory_pool_destroy");
}

TEST(P2pHeap, CountedStrings) {
  misc_str_t e;
  // A zero length yields a null pointer even for a non-null source, and freeing that result is
  // allowed.
  misc_memdup(&e, "x", 0);
  EXPECT_EQ(e.ptr, nullptr);
  EXPECT_EQ(e.len, 0);
  misc_str_free(e);
  misc_str_t a, b;
  misc_memdup(&a, "ab", 2);
  misc_memdup(&b, "abc", 3);
  // The copy carries a zero byte after its two counted bytes, so ptr also works as a C string.
  EXPECT_EQ(a.ptr[2], 0);
  // When one string is a prefix of the other the shorter sorts first. Below, 'd' against 'c'
  // decides the order, and there only the sign is checked.
  EXPECT_EQ(misc_str_cmp(a, b), -1);
  misc_str_free(a);
  misc_memdup(&a, "abd", 3);
  EXPECT_GT(misc_str_cmp(a, b), 0);
  misc_str_free(a);
  misc_str_free(b);
  auto* z = static_cast<unsigned char*>(misc_zalloc(64));
  for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
  free(z);
}
