#include "base/kvs/simple_kv.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "base/crypto/aes_helpers.h"
#include "base/crypto/crc.h"
#include "base/kvs/kv_file_io.h"
#include "base/kvs/kv_store.h"
#include "base/mem/mem_pool.h"
#include "base/time/service_time.h"

namespace {

constexpr uint32_t kBackupDelaySecs = 60;
constexpr uint32_t kBackupTimerMs = 120000;
constexpr uint32_t kKeyLimitOnWrite = 1000;

DATA_HD_S hd_of(const SIMPLE_KV_S* s) {
  return kv_get_hd(s->hd);
}

// Logs paths, header fields and records; called with the store mutex held.
void show_status(const SIMPLE_KV_S* s) {
  static const char* kStep = "simplekv_show_status";
  DATA_HD_S hd = hd_of(s);
  KV_LOG(kStep, "file path:%s", s->file_path.c_str());
  KV_LOG(kStep, "bak file path:%s", s->bak_path.c_str());
  KV_LOG(kStep, "crc32:%d", int(hd.crc32));
  KV_LOG(kStep, "version:%d", int(hd.version));
  KV_LOG(kStep, "wr_count:%d", int(hd.wr_count));
  KV_LOG(kStep, "data_hd_size:%d", int(hd.data_hd_size));
  KV_LOG(kStep, "magic:0x%X", hd.magic);
  KV_LOG(kStep, "mag_rec_max:%d", int(hd.mag_rec_max));
  KV_LOG(kStep, "mag_rec_cnt:%d", int(hd.mag_rec_cnt));
  KV_LOG(kStep, "index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
  for (uint32_t i = 0; i < hd.mag_rec_cnt && i < KV_REC_MAX; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    const char* k = kv_rec_key(r);
    KV_LOG(kStep, "%d\t\t %d\t\t %s\t\t %u\t\t %u\t\t %u\t\t %u", int(i), int(r.valid), k ? k : "?",
           r.size, r.start, unsigned(r.datalen), r.crc32);
  }
}

bool key_matches(const MAG_REC_S& rec, const char* key, bool fuzzy) {
  const char* k = kv_rec_key(rec);
  if (!k) return false;
  return fuzzy ? strncasecmp(k, key, std::strlen(key)) == 0 : std::strcmp(k, key) == 0;
}

// The first valid record holding exactly this key, or -1.
int find_exact(const SIMPLE_KV_S* s, const char* key) {
  uint32_t cnt = hd_of(s).mag_rec_cnt;
  for (uint32_t i = 0; i < cnt; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    if (r.valid == 1 && key_matches(r, key, false)) return int(i);
  }
  return -1;
}

// After a failed change: the backup goes back over the data file and the header copy is
// read again from it, so memory and file agree. Should that fail too, the kept copy stays.
void roll_back(SIMPLE_KV_S* s, const std::vector<uint8_t>& kept, const char* step) {
  KV_LOG(step, "fwrite fails %d  retore from bak file", -1);
  if (kv_user_data_restore(s) == 0 && kv_read_and_check_hd(s) == 0) return;
  std::memcpy(s->hd, kept.data(), KV_DATA_HD_SIZE);
}

int write_kv_raw(SIMPLE_KV_S* s, const char* key, const uint8_t* enc, uint32_t len) {
  static const char* kStep = "__write_kv_raw";
  if (!enc || len == 0) return -1;
  if (!key || std::strlen(key) > KV_KEY_MAX) return -2;
  // The record keeps the stored length in 16 bits.
  if (len > 0xFFFFu) {
    KV_LOG(kStep, "value too long %u", len);
    return KV_ERR_TOO_LONG;
  }
  KV_LOG(kStep, "write key:%s And Value Len:%d", key, int(len));
  DATA_HD_S hd = hd_of(s);
  int same = find_exact(s, key);
  int slot = -1;
  bool append = false;
  if (same >= 0) {
    MAG_REC_S r = kv_get_rec(s->hd, uint32_t(same));
    if (r.size >= len) {
      KV_LOG(kStep, "%d key same AND size old %d >= new %d", same, int(r.size), int(len));
      slot = same;
    } else {
      KV_LOG(kStep, "%d key same BUT size old %d < new %d need find new hd", same, int(r.size),
             int(len));
    }
  }
  if (slot < 0) {
    for (uint32_t i = 0; i < hd.mag_rec_cnt; ++i) {
      MAG_REC_S r = kv_get_rec(s->hd, i);
      if (r.valid != 1 && r.size >= len && kv_rec_sane(r, KV_DATA_HD_SIZE, false)) {
        KV_LOG(kStep, "%d valid is false AND size old %d >= new %d", int(i), int(r.size), int(len));
        slot = int(i);
        break;
      }
    }
  }
  MAG_REC_S rec{};
  if (slot < 0) {
    if (hd.mag_rec_cnt >= KV_REC_MAX) {
      KV_LOG(kStep, "No Available Space %d %d!!", int(hd.mag_rec_cnt), int(KV_REC_MAX));
      show_status(s);
      return -100;
    }
    append = true;
    slot = int(hd.mag_rec_cnt);
    if (hd.mag_rec_cnt == 0) {
      rec.start = KV_DATA_HD_SIZE;
    } else {
      MAG_REC_S prev = kv_get_rec(s->hd, hd.mag_rec_cnt - 1);
      rec.start = prev.start + prev.size;
    }
    rec.size = kv_slot_size(len);
    KV_LOG(kStep, "new space %d startpos:%u size:%u", slot, rec.start, rec.size);
  } else {
    rec = kv_get_rec(s->hd, uint32_t(slot));
  }

  std::vector<uint8_t> kept(s->hd, s->hd + KV_DATA_HD_SIZE);
  kv_user_data_backup(s);
  if (same >= 0 && same != slot) {
    MAG_REC_S old = kv_get_rec(s->hd, uint32_t(same));
    old.valid = 0;
    kv_put_rec(s->hd, uint32_t(same), old);
  }
  int wr;
  if (append) {
    // The slot goes at its own start, which is not always the end of the file: a restore
    // or a format leaves older bytes behind the last slot.
    KV_LOG(kStep, "new space. seek to end and write zero");
    wr = kv_write_at(s->fp, rec.start, enc, len);
    if (wr == 0 && rec.size > len)
      wr = kv_fill_at(s->fp, uint64_t(rec.start) + len, 0, rec.size - len);
    if (wr == 0) {
      hd.mag_rec_cnt += 1;
      DATA_HD_S now = hd_of(s);
      now.mag_rec_cnt = hd.mag_rec_cnt;
      kv_put_hd(s->hd, now);
    }
  } else {
    KV_LOG(kStep, "find %d available space", slot);
    KV_LOG(kStep, "reuse available space %u", rec.start);
    wr = kv_write_at(s->fp, rec.start, enc, len);
  }
  if (wr != 0) {
    KV_LOG(kStep, "write data fail, ret = %d, size = %u\n", wr, len);
    if (append) {
      // The header on disk never saw the new slot: memory alone goes back.
      std::memcpy(s->hd, kept.data(), KV_DATA_HD_SIZE);
    } else {
      // A live slot was overwritten in part.
      roll_back(s, kept, kStep);
    }
    return -7;
  }
  rec.valid = 1;
  std::memset(rec.key, 0, sizeof rec.key);
  std::strncpy(rec.key, key, KV_KEY_MAX + 1);
  rec.datalen = uint16_t(len);
  rec.crc32 = hash_crc32(enc, len);
  kv_put_rec(s->hd, uint32_t(slot), rec);
  int ret = kv_write_data_hd(s);
  if (ret != 0) {
    KV_LOG(kStep, "write header fails %d", ret);
    roll_back(s, kept, kStep);
    return -7;
  }
  KV_LOG(kStep, "write success");
  return 0;
}

int delete_kv(const char* key, bool fuzzy) {
  static const char* kStep = "__delete_kv";
  if (!key || std::strlen(key) > KV_KEY_MAX) return -1;
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || !s->fp) {
    KV_LOG(kStep, "not inited");
    return -2;
  }
  DATA_HD_S hd = hd_of(s);
  KV_LOG(kStep, "delete key:%s isFuzzy:%d", key, int(fuzzy));
  KV_LOG(kStep, "cnt:%d delete bit arr len:%d", int(hd.mag_rec_cnt),
         int((hd.mag_rec_cnt + 31) / 32));
  std::vector<uint32_t> chosen;
  for (uint32_t i = 0; i < hd.mag_rec_cnt; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    if (r.valid != 1 || !key_matches(r, key, fuzzy)) continue;
    if (fuzzy) {
      KV_LOG(kStep, "fuzzy del find %d %s And set Arr[%d]=0x%X", int(i), key, int(i / 32),
             1u << (i % 32));
    } else {
      KV_LOG(kStep, "delete key find %d", int(i));
    }
    chosen.push_back(i);
    if (!fuzzy) break;
  }
  if (chosen.empty()) {
    KV_LOG(kStep, "key:%s not find", key);
    return 0;
  }
  std::vector<uint8_t> kept(s->hd, s->hd + KV_DATA_HD_SIZE);
  kv_user_data_backup(s);
  for (uint32_t i : chosen) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    r.valid = 0;
    kv_put_rec(s->hd, i, r);
    KV_LOG(kStep, "Delete key:%d %s", int(i), key);
  }
  int ret = kv_write_data_hd(s);
  if (ret != 0) {
    KV_LOG(kStep, "write header fails");
    KV_LOG(kStep, "Delete FAIL");
    roll_back(s, kept, kStep);
    return -2;
  }
  KV_LOG(kStep, "Delete success");
  return 0;
}

