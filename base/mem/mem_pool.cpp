// The SDK side's allocator: small fixed-size memory partitions in front of the system heap.
#include "base/mem/mem_pool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/log/log.h"
#include "base/os/system.h"

namespace {

// Sized for the SDK's frequent small allocations: JSON nodes, strings, list entries.
constexpr MEM_PARTITION_TABLE_S kDefaultTable[] = {{16, 64}, {32, 32}, {64, 32}, {256, 8}};
constexpr uint32_t kMaxPartitions = 16;

// A partition: the descriptor the callers see, and which blocks are handed out, so that a
// block freed twice is caught instead of being linked into the free list twice.
struct Partition {
  MEM_PARTITION_S d;
  uint8_t* in_use;
  Partition* next;  // pool partitions in order of creation
};
static_assert(offsetof(Partition, d) == 0);

struct MEM_POOL_S {
  std::mutex mutex;  // guards every partition; never held while logging
  bool exists = false;
  Partition* first = nullptr;
  Partition* last = nullptr;
  uint32_t count = 0;
  // Partitions of a released pool that still had blocks handed out: they serve no new
  // request, take their blocks back, and go once all are home, so a late Free never
  // hands a partition block to the system heap.
  Partition* retired = nullptr;
};
MEM_POOL_S g_pool;

Partition* as_partition(MEM_PARTITION_S* d) {
  return reinterpret_cast<Partition*>(d);
}

int32_t build_partition(uint32_t blocks, uint32_t block_size, Partition** out) {
  if (block_size < 4 || blocks < 2) return -2;
  auto* p = static_cast<Partition*>(SysMalloc(sizeof(Partition)));
  if (!p) return -3;
  const size_t bytes = static_cast<size_t>(blocks) * block_size;
  auto* mem = static_cast<uint8_t*>(SysMalloc(bytes));
  auto* in_use = static_cast<uint8_t*>(SysMalloc(blocks));
  if (!mem || !in_use) {
    SysFree(mem);
    SysFree(in_use);
    SysFree(p);
    return -3;
  }
  memset(in_use, 0, blocks);
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t next = (i + 1 < blocks) ? i + 2 : 0;
    memcpy(mem + static_cast<size_t>(i) * block_size, &next, sizeof(next));
  }
  p->d.begin = mem;
  p->d.end = mem + bytes - 1;
  p->d.pMemFreeList = mem;
  p->d.memBlkSize = block_size;
  p->d.memNBlks = blocks;
  p->d.memNFree = blocks;
  p->in_use = in_use;
  p->next = nullptr;
  *out = p;
  return 0;
}

void destroy_partition(Partition* p) {
  SysFree(p->d.begin);
  SysFree(p->in_use);
  SysFree(p);
}

bool contains(const Partition* p, const void* ptr) {
  auto* b = static_cast<const uint8_t*>(p->d.begin);
  auto* e = static_cast<const uint8_t*>(p->d.end);
  auto* x = static_cast<const uint8_t*>(ptr);
  return x >= b && x <= e;
}

uint32_t block_index(const Partition* p, const void* ptr) {
  auto off = static_cast<size_t>(static_cast<const uint8_t*>(ptr) -
                                 static_cast<const uint8_t*>(p->d.begin));
  return static_cast<uint32_t>(off / p->d.memBlkSize);
}

// A free block's first 4 bytes link the next free block, as its index + 1 (0 ends the list):
// blocks may be 4 bytes, smaller than a pointer here.
void* read_link(const Partition* p, const void* block) {
  uint32_t next = 0;
  memcpy(&next, block, sizeof(next));
  return next ? static_cast<uint8_t*>(p->d.begin) + static_cast<size_t>(next - 1) * p->d.memBlkSize
              : nullptr;
}
void write_link(const Partition* p, void* block, const void* next) {
  const uint32_t v = next ? block_index(p, next) + 1 : 0;
  memcpy(block, &v, sizeof(v));
}

void* pop_block(Partition* p) {
  if (!p->d.pMemFreeList || p->d.memNFree == 0) return nullptr;
  void* b = p->d.pMemFreeList;
  p->d.pMemFreeList = read_link(p, b);
  p->d.memNFree--;
  p->in_use[block_index(p, b)] = 1;
  return b;
}

