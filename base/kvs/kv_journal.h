// The store's redo journal "vexo_user.db_jnl": each change of the data file is written here
// as byte ranges and synced before the data file is touched, so that after a kill or a power
// cut opening replays it whole; the data file itself is synced only at a checkpoint.
//
// File: a 64-byte head (magic "KVJH", salt, CRC-32), then records one after another:
//   u32 magic "KVJR", u32 seq (1, 2, ... under one salt), u64 salt, u32 record length,
//   u32 range count, per range (u32 offset, u32 length, bytes), u32 CRC-32 of all before it.
// A reset writes a new random salt into the head; records of an older salt are not replayed.
// All integers little-endian.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define KV_JNL_FILE "vexo_user.db_jnl"
#define KV_JNL_HEAD_LEN 64u
#define KV_JNL_REC_HEAD_LEN 24u
#define KV_JNL_MAGIC_HEAD 0x484A564Bu  // "KVJH"
#define KV_JNL_MAGIC_REC 0x524A564Bu   // "KVJR"
// A checkpoint follows the record that takes the journal past this size.
#define KV_JNL_CHECKPOINT 65536u
// Size of a new journal file: room for the records up to a checkpoint and one large one.
#define KV_JNL_PREALLOC (2 * KV_JNL_CHECKPOINT)
// A record never describes more than this (a whole table and the largest slot, twice over).
#define KV_JNL_REC_MAX (1u << 20)

// One byte range of the data file as a change leaves it.
struct KvRange {
  uint32_t off;
  const uint8_t* data;
  uint32_t len;
};

// Codec: bytes in, records out.
void kv_jnl_encode_head(uint8_t head[KV_JNL_HEAD_LEN], uint64_t salt);
// 0 with the salt; -1 when the head is not whole.
int kv_jnl_decode_head(const uint8_t* head, size_t len, uint64_t* salt);
// Appends one record to out.
void kv_jnl_encode_record(std::vector<uint8_t>& out, uint64_t salt, uint32_t seq,
                          const KvRange* ranges, size_t n);
// The length of the record at r (its first KV_JNL_REC_HEAD_LEN bytes), when it is the
// record seq under salt; else 0 (torn, of another salt, or out of sequence).
uint32_t kv_jnl_record_len(const uint8_t* r, uint64_t salt, uint32_t seq);
// The ranges of a whole record of rlen bytes (pointing into it); false when its check or
// its ranges do not hold.
bool kv_jnl_record_ranges(const uint8_t* r, uint32_t rlen, std::vector<KvRange>& ranges);

struct KvJournal {
  int fd = -1;
  std::string path;
  uint64_t salt = 0;
  uint32_t seq = 1;  // the next record's
  uint64_t tail = KV_JNL_HEAD_LEN;
  std::vector<uint8_t> buf;
};

// Opens the journal (made, durably, when missing) and replays its committed records onto
// the data file data_fd (left alone for data_fd < 0), which is then synced, and the journal
// reset. 0; -1 no usable journal, but nothing left to replay (changes must then fail);
// -2 records that could not be read or written to the data file (opening must fail, so
// that a later one replays them).
int kv_jnl_open(KvJournal* j, const std::string& path, int data_fd);
// Writes one record and syncs it: when this returns 0 the change survives any crash.
int kv_jnl_commit(KvJournal* j, const KvRange* ranges, size_t n);
// Starts a new salt; the data file must be synced first. 0 or -1 (the journal then goes on
// under its old salt).
int kv_jnl_reset(KvJournal* j);
void kv_jnl_close(KvJournal* j);
