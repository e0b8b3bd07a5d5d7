// String-keyed hash map of the device table (CRC-32 table hash with a final mixing step).
#pragma once
#include <cstddef>
#include <cstdint>

typedef void* (*HASH_MAP_MALLOC)(size_t size);
typedef void (*HASH_MAP_FREE)(void* p);

typedef struct HASH_NODE_S {
  const char* key;  // not copied: lives as long as the node
  void* value;
  struct HASH_NODE_S* next;
} HASH_NODE_S;

typedef struct HASH_MAP_S {
  uint32_t count;
  uint32_t buckets;
  HASH_NODE_S** heads;
} HASH_MAP_S;

HASH_MAP_S* hash_map_create(uint32_t buckets, HASH_MAP_MALLOC m, HASH_MAP_FREE f);
int hash_map_put(HASH_MAP_S* map, const char* key, void* value);
int hash_map_get(HASH_MAP_S* map, const char* key, void** value);
int hash_map_get_next(HASH_MAP_S* map, const char* key, void** value_slot);
int hash_map_remove(HASH_MAP_S* map, const char* key, void* value);
void hash_map_destroy(HASH_MAP_S* map);
// Frees every node without reading its key (keys may point into records already gone).
void hash_map_clear(HASH_MAP_S* map);
uint32_t hash_map_count(const HASH_MAP_S* map);
uint32_t hash_map_hash(const char* key);