// Pushes the block that holds ptr (a pointer into the middle of a block frees that block).
int32_t push_block(Partition* p, void* ptr) {
  if (p->d.memNFree >= p->d.memNBlks) return MEM_ERR_PART_FULL;
  const uint32_t i = block_index(p, ptr);
  if (!p->in_use[i]) return MEM_ERR_PART_FULL;
  void* block = static_cast<uint8_t*>(p->d.begin) + static_cast<size_t>(i) * p->d.memBlkSize;
  write_link(p, block, p->d.pMemFreeList);
  p->d.pMemFreeList = block;
  p->d.memNFree++;
  p->in_use[i] = 0;
  return 0;
}

void release_pool_locked() {
  // From the last partition to the first.
  while (g_pool.count > 0) {
    Partition* prev = nullptr;
    Partition* p = g_pool.first;
    while (p->next) {
      prev = p;
      p = p->next;
    }
    if (prev)
      prev->next = nullptr;
    else
      g_pool.first = nullptr;
    if (p->d.memNFree == p->d.memNBlks) {
      destroy_partition(p);
    } else {
      p->next = g_pool.retired;
      g_pool.retired = p;
    }
    g_pool.count--;
  }
  g_pool.first = g_pool.last = nullptr;
  g_pool.exists = false;
}

}  // namespace

extern "C" void* MallocFromPartition(size_t size, int32_t* error) {
  std::lock_guard<std::mutex> g(g_pool.mutex);
  int32_t err = MEM_ERR_NO_PART;
  void* b = nullptr;
  if (!g_pool.exists) {
    err = -2;
  } else {
    for (Partition* p = g_pool.first; p; p = p->next) {
      if (p->d.memBlkSize >= size && p->d.pMemFreeList && p->d.memNFree > 0) {
        b = pop_block(p);
        err = 0;
        break;
      }
    }
  }
  if (error) *error = err;
  return b;
}

extern "C" int32_t FreeToPartition(void* ptr) {
  std::lock_guard<std::mutex> g(g_pool.mutex);
  for (Partition** link = &g_pool.retired; *link; link = &(*link)->next) {
    Partition* p = *link;
    if (!contains(p, ptr)) continue;
    const int32_t ret = push_block(p, ptr);
    if (p->d.memNFree == p->d.memNBlks) {
      *link = p->next;
      destroy_partition(p);
    }
    return ret;
  }
  if (!g_pool.exists) return -2;
  for (Partition* p = g_pool.first; p; p = p->next) {
    if (contains(p, ptr)) return push_block(p, ptr);
  }
  return MEM_ERR_NO_PART;
}

extern "C" void* mem_pool_malloc(size_t size) {
  int32_t err = 0;
  if (void* b = MallocFromPartition(size, &err)) return b;
  void* p = SysMalloc(size);
  if (!p) PR_ERR("SysMalloc failed size:0x%x", static_cast<unsigned>(size));
  return p;
}

extern "C" void mem_pool_free(void* ptr) {
  if (!ptr) return;
  const int32_t ret = FreeToPartition(ptr);
  if (ret == 0) return;
  if (ret == MEM_ERR_PART_FULL) {
    // A block that is already free: handing it to the system heap would corrupt it.
    PR_ERR("block %p freed twice, dropped", ptr);
    return;
  }
  SysFree(ptr);
}

#ifdef GW_SYSTEM_HEAP
namespace {
// The sanitizer builds give every Malloc block a tagged header, so that a block handed to free()
// (or a malloc() block handed to Free) is reported at once, as the partitions of the shipped
// allocator would corrupt the heap on it.
constexpr uint64_t kMallocTag = 0x4d414c4c4f43u;  // "MALLOC"
constexpr uint64_t kFreedTag = 0x46524545440au;
struct alignas(16) Header {
  uint64_t tag;
  uint64_t size;
};
static_assert(sizeof(Header) == 16);
}  // namespace

extern "C" void* Malloc(size_t size) {
  // A size near SIZE_MAX would wrap with the header to a small block.
  auto* h = size <= SIZE_MAX - sizeof(Header) ? static_cast<Header*>(malloc(sizeof(Header) + size))
                                              : nullptr;
  if (!h) {
    if (size) PR_ERR("SysMalloc failed size:0x%x", static_cast<unsigned>(size));
    return nullptr;
  }
  h->tag = kMallocTag;
  h->size = size;
  return h + 1;
}

extern "C" void Free(void* ptr) {
  if (!ptr) return;
  Header* h = static_cast<Header*>(ptr) - 1;
  if (h->tag != kMallocTag) {
    fprintf(stderr, "Free(%p): not a Malloc block (%s)\n", ptr,
            h->tag == kFreedTag ? "freed twice" : "from another allocator");
    abort();
  }
  h->tag = kFreedTag;
  free(h);
}
#else
extern "C" void* Malloc(size_t size) {
  return mem_pool_malloc(size);
}

