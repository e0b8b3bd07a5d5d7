/*
 * Keeps keys and small encrypted values in one data file, with the header and record table
 * mirrored in memory at s->hd and the values read from disk on demand. A write encrypts the value,
 * picks a slot, edits the table under a KvTableChange and hands both to kv_write_data_hd, which
 * commits them to the journal and then to the data file; on failure the caller undoes the table. A
 * read finds the record in memory, checks the CRC of the stored bytes, then decrypts. The
 * simplekv_ calls and the timer callback hold kv_mutex for the whole operation, while the other
 * kv_ helpers take no lock and rely on their caller holding it.
 */
#include "base/kvs/simple_kv.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "base/crypto/aes_helpers.h"
#include "base/crypto/crc.h"
#include "base/kvs/kv_file_io.h"
#include "base/kvs/kv_journal.h"
#include "base/kvs/kv_store.h"
#include "base/mem/mem_pool.h"
#include "base/time/service_time.h"

namespace {

constexpr uint32_t kBackupDelaySecs = 60;
// Longer than the 60-second window above, so when the timer fires after a delayed backup, the
// window has passed and the copy is made instead of being put off again.
constexpr uint32_t kBackupTimerMs = 120000;
// Bounds the scan of the key in simplekv_write. The real limit, KV_KEY_MAX, is applied later in
// write_kv_raw.
constexpr uint32_t kKeyLimitOnWrite = 1000;

// The result is a decoded copy: a changed field reaches the table only through kv_put_hd.
DATA_HD_S hd_of(const SIMPLE_KV_S* s) {
  return kv_get_hd(s->hd);
}

// Logs paths, header fields and records, at the level of the failure (a full table) that it
// explains; called with the store mutex held.
void show_status(const SIMPLE_KV_S* s) {
  static const char* kStep = "simplekv_show_status";
  DATA_HD_S hd = hd_of(s);
  KV_FAIL(kStep, "file path:%s", s->file_path.c_str());
  KV_FAIL(kStep, "bak file path:%s", s->bak_path.c_str());
  KV_FAIL(kStep, "crc32:%d", int(hd.crc32));
  KV_FAIL(kStep, "version:%d", int(hd.version));
  KV_FAIL(kStep, "wr_count:%d", int(hd.wr_count));
  KV_FAIL(kStep, "data_hd_size:%d", int(hd.data_hd_size));
  KV_FAIL(kStep, "magic:0x%X", hd.magic);
  KV_FAIL(kStep, "mag_rec_max:%d", int(hd.mag_rec_max));
  KV_FAIL(kStep, "mag_rec_cnt:%d", int(hd.mag_rec_cnt));
  KV_FAIL(kStep, "index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
  for (uint32_t i = 0; i < hd.mag_rec_cnt && i < KV_REC_MAX; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    const char* k = kv_rec_key(r);
    KV_FAIL(kStep, "%d\t\t %d\t\t %s\t\t %u\t\t %u\t\t %u\t\t %u", int(i), int(r.valid),
            k ? k : "?", r.size, r.start, unsigned(r.datalen), r.crc32);
  }
}

// Fuzzy means a case-insensitive prefix, so an empty key matches any record whose key can be read;
// exact matching is case-sensitive.
bool key_matches(const MAG_REC_S& rec, const char* key, bool fuzzy) {
  const char* k = kv_rec_key(rec);
  if (!k) return false;
  return fuzzy ? strncasecmp(k, key, std::strlen(key)) == 0 : std::strcmp(k, key) == 0;
}

// The first valid record holding exactly this key, or -1. Looks at the table bytes in
// place: this scan is most of the cost of a read.
int find_exact(const SIMPLE_KV_S* s, const char* key) {
  uint32_t cnt = hd_of(s).mag_rec_cnt;
  size_t klen = std::strlen(key);
  // Also keeps the memcmp and the k[klen] test below inside the record's key field.
  if (klen > KV_KEY_MAX) return -1;
  const uint8_t* rec = s->hd + KV_HD_LEN;
  for (uint32_t i = 0; i < cnt && i < KV_REC_MAX; ++i, rec += KV_REC_LEN) {
    // A valid record starts with a little-endian 32-bit 1; its key follows at byte 4.
    if (rec[0] != 1 || rec[1] != 0 || rec[2] != 0 || rec[3] != 0) continue;
    const char* k = reinterpret_cast<const char*>(rec + 4);
    // The terminator test rejects mere prefixes: looking for "wifi" in a record "wifi2" passes the
    // memcmp, but k[4] is '2'.
    if (std::memcmp(k, key, klen) == 0 && k[klen] == '\0') return int(i);
  }
  return -1;
}

// Stores already encrypted bytes. The slot is, in this order, the key's own record if it is large
// enough, the first deleted record that is large enough, or a new one at the end of the table. Any
// failure leaves the table in memory as it was; -7 covers both a failed value write and a failed
// commit.
int write_kv_raw(SIMPLE_KV_S* s, const char* key, const uint8_t* enc, uint32_t len) {
  static const char* kStep = "__write_kv_raw";
  if (!enc || len == 0) return -1;
  if (!key || std::strlen(key) > KV_KEY_MAX) return -2;
  // The record keeps the stored length in 16 bits.
  if (len > 0xFFFFu) {
    KV_FAIL(kStep, "value too long %u", len);
    return KV_ERR_TOO_LONG;
  }
  KV_LOG(kStep, "write key:%s And Value Len:%d", key, int(len));
  DATA_HD_S hd = hd_of(s);
  int same = find_exact(s, key);
  int slot = -1;
  bool append = false;
  if (same >= 0) {
    MAG_REC_S r = kv_get_rec(s->hd, uint32_t(same));
    // size is the slot's capacity, not the value's length. A 16-byte value gets a slot of 81 to 84
    // bytes, so an 80-byte value later still fits in place, while a 96-byte one has to move.
    if (r.size >= len) {
      KV_LOG(kStep, "%d key same AND size old %d >= new %d", same, int(r.size), int(len));
      slot = same;
    } else {
      KV_LOG(kStep, "%d key same BUT size old %d < new %d need find new hd", same, int(r.size),
             int(len));
    }
  }
  const long file_size = kv_file_size(s->fd);
  if (slot < 0) {
    for (uint32_t i = 0; i < hd.mag_rec_cnt; ++i) {
      MAG_REC_S r = kv_get_rec(s->hd, i);
      // First fit, not best fit. The start and size of a deleted record come from the file, so
      // they are checked before anything is written there.
      if (r.valid != 1 && r.size >= len && kv_rec_sane(r, KV_DATA_HD_SIZE, false) &&
          kv_rec_near_file(r, file_size)) {
        KV_LOG(kStep, "%d valid is false AND size old %d >= new %d", int(i), int(r.size), int(len));
        slot = int(i);
        break;
      }
    }
  }
  MAG_REC_S rec{};
  if (slot < 0) {
    // mag_rec_cnt includes deleted records, so the table can be full with few live keys, when none
    // of the deleted slots is large enough.
    if (hd.mag_rec_cnt >= KV_REC_MAX) {
      KV_FAIL(kStep, "No Available Space %d %d!!", int(hd.mag_rec_cnt), int(KV_REC_MAX));
      show_status(s);
      return -100;
    }
    append = true;
    slot = int(hd.mag_rec_cnt);
    if (hd.mag_rec_cnt == 0) {
      rec.start = KV_DATA_HD_SIZE;
    } else {
      // Slots lie back to back, so the last record, valid or deleted, tells where free space
      // begins. This is why deleting a record must leave its start and size intact.
      MAG_REC_S prev = kv_get_rec(s->hd, hd.mag_rec_cnt - 1);
      rec.start = prev.start + prev.size;
    }
    rec.size = kv_slot_size(len);
    if (!kv_rec_near_file(rec, file_size)) {
      KV_FAIL(kStep, "table runs past the data file's end (%u, file %ld): no new space", rec.start,
              file_size);
      return -100;
    }
    KV_LOG(kStep, "new space %d startpos:%u size:%u", slot, rec.start, rec.size);
  } else {
    // A reused slot keeps its start and full size, even when the new value is shorter.
    rec = kv_get_rec(s->hd, uint32_t(slot));
  }

  // Comes before any edit, so that the backup holds the store without this change. Its result is
  // not used: a failed backup does not stop the write.
  kv_user_data_backup(s);
  KvTableChange tc(s);
  // The key is moving to another slot. Its old record is invalidated in the same commit that makes
  // the new one valid, so the two cannot both be live, nor both be gone, after a restart.
  if (same >= 0 && same != slot) {
    tc.touch(uint32_t(same));
    MAG_REC_S old = kv_get_rec(s->hd, uint32_t(same));
    old.valid = 0;
    kv_put_rec(s->hd, uint32_t(same), old);
  }
  std::vector<KvValueWrite> values(1);
  values[0].range = KvRange{rec.start, enc, len};
  int wr = 0;
  if (append) {
    // The new slot lies past the end of what the table describes: written before the change
    // is committed, so that a full disk fails here with nothing changed.
    KV_LOG(kStep, "new space. seek to end and write zero");
    static const uint8_t kZeros[68] = {};
    uint32_t spare = rec.size - len;  // 65 to 68
    // pre leaves these ranges out of the data-file step of the commit, as they are written just
    // below. They still go into the journal, along with the record that points to them.
    values[0].pre = true;
    values.push_back(KvValueWrite{KvRange{rec.start + len, kZeros, spare}, true, {}});
    wr = kv_write_at(s->fd, rec.start, enc, len);
    if (wr == 0) wr = kv_write_at(s->fd, uint64_t(rec.start) + len, kZeros, spare);
    if (wr == 0) {
      DATA_HD_S now = hd_of(s);
      now.mag_rec_cnt = hd.mag_rec_cnt + 1;
      kv_put_hd(s->hd, now);
    }
  } else {
    KV_LOG(kStep, "find %d available space", slot);
    KV_LOG(kStep, "reuse available space %u", rec.start);
    // Only a live value needs its old bytes kept: no valid record points into a deleted slot, so
    // its contents need no restoring.
    if (slot == same) {
      // A live value is overwritten in place: keep what it was, should the change fail
      // after the data file was touched.
      values[0].old.resize(len);
      if (kv_read_at(s->fd, rec.start, values[0].old.data(), len) != long(len)) wr = -1;
    }
  }
  if (wr != 0) {
    KV_FAIL(kStep, "write data fail, ret = %d, size = %u\n", wr, len);
    tc.undo();
    return -7;
  }
  // Must come before kv_put_rec, or undo would bring back the new record instead of the old one.
  tc.touch(uint32_t(slot));
  rec.valid = 1;
  std::memset(rec.key, 0, sizeof rec.key);
  // The length check at the top ensures that the terminator is among the bytes copied.
  std::strncpy(rec.key, key, KV_KEY_MAX + 1);
  rec.datalen = uint16_t(len);
  // Taken over the encrypted bytes, so a read can detect damage before it decrypts.
  rec.crc32 = hash_crc32(enc, len);
  kv_put_rec(s->hd, uint32_t(slot), rec);
  int ret = kv_write_data_hd(s, tc, values);
  if (ret != 0) {
    KV_FAIL(kStep, "write header fails %d", ret);
    tc.undo();
    return -7;
  }
  KV_LOG(kStep, "write success");
  return 0;
}

// Deletes by clearing the valid flag only; the value's bytes stay in the file, and the slot waits
// for reuse by write_kv_raw. An exact delete stops at the first match, a fuzzy one takes all
// matches.
int delete_kv(const char* key, bool fuzzy) {
  static const char* kStep = "__delete_kv";
  if (!key || std::strlen(key) > KV_KEY_MAX) return -1;
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || s->fd < 0) {
    KV_FAIL(kStep, "not inited");
    return -2;
  }
  DATA_HD_S hd = hd_of(s);
  KV_LOG(kStep, "delete key:%s isFuzzy:%d", key, int(fuzzy));
  KV_LOG(kStep, "cnt:%d delete bit arr len:%d", int(hd.mag_rec_cnt),
         int((hd.mag_rec_cnt + 31) / 32));
  // Matches are collected before anything is changed, so a key that is absent costs neither a
  // backup nor a header write.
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
  kv_user_data_backup(s);
  KvTableChange tc(s);
  for (uint32_t i : chosen) {
    tc.touch(i);
    MAG_REC_S r = kv_get_rec(s->hd, i);
    r.valid = 0;
    kv_put_rec(s->hd, i, r);
    KV_LOG(kStep, "Delete key:%d %s", int(i), key);
  }
  std::vector<KvValueWrite> none;
  // One commit covers all chosen records, so a fuzzy delete removes all of them or, on failure,
  // none.
  int ret = kv_write_data_hd(s, tc, none);
  if (ret != 0) {
    KV_FAIL(kStep, "write header fails");
    KV_FAIL(kStep, "Delete FAIL");
    tc.undo();
    return -2;
  }
  KV_LOG(kStep, "Delete success");
  return 0;
}

// Shared by the exact and the fuzzy read; index is null for the exact one. *data, *len and *index
// change only on success, so a failed call leaves the iteration where it was.
int read_with_decode(const char* key, bool fuzzy, uint32_t* index, uint8_t** data, uint32_t* len) {
  static const char* kStep = "__read_kv_with_decode";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || s->fd < 0) {
    KV_FAIL(kStep, "not inited");
    return -2;
  }
  uint8_t* raw = nullptr;
  uint32_t raw_len = 0;
  int ret = kv_read_kv_raw(s, key, fuzzy, index ? *index : 0, true, &raw, &raw_len);
  if (ret != 0) return ret;
  // Decrypted in place: the raw block has a byte to spare for the NUL after the value.
  ret = aes128_ecb_decode_raw(raw, raw_len, raw, s->key);
  if (ret != 0) {
    KV_FAIL(kStep, "aes128_ecb_decode fail. %d", ret);
    Free(raw);
    return ret;
  }
  // A wrong key or damaged bytes show as a bad padding; never hand them out as a value.
  int value_len = aes128_unpad_len(raw, raw_len);
  if (value_len < 0) {
    KV_FAIL(kStep, "aes128_ecb_decode fail. %d", KV_ERR_BAD_PADDING);
    Free(raw);
    return KV_ERR_BAD_PADDING;
  }
  uint8_t* plain = raw;
  plain[value_len] = 0;
  *data = plain;
  *len = uint32_t(value_len);
  if (index) *index += 1;
  return 0;
}

}  // namespace

