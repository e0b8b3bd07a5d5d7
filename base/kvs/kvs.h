// The locked key-value front: the only way the rest of the SDK reaches "simplekv".
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// kvs_read and kvs_fuzz_read report a missing key (or no further match) as this code.
#define KVS_ERR_NOT_FOUND (-901)

int kvs_init(const char* path, const uint8_t* key, uint32_t key_len);
int kvs_deinit(void);
// 0 (free *data with kvs_free_data); -901 no such key; -1 any other failure.
int kvs_read(const char* key, uint8_t** data, uint32_t* len);
// Iteration: start with *index = 0 and call until it fails; 0, -901 no further match, -1.
int kvs_fuzz_read(const char* prefix, uint32_t* index, uint8_t** data, uint32_t* len);
// 0; -2 for NULL.
int kvs_free_data(uint8_t* data);
// 0 without writing when the stored value has the same length and bytes; else the store's
// write result.
int kvs_write(const char* key, const uint8_t* data, uint32_t len);
int kvs_delete(const char* key);
int kvs_fuzz_delete(const char* prefix);
int kvs_format(void);

#ifdef __cplusplus
}
#endif