int read_with_decode(const char* key, bool fuzzy, uint32_t* index, uint8_t** data, uint32_t* len) {
  static const char* kStep = "__read_kv_with_decode";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || !s->fp) {
    KV_LOG(kStep, "not inited");
    return -2;
  }
  uint8_t* raw = nullptr;
  uint32_t raw_len = 0;
  int ret = kv_read_kv_raw(s, key, fuzzy, index ? *index : 0, true, &raw, &raw_len);
  if (ret != 0) return ret;
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  ret = aes128_ecb_decode(raw, raw_len, &plain, &plain_len, s->key);
  Free(raw);
  if (ret != 0) {
    KV_LOG(kStep, "aes128_ecb_decode fail. %d", ret);
    return ret;
  }
  // A wrong key or damaged bytes show as a bad padding; never hand them out as a value.
  int value_len = aes128_unpad_len(plain, plain_len);
  if (value_len < 0) {
    KV_LOG(kStep, "aes128_ecb_decode fail. %d", KV_ERR_BAD_PADDING);
    Free(plain);
    return KV_ERR_BAD_PADDING;
  }
  plain[value_len] = 0;
  *data = plain;
  *len = uint32_t(value_len);
  if (index) *index += 1;
  return 0;
}

}  // namespace

std::mutex& kv_mutex() {
  static std::mutex mu;
  return mu;
}

