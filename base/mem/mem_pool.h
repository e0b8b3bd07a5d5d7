// The SDK side's allocator: small fixed-size memory partitions in front of the system heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One partition's descriptor.
typedef struct {
  void* begin;          // first block
  void* end;            // last byte: begin + blocks * block size - 1
  void* pMemFreeList;   // first free block; each free block's first word links the next
  uint32_t memBlkSize;  // at least 4
  uint32_t memNBlks;    // at least 2
  uint32_t memNFree;
} MEM_PARTITION_S;

// One entry of a pool table: {block size, blocks}.
typedef struct {
  uint32_t memBlkSize;
  uint32_t memNBlks;
} MEM_PARTITION_TABLE_S;

#define MEM_ERR_POOL_MUTEX (-110)
#define MEM_ERR_PART_EMPTY (-111)
#define MEM_ERR_PART_FULL (-112)
#define MEM_ERR_NO_PART (-113)

// A block or system-heap memory, not cleared; NULL when the heap fails too. Builds with
// GW_SYSTEM_HEAP (the sanitizer builds) take it from malloc behind a tag that Free checks: a
// Malloc block handed to free(), or a malloc() block handed to Free, aborts there.
void* Malloc(size_t size);
// NULL is ignored.
void Free(void* ptr);

// The pool route of Malloc and Free whatever the build (tests and benchmarks use it).
void* mem_pool_malloc(size_t size);
void mem_pool_free(void* ptr);

// The default table {16, 64}, {32, 32}, {64, 32}, {256, 8}.
int32_t SysMemPoolSetup(void);
int32_t SysMemPoolSetupWithTable(const MEM_PARTITION_TABLE_S* table, uint32_t count);
int32_t CreateMemPool(const MEM_PARTITION_TABLE_S* table, uint32_t count);
// out NULL: a partition appended to the pool; else a standalone partition.
int32_t CreateMemPartition(uint32_t blocks, uint32_t block_size, MEM_PARTITION_S** out);
// error: 0, -2 no pool, -113 no partition can serve.
void* MallocFromPartition(size_t size, int32_t* error);
// 0; -2 no pool; -112 already full (a double free); -113 in no partition.
int32_t FreeToPartition(void* ptr);
void* GetMemBlock(MEM_PARTITION_S* part, int32_t* error);
int32_t PutMemBlock(MEM_PARTITION_S* part, void* block);
int32_t PutMemBlockNoLock(MEM_PARTITION_S* part, void* block);
int32_t DeleteMemPartition(MEM_PARTITION_S* part);
void ReleaseMemPool(void);
void ShowMemPartitionInfo(void);

#ifdef __cplusplus
}
#endif
