/*
 * Carves one heap region into a fixed number of equal blocks, each behind a node header, and moves
 * the nodes between two circular lists under the pool's mutex. Allocation takes the head of the
 * free list and a freed block joins its tail, so the block free the longest is reused first.
 * Freeing needs only the block pointer, since the header in front of it names the pool. Every
 * block must be back before destroy.
 */
#include "p2plib/mem/memory_pool.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr uint32_t kPrefix = 0x12345678;
constexpr uint32_t kSuffix = 0x87654321;

// A damaged pool is a programming error: stop with the broken condition named.
[[noreturn]] void pool_fail(const char* cond, const char* func) {
  fprintf(stderr, "vexo_pool: %s: Assertion `%s' failed.\n", func, cond);
  abort();
}
#define POOL_CHECK(cond, func)           \
  do {                                   \
    if (!(cond)) pool_fail(#cond, func); \
  } while (0)

// Rounds header plus block up to a multiple of 8 so the next header stays aligned: a 40-byte
// header and a 10-byte block take 56 bytes.
size_t stride(int block_size) {
  const size_t raw = sizeof(vexo_p2p_pool_node) + static_cast<size_t>(block_size);
  return (raw + 7) / 8 * 8;
}

void anchor(vexo_p2p_pool_node* a) {
  a->prev = a->next = a;
}
void append(vexo_p2p_pool_node* a, vexo_p2p_pool_node* n) {
  n->prev = a->prev;
  n->next = a;
  a->prev->next = n;
  a->prev = n;
}
void unlink(vexo_p2p_pool_node* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}

}  // namespace

vexo_p2p_memory_pool_t* vexo_p2p_memory_pool_create(int block_count, int block_size) {
  if (block_count <= 0 || block_size <= 0) return nullptr;
  const size_t total = sizeof(vexo_p2p_memory_pool_t) + stride(block_size) * block_count;
  void* raw = calloc(1, total);
  if (!raw) return nullptr;
  auto* pool = new (raw) vexo_p2p_memory_pool_t;
  pool->block_size = block_size;
  pool->block_count = block_count;
  pool->free_count = block_count;
  anchor(&pool->free_list);
  anchor(&pool->used_list);
  auto* base = reinterpret_cast<uint8_t*>(pool + 1);
  for (int i = 0; i < block_count; i++) {
    auto* n = reinterpret_cast<vexo_p2p_pool_node*>(base + stride(block_size) * i);
    n->block_size = block_size;
    n->pool = pool;
    n->prefix = kPrefix;
    n->suffix = kSuffix;
    n->in_use = 0;
    append(&pool->free_list, n);
  }
  return pool;
}

void* vexo_p2p_memory_pool_allocate(vexo_p2p_memory_pool_t* pool) {
  if (!pool) return nullptr;
  std::lock_guard<std::mutex> lk(pool->mu);
  // The anchor pointing to itself means no block is left; the pool does not grow.
  if (pool->free_list.next == &pool->free_list) return nullptr;
  vexo_p2p_pool_node* node = pool->free_list.next;
  POOL_CHECK(node != ((void*)0), "vexo_p2p_memory_pool_allocate");
  POOL_CHECK(node->prefix == 0x12345678, "vexo_p2p_memory_pool_allocate");
  POOL_CHECK(node->suffix == 0x87654321, "vexo_p2p_memory_pool_allocate");
  unlink(node);
  append(&pool->used_list, node);
  node->in_use = 1;
  pool->free_count--;
  return node + 1;
}

void vexo_p2p_memory_pool_free(void* block) {
  if (!block) return;
  auto* node = static_cast<vexo_p2p_pool_node*>(block) - 1;
  // The guards are checked before node->pool is followed, since a damaged header could hold a bad
  // pointer.
  POOL_CHECK(node->prefix == 0x12345678, "vexo_p2p_memory_pool_free");
  POOL_CHECK(node->suffix == 0x87654321, "vexo_p2p_memory_pool_free");
  vexo_p2p_memory_pool_t* pool = node->pool;
  std::lock_guard<std::mutex> lk(pool->mu);
  // Tested under the lock, so of two racing frees of one block the second stops here.
  POOL_CHECK(node->in_use == 1, "vexo_p2p_memory_pool_free");
  unlink(node);
  append(&pool->free_list, node);
  node->in_use = 0;
  pool->free_count++;
}

int vexo_p2p_memory_pool_free_count(vexo_p2p_memory_pool_t* pool) {
  if (!pool) return 0;
  std::lock_guard<std::mutex> lk(pool->mu);
  return pool->free_count;
}

void vexo_p2p_memory_pool_destroy(vexo_p2p_memory_pool_t* pool) {
  if (!pool) return;
  POOL_CHECK(pool->used_list.next == &pool->used_list, "vexo_p2p_memory_pool_destroy");
  // Built by placement new in calloc memory, so the destructor runs by hand and free releases
  // header and blocks together.
  pool->~vexo_p2p_memory_pool_t();
  free(pool);
}