SIMPLE_KV_S*& kv_store() {
  static SIMPLE_KV_S* store = nullptr;
  return store;
}

int kv_write_data_hd(SIMPLE_KV_S* s) {
  static const char* kStep = "__write_data_hd";
  DATA_HD_S hd = hd_of(s);
  hd.wr_count += 1;
  kv_put_hd(s->hd, hd);
  kv_seal_hd(s->hd);
  KV_LOG(kStep, "update crc %u", kv_get_hd(s->hd).crc32);
  if (kv_write_at(s->fp, 0, s->hd, KV_DATA_HD_SIZE) != 0 || kv_sync(s->fp) != 0) {
    KV_LOG(kStep, "write head fails %d len[%u]", -1, KV_DATA_HD_SIZE);
    return -2;
  }
  KV_LOG(kStep, "write head to normal file success");
  return 0;
}

int kv_user_data_backup(SIMPLE_KV_S* s) {
  static const char* kStep = "__user_data_backup";
  uint32_t curr = 0;
  uni_get_system_time(&curr, nullptr);
  if (curr - s->last_bak_time < kBackupDelaySecs && s->bak_timer != 0) {
    KV_LOG(kStep, "curr:%u last:%u <= delay. start backup timer", curr, s->last_bak_time);
    sys_start_timer(s->bak_timer, kBackupTimerMs, TIMER_ONCE);
    return 0;
  }
  KV_LOG(kStep, "curr:%u last:%u >= delay.start backup && stop backup timer", curr,
         s->last_bak_time);
  if (s->bak_timer != 0) sys_stop_timer(s->bak_timer);
  // A backup is made beside the old one and renamed over it, so a failed or cut-off copy
  // never leaves a damaged backup behind.
  if (kv_replace_with_copy(s->bak_path.c_str(), s->fp) != 0) {
    KV_LOG(kStep, "open back file fails %s", s->bak_path.c_str());
    return -3;
  }
  KV_LOG(kStep, "backup normal file to bak success");
  s->last_bak_time = curr;
  return 0;
}