// Not recursive: code that holds it must call the kv_ helpers, not the simplekv_ functions, which
// would lock it again.
std::mutex& kv_mutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the pointer, so that opening and closing can assign through it. Null
// means not open; read and change it only with kv_mutex held.
SIMPLE_KV_S*& kv_store() {
  static SIMPLE_KV_S* store = nullptr;
  return store;
}

// Saves the header at once and the records one by one as they are touched. Create it before the
// first table edit, and call touch before changing each record.
KvTableChange::KvTableChange(SIMPLE_KV_S* s) : s_(s) {
  std::memcpy(head_, s->hd, KV_HD_LEN);
}

void KvTableChange::touch(uint32_t i) {
  // A second touch must not save the record again: by then it may hold new bytes, and undo would
  // restore those over the original.
  for (uint32_t r : recs_)
    if (r == i) return;
  recs_.push_back(i);
  const uint8_t* p = s_->hd + KV_HD_LEN + i * KV_REC_LEN;
  // kept_ runs parallel to recs_: the bytes of recs_[k] start at k * KV_REC_LEN.
  kept_.insert(kept_.end(), p, p + KV_REC_LEN);
}

// Restores memory only; putting the data file back is the work of kv_write_data_hd.
void KvTableChange::undo() {
  std::memcpy(s_->hd, head_, KV_HD_LEN);
  for (size_t k = 0; k < recs_.size(); ++k)
    std::memcpy(s_->hd + KV_HD_LEN + recs_[k] * KV_REC_LEN, kept_.data() + k * KV_REC_LEN,
                KV_REC_LEN);
}

