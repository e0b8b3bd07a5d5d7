// "simplekv": the SDK's encrypted key-value file store (one per process).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Read error: the value decrypts with a bad padding (a wrong key or damaged data).
#define KV_ERR_BAD_PADDING (-10)
// Write error: the encrypted value would not fit the record's 16-bit length.
#define KV_ERR_TOO_LONG (-9)

// Opens the store in the storage directory (at most 112 characters, ending in '/').
// 0 (also when already open); -8 key NULL or key_len not 16; -1 path invalid; -2 no memory;
// -3 a file cannot be opened (data file or key file); -4 header allocation; -5 header write;
// -6 backup timer; -7 store mutex.
int simplekv_init(const char* path, const uint8_t* key, uint32_t key_len);
// Stops the backup timer and releases the store; 0 (also when not open).
int simplekv_deinit(void);

// The decrypted value in a new Malloc block (free with simplekv_free_data) and its length.
// 0; -1 an argument NULL; -2 not open or key longer than 32; -3 no such key; -4 no memory;
// -5 short read or a record outside the value area; -6 CRC mismatch; the decryption error;
// -10 bad padding.
int simplekv_read(const char* key, uint8_t** data, uint32_t* len);
// The value of the (*index + 1)-th record, in table order, whose key starts with the prefix
// (case-insensitive); *index advanced on success; -3 when no further record matches.
int simplekv_fuzz_read(const char* prefix, uint32_t* index, uint8_t** data, uint32_t* len);
// 0; -1 key or data NULL; -2 key of 1000 or more characters (or more than 32); -3 not open;
// -100 no free record; -7 a failed write that was rolled back; -9 value too long.
int simplekv_write(const char* key, const uint8_t* data, uint32_t len);
// 0 also when the key is absent; -1 key NULL or longer than 32; -2 not open, no memory or
// the header write failed (rolled back).
int simplekv_delete(const char* key);
int simplekv_fuzz_delete(const char* prefix);
int simplekv_free_data(uint8_t* data);
// Empties the store; 0; -1 not open; the header write error.
int simplekv_format(void);
// Closes the data file and removes the backup, then the data file; the key file stays.
int simplekv_factory(void);
// Logs the paths, the header fields and every record; -1 not open.
int simplekv_show_status(void);

#ifdef __cplusplus
}
#endif