int kv_user_data_restore(SIMPLE_KV_S* s) {
  static const char* kStep = "__user_data_restore";
  FILE* bak = kv_fopen(s->bak_path.c_str(), false);
  if (!bak) {
    KV_LOG(kStep, "open bak file fails %s", s->bak_path.c_str());
    return -3;
  }
  int ret = kv_copy_stream(bak, s->fp);
  fclose(bak);
  if (ret == 0) ret = kv_sync(s->fp);
  if (ret != 0) {
    KV_LOG(kStep, "write failed[%d]", ret);
    return -2;
  }
  KV_LOG(kStep, "restore bak to normal file success");
  return 0;
}

int kv_read_and_check_hd(SIMPLE_KV_S* s) {
  static const char* kStep = "__read_and_check_hd";
  long n = kv_read_at(s->fp, 0, s->hd, KV_DATA_HD_SIZE);
  if (n != long(KV_DATA_HD_SIZE)) {
    KV_LOG(kStep, "fread error %d %d", int(n), int(KV_DATA_HD_SIZE));
    return -2;
  }
  DATA_HD_S hd = hd_of(s);
  if (hd.magic != KV_MAGIC) {
    KV_LOG(kStep, "magic check fail 0x%X 0x%X", hd.magic, KV_MAGIC);
    return -3;
  }
  if (hd.mag_rec_cnt > KV_REC_MAX || hd.mag_rec_max != KV_REC_MAX ||
      hd.data_hd_size != KV_DATA_HD_SIZE) {
    KV_LOG(kStep, "max cnt invalid %d mag_rec_size:%d", int(hd.mag_rec_cnt), int(hd.mag_rec_max));
    return -3;
  }
  uint32_t crc = kv_hd_crc(s->hd, hd.mag_rec_cnt);
  if (crc != hd.crc32) {
    KV_LOG(kStep, "crc %u %u not equal", crc, hd.crc32);
    KV_LOG(kStep, "crc32 check fails");
    return -3;
  }
  KV_LOG(kStep, "head check success");
  return 0;
}

int kv_read_kv_raw(SIMPLE_KV_S* s, const char* key, bool fuzzy, uint32_t skip, bool encrypted,
                   uint8_t** data, uint32_t* len) {
  static const char* kStep = "__read_kv_raw";
  if (!data || !len) return -1;
  if (!key || std::strlen(key) > KV_KEY_MAX) return -2;
  KV_LOG(kStep, "read key:%s isFuzzy:%d skipCnt:%d", key, int(fuzzy), int(skip));
  uint32_t cnt = hd_of(s).mag_rec_cnt;
  uint32_t matches = 0;
  int found = -1;
  for (uint32_t i = 0; i < cnt && found < 0; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    if (r.valid != 1 || !key_matches(r, key, fuzzy)) continue;
    if (!fuzzy) {
      found = int(i);
      break;
    }
    KV_LOG(kStep, "Fuzzy Find %s %s %d and skipIdx:%d", key, r.key, int(matches), int(skip));
    if (++matches > skip) found = int(i);
  }
  if (found < 0) {
    KV_LOG(kStep, "no key find");
    return -3;
  }
  MAG_REC_S r = kv_get_rec(s->hd, uint32_t(found));
  KV_LOG(kStep, "find key:%d %s", found, r.key);
  if (!kv_rec_sane(r, KV_DATA_HD_SIZE, encrypted)) {
    KV_LOG(kStep, "read data fails %d %d", -1, int(r.datalen));
    return -5;
  }
  auto* buf = static_cast<uint8_t*>(Malloc(r.datalen ? r.datalen : 1));
  if (!buf) {
    KV_LOG(kStep, "malloc failed %d", int(r.datalen));
    return -4;
  }
  long n = kv_read_at(s->fp, r.start, buf, r.datalen);
  if (n != long(r.datalen)) {
    KV_LOG(kStep, "read data fails %d %d", int(n), int(r.datalen));
    Free(buf);
    return -5;
  }
  uint32_t crc = hash_crc32(buf, r.datalen);
  if (crc != r.crc32) {
    KV_LOG(kStep, "data crc32 check fails %u %u", crc, r.crc32);
    Free(buf);
    return -6;
  }
  KV_LOG(kStep, "key:%s find value.Len:%d", key, int(r.datalen));
  *data = buf;
  *len = r.datalen;
  return 0;
}