// The ranges point into this object, so they hold only while it lives and no further record is
// touched.
void KvTableChange::old_ranges(std::vector<KvRange>& out) const {
  out.push_back(KvRange{0, head_, KV_HD_LEN});
  for (size_t k = 0; k < recs_.size(); ++k)
    out.push_back(
        KvRange{KV_HD_LEN + recs_[k] * KV_REC_LEN, kept_.data() + k * KV_REC_LEN, KV_REC_LEN});
}

namespace {

// Stops at the first failed write, which may leave earlier ranges already in the file.
int apply_ranges(SIMPLE_KV_S* s, const std::vector<KvRange>& ranges) {
  for (const KvRange& r : ranges)
    if (kv_write_at(s->fd, r.off, r.data, r.len) != 0) return -1;
  return 0;
}

// One change, all or nothing: the journal first, then the data file.
int commit_ranges(SIMPLE_KV_S* s, const std::vector<KvRange>& all,
                  const std::vector<KvRange>& to_apply) {
  // Set while an older store is upgraded in a copy: the copy is dropped if it fails, so it needs
  // no journal.
  if (s->direct) return apply_ranges(s, to_apply);
  // A result of -1 means the journal did not take the change and the data file was not touched; 1
  // means it is in the journal but not fully in the data file, and has to be reversed.
  if (kv_jnl_commit(&s->jnl, all.data(), all.size()) != 0) return -1;
  return apply_ranges(s, to_apply) == 0 ? 0 : 1;
}

}  // namespace

