/*
 * Reads and writes the 16-byte key file, applying the same byte exchange in both directions.
 * Callers see only the plain order; the exchange on writing works on a local copy, so their key
 * stays unchanged.
 */
#include "base/kvs/kv_key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/kvs/kv_file_io.h"

// Bytes 0 1 2 ... 15 become 9 8 11 10 13 12 15 14 1 0 3 2 5 4 7 6.
void kv_key_swap(uint8_t key[16]) {
  for (int i = 0; i < 16; i += 2) {
    uint8_t t = key[i];
    key[i] = key[i + 1];
    key[i + 1] = t;
  }
  for (int i = 0; i < 8; ++i) {
    uint8_t t = key[i];
    key[i] = key[i + 8];
    key[i + 8] = t;
  }
}

int kv_key_file_read(const char* path, uint8_t key[16]) {
  if (!kv_exists(path, F_OK)) return -1;
  int fd = kv_ops().open(path, O_RDONLY, 0);
  if (fd < 0) return -2;
  // The 17th byte exposes a longer file, which would otherwise read as 16.
  uint8_t buf[17];
  long got = kv_read_at(fd, 0, buf, sizeof buf);
  kv_close(fd);
  // Exactly 16 bytes: a longer file is not a key this store wrote.
  if (got != 16) {
    std::memset(buf, 0, sizeof buf);
    return -2;
  }
  std::memcpy(key, buf, 16);
  std::memset(buf, 0, sizeof buf);
  kv_key_swap(key);
  return 0;
}

int kv_key_file_write(const char* path, const uint8_t key[16]) {
  uint8_t buf[16];
  std::memcpy(buf, key, 16);
  kv_key_swap(buf);
  int ret = kv_replace_file(path, buf, sizeof buf);
  std::memset(buf, 0, sizeof buf);
  return ret;
}
