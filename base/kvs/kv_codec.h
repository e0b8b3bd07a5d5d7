// The byte layout of the "simplekv" data file: header, record table, checks (bytes in, records
// out).
#pragma once
#include <stddef.h>
#include <stdint.h>

#define KV_VERSION 2u
#define KV_MAGIC 0x55AA55AAu
#define KV_REC_MAX 512u
#define KV_HD_LEN 28u
#define KV_REC_LEN 56u
#define KV_DATA_HD_SIZE (KV_HD_LEN + KV_REC_MAX * KV_REC_LEN)  // 28700
#define KV_V0_DATA_HD_SIZE 2048u
#define KV_V0_REC_MAX ((KV_V0_DATA_HD_SIZE - KV_HD_LEN) / KV_REC_LEN)  // 36
#define KV_KEY_MAX 32u
#define KV_KEY_FIELD 36u

// The 28-byte header, little-endian on file.
typedef struct {
  uint32_t crc32;
  uint32_t version;
  uint32_t wr_count;
  uint32_t data_hd_size;
  uint32_t magic;
  uint32_t mag_rec_max;
  uint32_t mag_rec_cnt;
} DATA_HD_S;

// One 56-byte record of the table, little-endian on file.
typedef struct {
  uint32_t valid;
  char key[KV_KEY_FIELD];
  uint32_t size;
  uint32_t start;
  uint16_t datalen;
  uint16_t padding;
  uint32_t crc32;
} MAG_REC_S;

#ifdef __cplusplus
static_assert(sizeof(DATA_HD_S) == KV_HD_LEN, "header is 28 bytes on file");
static_assert(sizeof(MAG_REC_S) == KV_REC_LEN, "record is 56 bytes on file");
static_assert(KV_DATA_HD_SIZE == 28700, "value area starts at 28700");

// The in-memory copy of header and record table: the first KV_DATA_HD_SIZE bytes of the file.
DATA_HD_S kv_get_hd(const uint8_t* image);
void kv_put_hd(uint8_t* image, const DATA_HD_S& hd);
MAG_REC_S kv_get_rec(const uint8_t* image, uint32_t index);
void kv_put_rec(uint8_t* image, uint32_t index, const MAG_REC_S& rec);

// CRC-32 over the header fields after the CRC and the first cnt records (cnt <= 512).
uint32_t kv_hd_crc(const uint8_t* image, uint32_t cnt);
// Recomputes and stores the header CRC; the count must already be sane.
void kv_seal_hd(uint8_t* image);

// Header checks of a current-layout image: 0; -3 bad magic, table size, count or CRC.
int kv_check_hd(const uint8_t* image);
// The stored key of a record, or NULL when its key field holds no NUL within 33 bytes.
const char* kv_rec_key(const MAG_REC_S& rec);
// A record that describes a slot inside the value area: start at or after the value area,
// datalen within the slot, and (for encrypted values) datalen a non-zero multiple of 16.
bool kv_rec_sane(const MAG_REC_S& rec, uint32_t data_hd_size, bool encrypted);
// Size of a new slot for an encrypted value of length len.
uint32_t kv_slot_size(uint32_t len);
// Largest slot a record can describe: a 65535-byte value plus the slot's spare room.
constexpr uint32_t KV_SLOT_MAX = (0xFFFFu & ~3u) + 68;
// A slot that ends at most one largest slot past the data file's end (a torn last append).
// A record that reaches further is damage: writing there would grow the file by its offset.
bool kv_rec_near_file(const MAG_REC_S& rec, long file_size);
#endif