// Commits the edited table with the given values. Only the header and the records touched in tc
// are written, so a record edited without touch would differ between memory and file. On failure
// it returns -2 and leaves s->hd edited: the caller must call tc.undo().
int kv_write_data_hd(SIMPLE_KV_S* s, const KvTableChange& tc, std::vector<KvValueWrite>& values) {
  static const char* kStep = "__write_data_hd";
  DATA_HD_S hd = hd_of(s);
  hd.wr_count += 1;
  kv_put_hd(s->hd, hd);
  kv_seal_hd(s->hd);
  KV_LOG(kStep, "update crc %u", kv_get_hd(s->hd).crc32);
  std::vector<KvRange> table{KvRange{0, s->hd, KV_HD_LEN}};
  for (uint32_t i : tc.records()) {
    uint32_t off = KV_HD_LEN + i * KV_REC_LEN;
    table.push_back(KvRange{off, s->hd + off, KV_REC_LEN});
  }
  // all goes to the journal; to_apply is the part the data file does not have yet.
  std::vector<KvRange> all, to_apply;
  for (const KvValueWrite& v : values) {
    all.push_back(v.range);
    if (!v.pre) to_apply.push_back(v.range);
  }
  // Table after values, so that in the data file a value is written before the record that
  // describes it.
  all.insert(all.end(), table.begin(), table.end());
  to_apply.insert(to_apply.end(), table.begin(), table.end());
  int ret = commit_ranges(s, all, to_apply);
  if (ret > 0) {
    // Committed, but the data file did not take it: a second change puts the old bytes
    // back, in the journal and in the file, so that now and after a restart the store
    // holds what it held before.
    std::vector<KvRange> back;
    for (const KvValueWrite& v : values)
      if (!v.pre && !v.old.empty())
        back.push_back(KvRange{v.range.off, v.old.data(), uint32_t(v.old.size())});
    tc.old_ranges(back);
    commit_ranges(s, back, back);
  }
  if (ret != 0) {
    KV_FAIL(kStep, "write head fails %d len[%u]", ret, KV_HD_LEN);
    return -2;
  }
  // The change is already committed here, so a failed checkpoint does not fail it.
  if (!s->direct && s->jnl.tail > KV_JNL_CHECKPOINT) kv_checkpoint(s);
  KV_LOG(kStep, "write head to normal file success");
  return 0;
}

