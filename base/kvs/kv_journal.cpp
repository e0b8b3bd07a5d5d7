#include "base/kvs/kv_journal.h"

#include <cstring>

#include "base/crypto/crc.h"
#include "base/kvs/kv_file_io.h"
#include "base/os/random.h"
#include "platform/byte_order.h"

namespace {

void append32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  plat::put_le32(b, v);
  out.insert(out.end(), b, b + 4);
}

uint64_t new_salt() {
  uint64_t salt = 0;
  while (salt == 0) uni_random_fill(&salt, sizeof salt);
  return salt;
}

int write_head(KvJournal* j, uint64_t salt) {
  uint8_t head[KV_JNL_HEAD_LEN];
  kv_jnl_encode_head(head, salt);
  if (kv_write_at(j->fd, 0, head, sizeof head) != 0) return -1;
  return kv_sync(j->fd);
}

}  // namespace

void kv_jnl_encode_head(uint8_t head[KV_JNL_HEAD_LEN], uint64_t salt) {
  std::memset(head, 0, KV_JNL_HEAD_LEN);
  plat::put_le32(head, KV_JNL_MAGIC_HEAD);
  plat::put_le64(head + 4, salt);
  plat::put_le32(head + 12, hash_crc32(head, 12));
}

int kv_jnl_decode_head(const uint8_t* head, size_t len, uint64_t* salt) {
  if (len < KV_JNL_HEAD_LEN || plat::get_le32(head) != KV_JNL_MAGIC_HEAD) return -1;
  if (plat::get_le32(head + 12) != hash_crc32(head, 12)) return -1;
  *salt = plat::get_le64(head + 4);
  return 0;
}

void kv_jnl_encode_record(std::vector<uint8_t>& out, uint64_t salt, uint32_t seq,
                          const KvRange* ranges, size_t n) {
  size_t start = out.size();
  uint32_t len = KV_JNL_REC_HEAD_LEN + 4;
  for (size_t i = 0; i < n; ++i) len += 8 + ranges[i].len;
  out.reserve(start + len);
  append32(out, KV_JNL_MAGIC_REC);
  append32(out, seq);
  append32(out, uint32_t(salt));
  append32(out, uint32_t(salt >> 32));
  append32(out, len);
  append32(out, uint32_t(n));
  for (size_t i = 0; i < n; ++i) {
    append32(out, ranges[i].off);
    append32(out, ranges[i].len);
    out.insert(out.end(), ranges[i].data, ranges[i].data + ranges[i].len);
  }
  append32(out, hash_crc32(out.data() + start, out.size() - start));
}

uint32_t kv_jnl_record_len(const uint8_t* r, uint64_t salt, uint32_t seq) {
  uint32_t rlen = plat::get_le32(r + 16);
  if (plat::get_le32(r) != KV_JNL_MAGIC_REC || plat::get_le32(r + 4) != seq ||
      plat::get_le64(r + 8) != salt || rlen < KV_JNL_REC_HEAD_LEN + 4 || rlen > KV_JNL_REC_MAX)
    return 0;
  return rlen;
}

bool kv_jnl_record_ranges(const uint8_t* r, uint32_t rlen, std::vector<KvRange>& ranges) {
  ranges.clear();
  if (plat::get_le32(r + rlen - 4) != hash_crc32(r, rlen - 4)) return false;
  // The ranges must fill the record exactly.
  uint32_t count = plat::get_le32(r + 20);
  uint32_t pos = KV_JNL_REC_HEAD_LEN;
  for (uint32_t i = 0; i < count; ++i) {
    if (rlen - 4 - pos < 8) return false;
    KvRange range{plat::get_le32(r + pos), r + pos + 8, plat::get_le32(r + pos + 4)};
    pos += 8;
    if (range.len > rlen - 4 - pos) return false;
    pos += range.len;
    ranges.push_back(range);
  }
  return pos == rlen - 4;
}

