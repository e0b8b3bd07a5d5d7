// Fixed-block pool with guard words, serving the media frame lists.
#pragma once
#include <cstdint>
#include <mutex>

struct vexo_p2p_pool_node {
  vexo_p2p_pool_node *prev, *next;
  int block_size;
  int in_use;  // catches a second free of the same block
  struct vexo_p2p_memory_pool_t* pool;
  uint32_t prefix;  // 0x12345678
  uint32_t suffix;  // 0x87654321
};

struct vexo_p2p_memory_pool_t {
  int block_size = 0;
  int block_count = 0;
  int free_count = 0;
  vexo_p2p_pool_node free_list;  // circular anchors
  vexo_p2p_pool_node used_list;
  std::mutex mu;
};

vexo_p2p_memory_pool_t* vexo_p2p_memory_pool_create(int block_count, int block_size);
void* vexo_p2p_memory_pool_allocate(vexo_p2p_memory_pool_t* pool);
void vexo_p2p_memory_pool_free(void* block);
int vexo_p2p_memory_pool_free_count(vexo_p2p_memory_pool_t* pool);
void vexo_p2p_memory_pool_destroy(vexo_p2p_memory_pool_t* pool);
