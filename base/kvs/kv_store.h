// The open "simplekv" store and the steps that the store operations and opening share.
#pragma once
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/kvs/kv_codec.h"
#include "base/kvs/kv_journal.h"
#include "base/kvs/simple_kv.h"
#include "base/log/log.h"
#include "base/timer/sys_timer.h"

// Every message of the store is logged under the name of its step. Its routine (each read and
// write of a record gives several lines, which at the start-up threshold filled the console at
// every start) is at trace level: GW_CLOUD_LOG=5 shows it. Failures, damage found and the
// recovery from it are at debug, which the start-up threshold shows.
#define KV_LOG(step, ...) log_print(NULL, LOG_LEVEL_TRACE, __FILE__, __LINE__, step, __VA_ARGS__)
#define KV_FAIL(step, ...) log_print(NULL, LOG_LEVEL_DEBUG, __FILE__, __LINE__, step, __VA_ARGS__)

// Storage directories are at most this long, so that "vexo_user.db_bak" still fits 128.
#define KV_PATH_MAX 112u
#define KV_DATA_FILE "vexo_user.db"
#define KV_BAK_FILE "vexo_user.db_bak"
#define KV_KEY_FILE "vexo_enckey.db"

struct SIMPLE_KV_S {
  int fd = -1;      // data file; -1 after simplekv_factory
  std::string dir;  // paths on the board (device root applied)
  std::string file_path;
  std::string bak_path;
  std::string key_path;
  std::string jnl_path;
  uint8_t key[16] = {};
  uint8_t* hd = nullptr;  // header and record table, KV_DATA_HD_SIZE bytes
  TIMER_ID bak_timer = 0;
  uint32_t last_bak_time = 0;  // seconds of uni_get_system_time
  KvJournal jnl;
  // While an older file is upgraded in a copy: changes go straight to that copy, which
  // replaces the data file only once it is whole.
  bool direct = false;
};

// The header and the records a change touches, as they were before it: what goes back into
// the header copy when the change fails.
class KvTableChange {
 public:
  explicit KvTableChange(SIMPLE_KV_S* s);
  // Keeps record i as it is now; call before changing it.
  void touch(uint32_t i);
  void undo();
  const std::vector<uint32_t>& records() const { return recs_; }
  // The data-file ranges that put the kept header and records back.
  void old_ranges(std::vector<KvRange>& out) const;

 private:
  SIMPLE_KV_S* s_;
  uint8_t head_[KV_HD_LEN];
  std::vector<uint32_t> recs_;
  std::vector<uint8_t> kept_;
};

// A range of value bytes a change writes; pre: already in the file before the journal
// (a new slot past the end, so that a full disk fails the change before it is committed);
// old: what the range held before (an in-place rewrite of a live value), else empty.
struct KvValueWrite {
  KvRange range;
  bool pre = false;
  std::vector<uint8_t> old;
};

// The store mutex. It lives as long as the process, so a backup timer that fires while the
// store closes never locks freed memory.
std::mutex& kv_mutex();
// The open store (NULL when closed); read and changed only under kv_mutex().
SIMPLE_KV_S*& kv_store();

// Steps, all called with kv_mutex() held.
// The header write: wr_count + 1, CRC, then the header, the touched records and the value
// writes go to the journal and the data file as one change. 0; -2 failed (nothing changed
// on disk that a later open would see; the caller undoes the header copy).
int kv_write_data_hd(SIMPLE_KV_S* s, const KvTableChange& tc, std::vector<KvValueWrite>& values);
// Syncs the data file and starts the journal afresh.
int kv_checkpoint(SIMPLE_KV_S* s);
int kv_user_data_backup(SIMPLE_KV_S* s);
// Reads KV_DATA_HD_SIZE bytes from the file into the header copy and checks it; 0, -2, -3.
int kv_read_and_check_hd(SIMPLE_KV_S* s);
// Raw stored bytes (a Malloc block with one byte to spare) of the record found by key: exact, or
// the (skip + 1)-th fuzzy match. Errors as simplekv_read.
int kv_read_kv_raw(SIMPLE_KV_S* s, const char* key, bool fuzzy, uint32_t skip, bool encrypted,
                   uint8_t** data, uint32_t* len);
int kv_write_kv_with_encode(SIMPLE_KV_S* s, const char* key, const uint8_t* data, uint32_t len);
void kv_backup_timer_cb(TIMER_ID id, void* arg);
