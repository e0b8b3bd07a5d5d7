// String hash map: chained buckets, hash = CRC-32 table walk without inversions, then mixing.
#include "cloud/records/hash_map.h"

#include "base/crypto/crc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// One pair of hooks for all maps: the first create that passes hooks sets them.
std::atomic<HASH_MAP_MALLOC> g_malloc{nullptr};
std::atomic<HASH_MAP_FREE> g_free{nullptr};

// Without a hook the standard heap is used; release makes the same choice, so both hooks have to
// be set as a pair.
void* alloc(size_t n) {
  HASH_MAP_MALLOC m = g_malloc.load();
  return m ? m(n) : std::malloc(n);
}
void release(void* p) {
  HASH_MAP_FREE f = g_free.load();
  if (f)
    f(p);
  else
    std::free(p);
}

uint32_t bucket_of(const HASH_MAP_S* map, const char* key) {
  return hash_map_hash(key) % map->buckets;
}

}  // namespace

// The multiplications wrap modulo 2^32, which is defined for uint32_t. Each small factor is a
// power of two plus one, so h * 4097 equals h + (h << 12).
uint32_t hash_map_hash(const char* key) {
  uint32_t h = crc32_update(0, reinterpret_cast<const uint8_t*>(key), std::strlen(key));
  uint32_t t = h * 4097u;
  t = (t ^ (t >> 22)) * 17u;
  t = (t ^ (t >> 9)) * 1025u;
  t = (t ^ (t >> 2)) * 129u;
  t = ((t ^ (t >> 12)) >> 3) * 0x9E3779B1u;
  return t;
}

// Hooks come as a pair or not at all; one without the other is refused, as is a bucket count of
// zero, which bucket_of would divide by. Once a pair is installed, a later pair is accepted but
// has no effect.
HASH_MAP_S* hash_map_create(uint32_t buckets, HASH_MAP_MALLOC m, HASH_MAP_FREE f) {
  if (buckets == 0 || (!m) != (!f)) return nullptr;
  if (m && !g_malloc.load()) {
    g_malloc = m;
    g_free = f;
  }
  auto* map = static_cast<HASH_MAP_S*>(alloc(sizeof(HASH_MAP_S)));
  if (!map) return nullptr;
  map->heads = static_cast<HASH_NODE_S**>(alloc(sizeof(HASH_NODE_S*) * buckets));
  if (!map->heads) {
    release(map);
    return nullptr;
  }
  // Null heads are empty chains, and every walk stops on null.
  std::memset(map->heads, 0, sizeof(HASH_NODE_S*) * buckets);
  map->buckets = buckets;
  map->count = 0;
  return map;
}

// Does not look for an existing key. A duplicate goes to the front of its chain and hides the
// older one: after putting A and then B under one key, hash_map_get returns B.
int hash_map_put(HASH_MAP_S* map, const char* key, void* value) {
  if (!map || !key) return -2;
  auto* n = static_cast<HASH_NODE_S*>(alloc(sizeof(HASH_NODE_S)));
  if (!n) return -1;
  uint32_t b = bucket_of(map, key);
  n->key = key;
  n->value = value;
  n->next = map->heads[b];
  map->heads[b] = n;
  map->count++;
  return 0;
}

int hash_map_get(HASH_MAP_S* map, const char* key, void** value) {
  if (!map || !key || !value) return -2;
  for (HASH_NODE_S* n = map->heads[bucket_of(map, key)]; n; n = n->next) {
    if (std::strcmp(n->key, key) == 0) {
      *value = n->value;
      return 0;
    }
  }
  *value = nullptr;
  return -2;
}

// Steps through duplicates of a key, with value_slot as the cursor. A null slot starts at the
// newest entry; otherwise the walk resumes behind the node holding that value. With B put after A,
// the calls give B, then A, then -2 with the slot nulled. Values under one key have to be non-null
// and distinct for the cursor to advance.
int hash_map_get_next(HASH_MAP_S* map, const char* key, void** value_slot) {
  if (!map || !key || !value_slot) return -2;
  HASH_NODE_S* n = map->heads[bucket_of(map, key)];
  if (*value_slot) {
    while (n && n->value != *value_slot) n = n->next;
    if (n) n = n->next;
  }
  for (; n; n = n->next) {
    if (std::strcmp(n->key, key) == 0) {
      *value_slot = n->value;
      return 0;
    }
  }
  *value_slot = nullptr;
  return -2;
}

// With a null value the newest entry of the key goes; otherwise only the entry with that exact
// pointer. pp addresses the link itself, so the head and inner nodes are unlinked the same way.
int hash_map_remove(HASH_MAP_S* map, const char* key, void* value) {
  if (!map || !key) return -2;
  HASH_NODE_S** pp = &map->heads[bucket_of(map, key)];
  for (; *pp; pp = &(*pp)->next) {
    HASH_NODE_S* n = *pp;
    if (std::strcmp(n->key, key) == 0 && (!value || n->value == value)) {
      *pp = n->next;
      release(n);
      map->count--;
      return 0;
    }
  }
  return -2;
}

// Frees the bucket array and the map but no nodes, so hash_map_clear has to run first. Values stay
// with the caller in both.
void hash_map_destroy(HASH_MAP_S* map) {
  if (!map) return;
  release(map->heads);
  release(map);
}

uint32_t hash_map_count(const HASH_MAP_S* map) {
  return map ? map->count : 0;
}

void hash_map_clear(HASH_MAP_S* map) {
  if (!map) return;
  for (uint32_t b = 0; b < map->buckets; ++b) {
    HASH_NODE_S* n = map->heads[b];
    while (n) {
      // Read before the release, since n is gone afterwards.
      HASH_NODE_S* next = n->next;
      release(n);
      n = next;
    }
    map->heads[b] = nullptr;
  }
  map->count = 0;
}