int kv_write_kv_with_encode(SIMPLE_KV_S* s, const char* key, const uint8_t* data, uint32_t len) {
  static const char* kStep = "__write_kv_with_encode";
  uint8_t* enc = nullptr;
  uint32_t enc_len = 0;
  int ret = aes128_ecb_encode(data, len, &enc, &enc_len, s->key);
  if (ret != 0) {
    KV_LOG(kStep, "aes128_ecb_encode fail:%d", ret);
    KV_LOG(kStep, "write kv %s fail!!", key);
    return ret;
  }
  ret = write_kv_raw(s, key, enc, enc_len);
  Free(enc);
  if (ret != 0) KV_LOG(kStep, "write kv %s fail!!", key);
  return ret;
}

void kv_backup_timer_cb(TIMER_ID, void* arg) {
  static const char* kStep = "__backup_timer_cb";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || s != arg || !s->fp) return;
  KV_LOG(kStep, "backup timer called. backup file -->>");
  kv_user_data_backup(s);
  KV_LOG(kStep, "backup timer called. backup file <<--");
}

int simplekv_read(const char* key, uint8_t** data, uint32_t* len) {
  if (!key || !data || !len) return -1;
  return read_with_decode(key, false, nullptr, data, len);
}

int simplekv_fuzz_read(const char* prefix, uint32_t* index, uint8_t** data, uint32_t* len) {
  if (!prefix || !index || !data || !len) return -1;
  return read_with_decode(prefix, true, index, data, len);
}

int simplekv_write(const char* key, const uint8_t* data, uint32_t len) {
  if (!key || !data) return -1;
  if (strnlen(key, kKeyLimitOnWrite) >= kKeyLimitOnWrite) return -2;
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || !s->fp) {
    KV_LOG("simplekv_write", "not inited");
    return -3;
  }
  return kv_write_kv_with_encode(s, key, data, len);
}

int simplekv_delete(const char* key) {
  return delete_kv(key, false);
}

int simplekv_fuzz_delete(const char* prefix) {
  return delete_kv(prefix, true);
}

int simplekv_free_data(uint8_t* data) {
  if (!data) return -1;
  Free(data);
  return 0;
}

int simplekv_format(void) {
  static const char* kStep = "simplekv_format";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || !s->fp) {
    KV_LOG(kStep, "not inited");
    return -1;
  }
  KV_LOG(kStep, "format");
  std::vector<uint8_t> kept(s->hd, s->hd + KV_DATA_HD_SIZE);
  kv_user_data_backup(s);
  DATA_HD_S hd = hd_of(s);
  hd.magic = KV_MAGIC;
  hd.version = KV_VERSION;
  hd.mag_rec_cnt = 0;
  hd.wr_count = 0;
  kv_put_hd(s->hd, hd);
  int ret = kv_write_data_hd(s);
  if (ret != 0) {
    KV_LOG(kStep, "format fail %d", ret);
    roll_back(s, kept, kStep);
    return ret;
  }
  KV_LOG(kStep, "format success");
  return 0;
}

int simplekv_factory(void) {
  static const char* kStep = "simplekv_factory";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || !s->fp) {
    KV_LOG(kStep, "not inited");
    return -1;
  }
  fclose(s->fp);
  s->fp = nullptr;
  int ret = ::remove(s->bak_path.c_str());
  if (ret != 0) {
    KV_LOG(kStep, "remove %s fail %d", s->bak_path.c_str(), ret);
    return ret;
  }
  ret = ::remove(s->file_path.c_str());
  if (ret != 0) KV_LOG(kStep, "remove %s fail %d", s->file_path.c_str(), ret);
  return ret;
}

int simplekv_show_status(void) {
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s) {
    KV_LOG("simplekv_show_status", "not inited");
    return -1;
  }
  show_status(s);
  return 0;
}