int kv_checkpoint(SIMPLE_KV_S* s) {
  static const char* kStep = "__checkpoint";
  // Until the data file is on disk, the journal is what holds the changes.
  if (kv_sync(s->fd) != 0 || kv_jnl_reset(&s->jnl) != 0) {
    KV_FAIL(kStep, "checkpoint fails");
    return -1;
  }
  return 0;
}

// Copies the data file to the backup, at most about once a minute. With the last backup at 1000, a
// change at 1030 only starts the timer, while one at 1060 copies at once. Without a timer there is
// no delay.
int kv_user_data_backup(SIMPLE_KV_S* s) {
  static const char* kStep = "__user_data_backup";
  if (s->direct) return 0;
  uint32_t curr = 0;
  uni_get_system_time(&curr, nullptr);
  // Unsigned arithmetic: opening sets last_bak_time to -160, so at time 5 the difference is 165
  // and the first change is backed up. A clock set back wraps to a large difference and also leads
  // to a copy.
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
  if (kv_replace_with_copy(s->bak_path.c_str(), s->fd) != 0) {
    KV_FAIL(kStep, "open back file fails %s", s->bak_path.c_str());
    return -3;
  }
  KV_LOG(kStep, "backup normal file to bak success");
  // Set only after success, so that the next change tries a failed backup again.
  s->last_bak_time = curr;
  return 0;
}