extern "C" void Free(void* ptr) {
  mem_pool_free(ptr);
}
#endif

extern "C" int32_t CreateMemPartition(uint32_t blocks, uint32_t block_size, MEM_PARTITION_S** out) {
  if (block_size < 4 || blocks < 2) return -2;
  if (!out) {
    std::lock_guard<std::mutex> g(g_pool.mutex);
    if (!g_pool.exists) return -2;
    if (g_pool.count >= kMaxPartitions) return -3;
    Partition* p = nullptr;
    int32_t ret = build_partition(blocks, block_size, &p);
    if (ret != 0) return ret;
    if (g_pool.last)
      g_pool.last->next = p;
    else
      g_pool.first = p;
    g_pool.last = p;
    g_pool.count++;
    return 0;
  }
  Partition* p = nullptr;
  int32_t ret = build_partition(blocks, block_size, &p);
  if (ret != 0) return ret;
  *out = &p->d;
  return 0;
}

extern "C" int32_t CreateMemPool(const MEM_PARTITION_TABLE_S* table, uint32_t count) {
  if (!table) return -2;
  {
    std::lock_guard<std::mutex> g(g_pool.mutex);
    g_pool.exists = true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    int32_t ret = CreateMemPartition(table[i].memNBlks, table[i].memBlkSize, nullptr);
    if (ret != 0) {
      ReleaseMemPool();
      return ret;
    }
  }
  return 0;
}

extern "C" int32_t SysMemPoolSetup(void) {
  return CreateMemPool(kDefaultTable, sizeof(kDefaultTable) / sizeof(kDefaultTable[0]));
}

extern "C" int32_t SysMemPoolSetupWithTable(const MEM_PARTITION_TABLE_S* table, uint32_t count) {
  return CreateMemPool(table, count);
}

extern "C" void* GetMemBlock(MEM_PARTITION_S* part, int32_t* error) {
  if (!part) {
    if (error) *error = -2;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_pool.mutex);
  void* b = pop_block(as_partition(part));
  if (error) *error = b ? 0 : MEM_ERR_PART_EMPTY;
  return b;
}

extern "C" int32_t PutMemBlockNoLock(MEM_PARTITION_S* part, void* block) {
  if (!part || !block || !contains(as_partition(part), block)) return -2;
  return push_block(as_partition(part), block);
}

extern "C" int32_t PutMemBlock(MEM_PARTITION_S* part, void* block) {
  std::lock_guard<std::mutex> g(g_pool.mutex);
  return PutMemBlockNoLock(part, block);
}

extern "C" int32_t DeleteMemPartition(MEM_PARTITION_S* part) {
  if (!part) return -2;
  Partition* target = as_partition(part);
  std::lock_guard<std::mutex> g(g_pool.mutex);
  Partition* prev = nullptr;
  for (Partition* p = g_pool.first; p; prev = p, p = p->next) {
    if (p != target) continue;
    if (prev)
      prev->next = p->next;
    else
      g_pool.first = p->next;
    if (g_pool.last == p) g_pool.last = prev;
    g_pool.count--;
    break;
  }
  destroy_partition(target);
  return 0;
}

extern "C" void ReleaseMemPool(void) {
  std::lock_guard<std::mutex> g(g_pool.mutex);
  release_pool_locked();
}

extern "C" void ShowMemPartitionInfo(void) {
  // Copy the descriptors first: logging happens without the pool mutex.
  MEM_PARTITION_S copy[kMaxPartitions];
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> g(g_pool.mutex);
    for (Partition* p = g_pool.first; p && n < kMaxPartitions; p = p->next) copy[n++] = p->d;
  }
  for (uint32_t i = 0; i < n; ++i) {
    log_print_raw("mem partition index:%d\r\n", static_cast<int>(i));
    log_print_raw("begin:%p\r\n", copy[i].begin);
    log_print_raw("end:%p\r\n", copy[i].end);
    log_print_raw("pMemFreeList:%p\r\n", copy[i].pMemFreeList);
    log_print_raw("memBlkSize:%d\r\n", static_cast<int>(copy[i].memBlkSize));
    log_print_raw("memNBlks:%d\r\n", static_cast<int>(copy[i].memNBlks));
    log_print_raw("memNFree:%d\r\n", static_cast<int>(copy[i].memNFree));
    log_print_raw("***********************************\r\n");
  }
}
