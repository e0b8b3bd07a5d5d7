#include "base/kvs/kvs.h"

#include <cstring>
#include <mutex>

#include "base/kvs/simple_kv.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"

namespace {

// The front mutex: taken before the store mutex by every operation. Its lifetime is the
// process's, so a second kvs_init neither leaks nor replaces it.
std::mutex& front_mutex() {
  static std::mutex mu;
  return mu;
}

int map_read_result(int ret) {
  if (ret == 0) return 0;
  return ret == -3 ? KVS_ERR_NOT_FOUND : -1;
}

}  // namespace

int kvs_init(const char* path, const uint8_t* key, uint32_t key_len) {
  std::lock_guard lock(front_mutex());
  log_print(NULL, LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, "Init Kvs With File:%s",
            path ? path : "(null)");
  return simplekv_init(path, key, key_len);
}

int kvs_deinit(void) {
  std::lock_guard lock(front_mutex());
  return simplekv_deinit();
}

int kvs_read(const char* key, uint8_t** data, uint32_t* len) {
  std::lock_guard lock(front_mutex());
  return map_read_result(simplekv_read(key, data, len));
}

int kvs_fuzz_read(const char* prefix, uint32_t* index, uint8_t** data, uint32_t* len) {
  std::lock_guard lock(front_mutex());
  return map_read_result(simplekv_fuzz_read(prefix, index, data, len));
}

int kvs_free_data(uint8_t* data) {
  if (!data) return -2;
  Free(data);
  return 0;
}

int kvs_write(const char* key, const uint8_t* data, uint32_t len) {
  // Compare and write under one hold of the front mutex, so another thread's write between
  // them is never mistaken for "unchanged".
  std::lock_guard lock(front_mutex());
  uint8_t* old = nullptr;
  uint32_t old_len = 0;
  if (data && simplekv_read(key, &old, &old_len) == 0) {
    bool same = old_len == len && std::memcmp(old, data, len) == 0;
    simplekv_free_data(old);
    if (same) return 0;
  }
  return simplekv_write(key, data, len);
}

int kvs_delete(const char* key) {
  std::lock_guard lock(front_mutex());
  return simplekv_delete(key);
}

int kvs_fuzz_delete(const char* prefix) {
  std::lock_guard lock(front_mutex());
  return simplekv_fuzz_delete(prefix);
}

int kvs_format(void) {
  std::lock_guard lock(front_mutex());
  return simplekv_format();
}