// Loads the whole header block into s->hd, then checks it; s->hd is overwritten even when the
// check fails. -2 is a short read, -3 wrong contents.
int kv_read_and_check_hd(SIMPLE_KV_S* s) {
  static const char* kStep = "__read_and_check_hd";
  long n = kv_read_at(s->fd, 0, s->hd, KV_DATA_HD_SIZE);
  if (n != long(KV_DATA_HD_SIZE)) {
    KV_FAIL(kStep, "fread error %d %d", int(n), int(KV_DATA_HD_SIZE));
    return -2;
  }
  DATA_HD_S hd = hd_of(s);
  if (hd.magic != KV_MAGIC) {
    KV_FAIL(kStep, "magic check fail 0x%X 0x%X", hd.magic, KV_MAGIC);
    return -3;
  }
  // The count must be bounded before it is passed to the CRC below.
  if (hd.mag_rec_cnt > KV_REC_MAX || hd.mag_rec_max != KV_REC_MAX ||
      hd.data_hd_size != KV_DATA_HD_SIZE) {
    KV_FAIL(kStep, "max cnt invalid %d mag_rec_size:%d", int(hd.mag_rec_cnt), int(hd.mag_rec_max));
    return -3;
  }
  uint32_t crc = kv_hd_crc(s->hd, hd.mag_rec_cnt);
  if (crc != hd.crc32) {
    KV_FAIL(kStep, "crc %u %u not equal", crc, hd.crc32);
    KV_FAIL(kStep, "crc32 check fails");
    return -3;
  }
  KV_LOG(kStep, "head check success");
  return 0;
}

// Returns the stored bytes of one record in a Malloc block that the caller frees. skip counts the
// fuzzy matches to pass over and has no effect on an exact read. The upgrade from version 1 calls
// it with encrypted false to fetch plain values.
int kv_read_kv_raw(SIMPLE_KV_S* s, const char* key, bool fuzzy, uint32_t skip, bool encrypted,
                   uint8_t** data, uint32_t* len) {
  static const char* kStep = "__read_kv_raw";
  if (!data || !len) return -1;
  if (!key || std::strlen(key) > KV_KEY_MAX) return -2;
  KV_LOG(kStep, "read key:%s isFuzzy:%d skipCnt:%d", key, int(fuzzy), int(skip));
  uint32_t cnt = hd_of(s).mag_rec_cnt;
  uint32_t matches = 0;
  int found = fuzzy ? -1 : find_exact(s, key);
  for (uint32_t i = 0; fuzzy && i < cnt && found < 0; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    if (r.valid != 1 || !key_matches(r, key, true)) continue;
    KV_LOG(kStep, "Fuzzy Find %s %s %d and skipIdx:%d", key, r.key, int(matches), int(skip));
    // With skip 1 and matches at records 2 and 5, record 2 brings matches to 1, which is not above
    // 1; record 5 brings it to 2 and is taken.
    if (++matches > skip) found = int(i);
  }
  if (found < 0) {
    KV_LOG(kStep, "no key find");
    return -3;
  }
  MAG_REC_S r = kv_get_rec(s->hd, uint32_t(found));
  KV_LOG(kStep, "find key:%d %s", found, r.key);
  // The start and length come from the file, so they are checked before they size a block and a
  // read.
  if (!kv_rec_sane(r, KV_DATA_HD_SIZE, encrypted)) {
    KV_FAIL(kStep, "read data fails %d %d", -1, int(r.datalen));
    return -5;
  }
  auto* buf = static_cast<uint8_t*>(Malloc(size_t(r.datalen) + 1));
  if (!buf) {
    KV_FAIL(kStep, "malloc failed %d", int(r.datalen));
    return -4;
  }
  long n = kv_read_at(s->fd, r.start, buf, r.datalen);
  if (n != long(r.datalen)) {
    KV_FAIL(kStep, "read data fails %d %d", int(n), int(r.datalen));
    Free(buf);
    return -5;
  }
  uint32_t crc = hash_crc32(buf, r.datalen);
  if (crc != r.crc32) {
    KV_FAIL(kStep, "data crc32 check fails %u %u", crc, r.crc32);
    Free(buf);
    return -6;
  }
  KV_LOG(kStep, "key:%s find value.Len:%d", key, int(r.datalen));
  *data = buf;
  *len = r.datalen;
  return 0;
}