int kv_jnl_open(KvJournal* j, const std::string& path, int data_fd) {
  kv_jnl_close(j);
  j->path = path;
  if (!kv_exists(path.c_str(), 0)) {
    // Made at its working size, so that a record's sync rewrites blocks already there
    // instead of growing the file (which costs a second, metadata write on every change).
    std::vector<uint8_t> fresh(KV_JNL_PREALLOC, 0);
    kv_jnl_encode_head(fresh.data(), new_salt());
    if (kv_replace_file(path.c_str(), fresh.data(), fresh.size()) != 0) return -1;
  }
  j->fd = kv_open(path.c_str(), false);
  // Read record by record: the file is mostly room for records to come.
  uint8_t head[KV_JNL_HEAD_LEN];
  long got = kv_read_at(j->fd, 0, head, sizeof head);
  if (got < 0) {
    kv_jnl_close(j);
    return -2;
  }
  uint64_t salt = 0;
  bool failed = false, synced = true;
  if (kv_jnl_decode_head(head, size_t(got), &salt) == 0) {
    std::vector<uint8_t> rec;
    std::vector<KvRange> ranges;
    uint64_t off = KV_JNL_HEAD_LEN;
    for (uint32_t seq = 1;; ++seq) {
      rec.resize(KV_JNL_REC_HEAD_LEN);
      long n = kv_read_at(j->fd, off, rec.data(), rec.size());
      if (n < 0) failed = true;
      if (n != long(KV_JNL_REC_HEAD_LEN)) break;
      uint32_t rlen = kv_jnl_record_len(rec.data(), salt, seq);
      if (rlen == 0) break;
      rec.resize(rlen);
      n = kv_read_at(j->fd, off, rec.data(), rlen);
      if (n < 0) failed = true;
      if (n != long(rlen) || !kv_jnl_record_ranges(rec.data(), rlen, ranges)) break;
      for (const KvRange& r : ranges)
        if (data_fd >= 0 && kv_write_at(data_fd, r.off, r.data, r.len) != 0) failed = true;
      synced = false;
      off += rlen;
    }
  }
  if (failed || (!synced && data_fd >= 0 && kv_sync(data_fd) != 0)) {
    kv_jnl_close(j);
    return -2;
  }
  // A damaged head can only come from a cut reset, which follows a synced data file.
  j->salt = 0;
  if (kv_jnl_reset(j) != 0) {
    kv_jnl_close(j);
    return -1;
  }
  return 0;
}

int kv_jnl_commit(KvJournal* j, const KvRange* ranges, size_t n) {
  if (j->fd < 0) return -1;
  j->buf.clear();
  kv_jnl_encode_record(j->buf, j->salt, j->seq, ranges, n);
  if (j->buf.size() > KV_JNL_REC_MAX) return -1;
  if (kv_write_at(j->fd, j->tail, j->buf.data(), j->buf.size()) == 0 && kv_sync(j->fd) == 0) {
    j->tail += j->buf.size();
    j->seq += 1;
    return 0;
  }
  // The record may sit in the file in part or even whole: unmark it, so that a later open
  // does not replay a change that was reported as failed.
  static const uint8_t zeros[4] = {};
  if (kv_write_at(j->fd, j->tail, zeros, sizeof zeros) == 0) kv_sync(j->fd);
  return -1;
}

int kv_jnl_reset(KvJournal* j) {
  if (j->fd < 0) return -1;
  uint64_t salt = new_salt();
  if (write_head(j, salt) != 0) {
    // Back to the old head so the records already there stay readable.
    if (j->salt != 0) write_head(j, j->salt);
    return -1;
  }
  j->salt = salt;
  j->seq = 1;
  j->tail = KV_JNL_HEAD_LEN;
  return 0;
}

void kv_jnl_close(KvJournal* j) {
  kv_close(j->fd);
  j->fd = -1;
}
