/*
 * Moves header and record fields between structs and a caller-owned byte image at fixed
 * little-endian offsets, so the host's byte order never reaches the file. Writers put their fields
 * and records first and call kv_seal_hd last, because the checksum covers what is in the image at
 * that moment. Readers run kv_check_hd for the header, then the kv_rec_ functions for each record,
 * since the getters themselves accept any bytes.
 */
#include "base/kvs/kv_codec.h"

#include <cstring>

#include "base/crypto/crc.h"
#include "platform/byte_order.h"

namespace {

// The index is not checked here. Record 511 starts at 28 + 511 * 56 = 28644 and ends at 28700, the
// end of a full image.
uint8_t* rec_at(uint8_t* image, uint32_t i) {
  return image + KV_HD_LEN + i * KV_REC_LEN;
}
const uint8_t* rec_at(const uint8_t* image, uint32_t i) {
  return image + KV_HD_LEN + i * KV_REC_LEN;
}

}  // namespace

DATA_HD_S kv_get_hd(const uint8_t* image) {
  DATA_HD_S hd;
  hd.crc32 = plat::get_le32(image);
  hd.version = plat::get_le32(image + 4);
  hd.wr_count = plat::get_le32(image + 8);
  hd.data_hd_size = plat::get_le32(image + 12);
  hd.magic = plat::get_le32(image + 16);
  hd.mag_rec_max = plat::get_le32(image + 20);
  hd.mag_rec_cnt = plat::get_le32(image + 24);
  return hd;
}

void kv_put_hd(uint8_t* image, const DATA_HD_S& hd) {
  plat::put_le32(image, hd.crc32);
  plat::put_le32(image + 4, hd.version);
  plat::put_le32(image + 8, hd.wr_count);
  plat::put_le32(image + 12, hd.data_hd_size);
  plat::put_le32(image + 16, hd.magic);
  plat::put_le32(image + 20, hd.mag_rec_max);
  plat::put_le32(image + 24, hd.mag_rec_cnt);
}

MAG_REC_S kv_get_rec(const uint8_t* image, uint32_t index) {
  const uint8_t* p = rec_at(image, index);
  MAG_REC_S r;
  r.valid = plat::get_le32(p);
  std::memcpy(r.key, p + 4, KV_KEY_FIELD);
  r.size = plat::get_le32(p + 40);
  r.start = plat::get_le32(p + 44);
  r.datalen = plat::get_le16(p + 48);
  r.padding = plat::get_le16(p + 50);
  r.crc32 = plat::get_le32(p + 52);
  return r;
}

void kv_put_rec(uint8_t* image, uint32_t index, const MAG_REC_S& rec) {
  uint8_t* p = rec_at(image, index);
  plat::put_le32(p, rec.valid);
  std::memcpy(p + 4, rec.key, KV_KEY_FIELD);
  plat::put_le32(p + 40, rec.size);
  plat::put_le32(p + 44, rec.start);
  plat::put_le16(p + 48, rec.datalen);
  plat::put_le16(p + 50, rec.padding);
  plat::put_le32(p + 52, rec.crc32);
}

uint32_t kv_hd_crc(const uint8_t* image, uint32_t cnt) {
  if (cnt > KV_REC_MAX) cnt = KV_REC_MAX;
  // 56 and 24 are both multiples of 8, so the mask drops nothing: 512 records give 28696 bytes,
  // which from offset 4 end exactly at 28700.
  return hash_crc32(image + 4, (cnt * KV_REC_LEN + 24) & 0xFFF8u);
}

void kv_seal_hd(uint8_t* image) {
  DATA_HD_S hd = kv_get_hd(image);
  hd.crc32 = kv_hd_crc(image, hd.mag_rec_cnt);
  kv_put_hd(image, hd);
}

int kv_check_hd(const uint8_t* image) {
  DATA_HD_S hd = kv_get_hd(image);
  // The table size is fixed: a count checked against the file's own maximum could send the
  // CRC past the in-memory table.
  if (hd.magic != KV_MAGIC || hd.mag_rec_max != KV_REC_MAX || hd.data_hd_size != KV_DATA_HD_SIZE ||
      hd.mag_rec_cnt > KV_REC_MAX)
    return -3;
  if (kv_hd_crc(image, hd.mag_rec_cnt) != hd.crc32) return -3;
  return 0;
}

const char* kv_rec_key(const MAG_REC_S& rec) {
  return std::memchr(rec.key, '\0', KV_KEY_MAX + 1) ? rec.key : nullptr;
}

bool kv_rec_sane(const MAG_REC_S& rec, uint32_t data_hd_size, bool encrypted) {
  if (rec.start < data_hd_size || rec.datalen > rec.size) return false;
  // Added in 64 bits: in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass.
  if (uint64_t(rec.start) + rec.size > UINT32_MAX) return false;
  if (encrypted && (rec.datalen == 0 || rec.datalen % 16 != 0)) return false;
  return kv_rec_key(rec) != nullptr;
}

bool kv_rec_near_file(const MAG_REC_S& rec, long file_size) {
  // A size of -1 must be refused before the cast, which would turn it into a huge unsigned number.
  return file_size >= 0 && uint64_t(rec.start) + rec.size <= uint64_t(file_size) + KV_SLOT_MAX;
}

uint32_t kv_slot_size(uint32_t len) {
  // Rounding down removes at most 3, so the slot exceeds len by 65 to 68 bytes: lengths 16 and 17
  // both give 84.
  return (len & ~3u) + 68;
}