// Also used by the upgrade from version 1 to rewrite plain values. An encryption error is returned
// before the table or the file is touched.
int kv_write_kv_with_encode(SIMPLE_KV_S* s, const char* key, const uint8_t* data, uint32_t len) {
  static const char* kStep = "__write_kv_with_encode";
  uint8_t* enc = nullptr;
  uint32_t enc_len = 0;
  int ret = aes128_ecb_encode(data, len, &enc, &enc_len, s->key);
  if (ret != 0) {
    KV_FAIL(kStep, "aes128_ecb_encode fail:%d", ret);
    KV_FAIL(kStep, "write kv %s fail!!", key);
    return ret;
  }
  ret = write_kv_raw(s, key, enc, enc_len);
  Free(enc);
  if (ret != 0) KV_FAIL(kStep, "write kv %s fail!!", key);
  return ret;
}

void kv_backup_timer_cb(TIMER_ID, void* arg) {
  static const char* kStep = "__backup_timer_cb";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  // simplekv_deinit clears the store before it deletes the timer, so a callback that was waiting
  // for the mutex may find no store, or another one. fd is -1 after simplekv_factory.
  if (!s || s != arg || s->fd < 0) return;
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
  if (!s || s->fd < 0) {
    KV_FAIL("simplekv_write", "not inited");
    return -3;
  }
  return kv_write_kv_with_encode(s, key, data, len);
}

int simplekv_delete(const char* key) {
  return delete_kv(key, false);
}

// An empty prefix matches any readable key, so it deletes all such records.
int simplekv_fuzz_delete(const char* prefix) {
  return delete_kv(prefix, true);
}

int simplekv_free_data(uint8_t* data) {
  if (!data) return -1;
  Free(data);
  return 0;
}

// Empties the store by setting the record count to 0. The old records and values stay as bytes in
// the file but are out of reach, and the next write starts again at KV_DATA_HD_SIZE.
int simplekv_format(void) {
  static const char* kStep = "simplekv_format";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || s->fd < 0) {
    KV_FAIL(kStep, "not inited");
    return -1;
  }
  KV_LOG(kStep, "format");
  kv_user_data_backup(s);
  // No record is touched, so the saved header is all that undo needs.
  KvTableChange tc(s);
  DATA_HD_S hd = hd_of(s);
  hd.magic = KV_MAGIC;
  hd.version = KV_VERSION;
  hd.mag_rec_cnt = 0;
  hd.wr_count = 0;
  kv_put_hd(s->hd, hd);
  std::vector<KvValueWrite> none;
  int ret = kv_write_data_hd(s, tc, none);
  if (ret != 0) {
    KV_FAIL(kStep, "format fail %d", ret);
    tc.undo();
    return ret;
  }
  KV_LOG(kStep, "format success");
  return 0;
}

int simplekv_factory(void) {
  static const char* kStep = "simplekv_factory";
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s || s->fd < 0) {
    KV_FAIL(kStep, "not inited");
    return -1;
  }
  // The journal goes first, with the data file synced, so that no later open replays it
  // onto another store.
  kv_sync(s->fd);
  kv_close(s->fd);
  // The store object stays registered, but reads, writes and deletes now report not open.
  // simplekv_init would return 0 without opening anything until simplekv_deinit has released it.
  s->fd = -1;
  kv_jnl_close(&s->jnl);
  kv_remove(s->jnl_path.c_str());
  // The backup goes before the data file, and a failure here keeps the data file: with only a
  // backup left, the next open would restore the old contents from it.
  int ret = kv_remove(s->bak_path.c_str());
  if (ret != 0) {
    KV_FAIL(kStep, "remove %s fail %d", s->bak_path.c_str(), ret);
    return ret;
  }
  ret = kv_remove(s->file_path.c_str());
  if (ret != 0) KV_FAIL(kStep, "remove %s fail %d", s->file_path.c_str(), ret);
  return ret;
}

// Needs only the table in memory, not an open file, so it still works after simplekv_factory.
int simplekv_show_status(void) {
  std::lock_guard lock(kv_mutex());
  SIMPLE_KV_S* s = kv_store();
  if (!s) {
    KV_FAIL("simplekv_show_status", "not inited");
    return -1;
  }
  show_status(s);
  return 0;
}
