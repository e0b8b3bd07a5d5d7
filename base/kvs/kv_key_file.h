// The store key's file "vexo_enckey.db": 16 bytes, pairs and then halves exchanged.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
// The exchange is its own inverse: it turns a key into file bytes and back.
void kv_key_swap(uint8_t key[16]);
// 0 with the key; -1 no key file; -2 a key file that cannot be read in full.
int kv_key_file_read(const char* path, uint8_t key[16]);
// Writes the key file atomically with mode 0600; 0 or -1.
int kv_key_file_write(const char* path, const uint8_t key[16]);
#endif
