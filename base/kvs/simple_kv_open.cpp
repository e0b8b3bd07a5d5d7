// Opening of the "simplekv" store: key, files, checks, recovery from the backup, upgrades.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/crypto/crc.h"
#include "base/kvs/kv_file_io.h"
#include "base/kvs/kv_key_file.h"
#include "base/kvs/kv_store.h"
#include "base/kvs/simple_kv.h"
#include "base/mem/mem_pool.h"
#include "base/os/random.h"
#include "platform/device_root.h"

namespace {

constexpr uint32_t kV0Shift = KV_DATA_HD_SIZE - KV_V0_DATA_HD_SIZE;
// V0 -> V1 -> V2 and a last read: more rounds mean a file that keeps changing its story.
constexpr int kReadRounds = 4;

bool file_exists(const std::string& path, int mode) {
  return kv_exists(path.c_str(), mode);
}

// Every valid record's value must be where its record says and match its CRC.
int check_values(SIMPLE_KV_S* s) {
  static const char* kStep = "__rd_hd_and_check";
  uint32_t cnt = kv_get_hd(s->hd).mag_rec_cnt;
  const long file_size = kv_file_size(s->fd);
  for (uint32_t i = 0; i < cnt; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    const char* k = kv_rec_key(r);
    // A slot far past the file's end, deleted or not, would place the next value there.
    if (kv_rec_sane(r, KV_DATA_HD_SIZE, false) && !kv_rec_near_file(r, file_size)) return -4;
    if (r.valid != 1) {
      KV_LOG(kStep, "key [%s] is invalid, dont crc check", k ? k : "?");
      continue;
    }
    if (!kv_rec_sane(r, KV_DATA_HD_SIZE, true)) return -4;
    std::vector<uint8_t> buf(r.datalen);
    if (kv_read_at(s->fd, r.start, buf.data(), r.datalen) != long(r.datalen)) return -5;
    if (hash_crc32(buf.data(), r.datalen) != r.crc32) return -6;
  }
  return 0;
}

// The whole header block, straight into the file being upgraded.
int write_whole_hd(SIMPLE_KV_S* s) {
  DATA_HD_S hd = kv_get_hd(s->hd);
  hd.wr_count += 1;
  kv_put_hd(s->hd, hd);
  kv_seal_hd(s->hd);
  return kv_write_at(s->fd, 0, s->hd, KV_DATA_HD_SIZE) == 0 ? 0 : -2;
}

// Version 0: a 2048-byte header block and plain values. Only a file that really has that
// shape is taken; a zero-filled or torn file is damage, not an old format.
int upgrade_from_v0(SIMPLE_KV_S* s, const DATA_HD_S& old) {
  static const char* kStep = "__upgrade_from_V0_to_V1";
  KV_LOG(kStep, "curr db is V0 %d %d. Upgrade to V1", int(old.version), int(old.data_hd_size));
  long fsize = kv_file_size(s->fd);
  if (old.magic != KV_MAGIC || old.data_hd_size != KV_V0_DATA_HD_SIZE ||
      old.mag_rec_cnt > KV_V0_REC_MAX || old.version > 1 || fsize < long(KV_V0_DATA_HD_SIZE) ||
      fsize > long(KV_V0_DATA_HD_SIZE + KV_V0_REC_MAX * KV_SLOT_MAX)) {
    KV_FAIL(kStep, "not an old store: magic 0x%X size %d cnt %d", old.magic, int(fsize),
            int(old.mag_rec_cnt));
    return -1;
  }
  std::vector<uint8_t> file(static_cast<size_t>(fsize));
  if (kv_read_at(s->fd, 0, file.data(), file.size()) != fsize) {
    KV_FAIL(kStep, "fread error");
    return -2;
  }
  std::memset(s->hd, 0, KV_DATA_HD_SIZE);
  size_t table = KV_V0_DATA_HD_SIZE - 24;
  KV_LOG(kStep, "SIZEOF(DATA_HD_S) is %u,SIZEOF(UINT_T) is %u,size is %u", KV_HD_LEN, 4u,
         unsigned(table));
  std::memcpy(s->hd + 24, file.data() + 24, table);
  DATA_HD_S hd = old;
  hd.version = 1;
  hd.data_hd_size = KV_DATA_HD_SIZE;
  hd.mag_rec_max = KV_REC_MAX;
  kv_put_hd(s->hd, hd);
  if (old.version == 0) {
    for (uint32_t i = 0; i < hd.mag_rec_cnt; ++i) {
      MAG_REC_S r = kv_get_rec(s->hd, i);
      r.start += kV0Shift;
      kv_put_rec(s->hd, i, r);
      KV_LOG(kStep, "mag_rec:%d start_pos modify, new data_hd_size:%u, old data_hd_size:%u", int(i),
             KV_DATA_HD_SIZE, KV_V0_DATA_HD_SIZE);
    }
  }
  if (write_whole_hd(s) != 0) {
    KV_FAIL(kStep, "__write_data_hd error");
    return -3;
  }
  size_t values = file.size() - KV_V0_DATA_HD_SIZE;
  if (values &&
      kv_write_at(s->fd, KV_DATA_HD_SIZE, file.data() + KV_V0_DATA_HD_SIZE, values) != 0) {
    KV_FAIL(kStep, "fwrite error.");
    return -4;
  }
  return 0;
}

// Version 1: the current layout with plain values; each live value is written again
// through the encrypted write, and the slots of deleted records are overwritten.
int upgrade_from_v1(SIMPLE_KV_S* s) {
  static const char* kStep = "__upgrade_from_V1_to_V2";
  DATA_HD_S hd = kv_get_hd(s->hd);
  hd.version = KV_VERSION;
  kv_put_hd(s->hd, hd);
  if (hd.mag_rec_cnt == 0) {
    KV_LOG(kStep, "curr element cnt is 0. write header.");
    return write_whole_hd(s);
  }
  uint32_t cnt = hd.mag_rec_cnt;
  std::vector<bool> live(cnt);
  for (uint32_t i = 0; i < cnt; ++i) live[i] = kv_get_rec(s->hd, i).valid == 1;
  const long file_size = kv_file_size(s->fd);  // deleted slots lie in the file as it was found
  for (uint32_t i = 0; i < cnt; ++i) {
    MAG_REC_S r = kv_get_rec(s->hd, i);
    const char* k = kv_rec_key(r);
    if (r.valid != 0) {
      KV_LOG(kStep, "Upgrade key:%d %s", int(i), k ? k : "?");
      if (!live[i] || !k) {
        KV_LOG(kStep, "Upgrade key:%d check is invaild", int(i));
        continue;
      }
      KV_LOG(kStep, "Upgrade key:%d check is vaild", int(i));
      std::string key(k);
      uint8_t* raw = nullptr;
      uint32_t raw_len = 0;
      int ret = kv_read_kv_raw(s, key.c_str(), false, 0, false, &raw, &raw_len);
      if (ret != 0) {
        KV_FAIL(kStep, "read kv %s fail!!", key.c_str());
        KV_FAIL(kStep, "__upgrade_from_V1_to_V2 error %d", ret);
        return ret;
      }
      if (raw_len) {
        ret = kv_write_kv_with_encode(s, key.c_str(), raw, raw_len);
      } else {
        // An empty value has no encrypted form; the record goes.
        r.valid = 0;
        kv_put_rec(s->hd, i, r);
      }
      Free(raw);
      if (ret != 0) {
        KV_FAIL(kStep, "write kv %s fail!!", key.c_str());
        KV_FAIL(kStep, "__upgrade_from_V1_to_V2 error %d", ret);
        return ret;
      }
    } else if (kv_rec_sane(r, KV_DATA_HD_SIZE, false) && r.size <= KV_SLOT_MAX &&
               kv_rec_near_file(r, file_size)) {
      KV_LOG(kStep, "Erase Invalid Area: %d %s", int(i), k ? k : "?");
      if (kv_fill_at(s->fd, r.start, 0x58, r.size) != 0) {
        KV_FAIL(kStep, "__upgrade_from_V1_to_V2 error %d", -1);
        return -1;
      }
    }
  }
  return kv_get_hd(s->hd).version == KV_VERSION ? write_whole_hd(s) : -1;
}

int upgrade_in_copy(SIMPLE_KV_S* s);

int rd_hd_and_check(SIMPLE_KV_S* s) {
  static const char* kStep = "__rd_hd_and_check";
  for (int round = 0; round < kReadRounds; ++round) {
    uint8_t raw[KV_HD_LEN];
    if (kv_read_at(s->fd, 0, raw, sizeof raw) != long(sizeof raw)) return -1;
    DATA_HD_S hd = kv_get_hd(raw);
    if (hd.version > KV_VERSION) return -1;
    bool v0 = hd.version == 0 || hd.data_hd_size == KV_V0_DATA_HD_SIZE;
    int ret = 0;
    if (!v0) {
      ret = kv_read_and_check_hd(s);
      if (ret != 0) return ret;
    }
    if (hd.version < KV_VERSION && !s->direct) return upgrade_in_copy(s);
    if (v0) {
      ret = upgrade_from_v0(s, hd);
      if (ret != 0) return ret;
      continue;
    }
    if (hd.version == 1) {
      KV_LOG(kStep, "curr db is V1 %d %d. Upgrade to V2", int(hd.version), int(hd.data_hd_size));
      ret = upgrade_from_v1(s);
      if (ret != 0) return ret;
      continue;
    }
    KV_LOG(kStep, "curr db is V2. No need to upgrade");
    ret = check_values(s);
    if (ret != 0) {
      KV_FAIL(kStep, " check db data crc failed need restore bak_db");
      return ret;
    }
    KV_LOG(kStep, "read from normal file success");
    return 0;
  }
  return -1;
}

// An older file is upgraded in a copy beside it, which replaces it only when it is whole
// and synced: a cut during the upgrade leaves the old file as it was, to be upgraded again.
// The old file goes into the backup first.
int upgrade_in_copy(SIMPLE_KV_S* s) {
  static const char* kStep = "__upgrade";
  const std::string tmp = s->file_path + ".upg";
  int orig = s->fd;
  int copy = kv_open(tmp.c_str(), true);
  int ret = copy >= 0 && kv_copy_file(orig, copy) == 0 ? 0 : -1;
  if (ret == 0) {
    s->fd = copy;
    s->direct = true;
    ret = rd_hd_and_check(s);
    s->direct = false;
    s->fd = orig;
  }
  if (ret == 0 && kv_sync(copy) != 0) ret = -1;
  if (ret == 0 && kv_replace_with_copy(s->bak_path.c_str(), orig) != 0)
    KV_FAIL(kStep, "open back file fails %s", s->bak_path.c_str());
  if (ret == 0 && kv_rename(tmp.c_str(), s->file_path.c_str()) != 0) ret = -1;
  if (ret != 0) {
    KV_FAIL(kStep, "upgrade fails %d", ret);
    kv_close(copy);
    kv_ops().unlink(tmp.c_str());
    return ret;
  }
  kv_close(orig);
  s->fd = copy;
  return 0;
}

// A new, empty store of the current format in place of whatever the data file held.
int init_new_store(SIMPLE_KV_S* s) {
  KV_LOG("simplekv_init", "init NEW normal file");
  std::memset(s->hd, 0, KV_DATA_HD_SIZE);
  DATA_HD_S hd{};
  hd.version = KV_VERSION;
  hd.wr_count = 0;
  hd.data_hd_size = KV_DATA_HD_SIZE;
  hd.magic = KV_MAGIC;
  hd.mag_rec_max = KV_REC_MAX;
  hd.mag_rec_cnt = 0;
  kv_put_hd(s->hd, hd);
  kv_seal_hd(s->hd);
  kv_close(s->fd);
  s->fd = -1;
  if (kv_replace_file(s->file_path.c_str(), s->hd, KV_DATA_HD_SIZE) != 0) {
    KV_FAIL("simplekv_init", "__write_data_hd error:%d", -2);
    return -5;
  }
  s->fd = kv_open(s->file_path.c_str(), false);
  if (s->fd < 0) {
    KV_FAIL("simplekv_init", "open file fails");
    return -3;
  }
  return 0;
}

// The backup copied over the data file (as a new file renamed in place) and opened.
int restore_from_bak(SIMPLE_KV_S* s) {
  static const char* kStep = "__user_data_restore";
  int bak = kv_ops().open(s->bak_path.c_str(), O_RDONLY, 0);
  if (bak < 0) {
    KV_FAIL(kStep, "open bak file fails %s", s->bak_path.c_str());
    return -3;
  }
  int ret = kv_replace_with_copy(s->file_path.c_str(), bak);
  kv_close(bak);
  if (ret != 0) {
    KV_FAIL(kStep, "write failed[%d]", ret);
    return -2;
  }
  kv_close(s->fd);
  s->fd = kv_open(s->file_path.c_str(), false);
  if (s->fd < 0) return -3;
  KV_LOG(kStep, "restore bak to normal file success");
  return 0;
}

// The store key. A key file that reads 16 bytes always wins: the values were written with
// it. Without one, existing files were written with the caller's key; a new store takes a
// fresh random key. The key file is in place before any data is written.
int settle_key(SIMPLE_KV_S* s, const uint8_t* caller_key, bool files_exist) {
  static const char* kStep = "simplekv_init";
  int ret = kv_key_file_read(s->key_path.c_str(), s->key);
  if (ret == 0) return 0;
  if (ret == -2 && files_exist) {
    // Another key would make every stored value unreadable for good.
    KV_FAIL(kStep, "read db enc key fails");
    KV_FAIL(kStep, "get enc key failed");
    return -3;
  }
  if (files_exist) {
    std::memcpy(s->key, caller_key, 16);
  } else if (uni_random_fill(s->key, 16) != 0) {
    KV_FAIL(kStep, "get enc key failed");
    return -3;
  }
  if (kv_key_file_write(s->key_path.c_str(), s->key) != 0) {
    KV_FAIL(kStep, "file open failed [%s]", s->key_path.c_str());
    KV_FAIL(kStep, "get enc key failed");
    return -3;
  }
  return 0;
}

void release_store(SIMPLE_KV_S* s) {
  if (!s) return;
  if (s->bak_timer) sys_delete_timer(s->bak_timer);
  kv_jnl_close(&s->jnl);
  kv_close(s->fd);
  if (s->hd) Free(s->hd);
  std::memset(s->key, 0, sizeof s->key);
  delete s;
}

// The journal, before anything is read: its records are replayed onto the data file
// (fd < 0: dropped, they belonged to a data file that is gone). 0, or -3 when records
// are left that could not be replayed; without a usable journal the store opens, but
// its changes fail.
int open_journal(SIMPLE_KV_S* s, int fd) {
  static const char* kStep = "simplekv_init";
  int ret = kv_jnl_open(&s->jnl, s->jnl_path, fd);
  if (ret == -2) {
    KV_FAIL(kStep, "journal replay fails %s", s->jnl_path.c_str());
    return -3;
  }
  if (ret != 0) KV_FAIL(kStep, "journal unusable %s: changes will fail", s->jnl_path.c_str());
  return 0;
}

// Opens and reads the files; falls back to the backup once, then to a new store.
int open_files(SIMPLE_KV_S* s) {
  static const char* kStep = "simplekv_init";
  bool data = file_exists(s->file_path, R_OK | W_OK);
  bool bak = file_exists(s->bak_path, R_OK);
  if (!data && !bak) {
    KV_LOG(kStep, "both file not exist %s", s->file_path.c_str());
    if (open_journal(s, -1) != 0) return -3;
    return init_new_store(s);
  }
  int ret;
  bool from_bak = !data;
  uint32_t io_errors = kv_io_errors();
  // A disk that fails to answer says nothing about the files: nothing is replaced then,
  // and a later open tries again.
  auto io_failed = [&] {
    if (kv_io_errors() == io_errors) return false;
    KV_FAIL(kStep, "open file fails");
    return true;
  };
  if (data) {
    KV_LOG(kStep, bak ? "both file exist" : "normal file exist. bak file not exist");
    s->fd = kv_open(s->file_path.c_str(), false);
    if (s->fd < 0) {
      KV_FAIL(kStep, "open file fails");
      return -3;
    }
    if (open_journal(s, s->fd) != 0) return -3;
    ret = rd_hd_and_check(s);
  } else {
    KV_FAIL(kStep, "bak file eixst BUT normal file not exist");
    if (open_journal(s, -1) != 0) return -3;
    ret = restore_from_bak(s);
    if (ret != 0) KV_FAIL(kStep, "__user_data_restore error:%d", ret);
    if (ret == 0) ret = rd_hd_and_check(s);
  }
  if (ret != 0 && io_failed()) return -3;
  if (ret != 0) {
    KV_FAIL(kStep, "__rd_hd_and_check error:%d", ret);
    if (!from_bak && bak) {
      KV_FAIL(kStep, "restore from bak file");
      ret = restore_from_bak(s);
      if (ret == 0) {
        KV_FAIL(kStep, "restore file success");
        ret = rd_hd_and_check(s);
        if (ret != 0) KV_FAIL(kStep, "__rd_hd_and_check error:%d", ret);
      } else {
        KV_FAIL(kStep, "__user_data_restore error:%d", ret);
      }
    }
  }
  if (ret != 0 && io_failed()) return -3;
  if (ret != 0) return init_new_store(s);
  return 0;
}

// Everything of opening after the arguments are checked; the caller releases s on failure.
int open_store(SIMPLE_KV_S* s, const char* path, const uint8_t* key) {
  static const char* kStep = "simplekv_init";
  std::string dir = plat::device_path(path);
  s->dir = dir;
  s->file_path = dir + KV_DATA_FILE;
  s->jnl_path = dir + KV_JNL_FILE;
  s->bak_path = dir + KV_BAK_FILE;
  s->key_path = dir + KV_KEY_FILE;
  s->hd = static_cast<uint8_t*>(Malloc(KV_DATA_HD_SIZE));
  if (!s->hd) {
    KV_FAIL(kStep, "__create_data_hd error:%d", -3);
    return -4;
  }
  std::memset(s->hd, 0, KV_DATA_HD_SIZE);
  bool files_exist = file_exists(s->file_path, F_OK) || file_exists(s->bak_path, F_OK);
  int ret = settle_key(s, key, files_exist);
  if (ret != 0) return ret;
  // The first change is backed up at once; the timer is there before any upgrade writes.
  s->last_bak_time = uint32_t(-160);
  system_timer_init();
  ret = sys_add_timer(kv_backup_timer_cb, s, &s->bak_timer);
  if (ret != 0) {
    KV_FAIL(kStep, "sys_add_timer error:%d", ret);
    s->bak_timer = 0;
    return -6;
  }
  ret = open_files(s);
  if (ret != 0) return ret;
  s->last_bak_time = uint32_t(-160);
  return 0;
}

}  // namespace

int simplekv_init(const char* path, const uint8_t* key, uint32_t key_len) {
  static const char* kStep = "simplekv_init";
  if (!key || key_len != 16) {
    KV_FAIL(kStep, "encrypt_key_len:%d or key is invalid.", int(key_len));
    return -8;
  }
  if (!path || path[0] == '\0' || std::strlen(path) > KV_PATH_MAX) {
    KV_FAIL(kStep, "path %s invalid", path ? path : "(null)");
    return -1;
  }
  SIMPLE_KV_S* failed = nullptr;
  int ret = 0;
  {
    std::lock_guard lock(kv_mutex());
    if (kv_store()) {
      KV_LOG(kStep, "has inited");
      return 0;
    }
    auto* s = new (std::nothrow) SIMPLE_KV_S;
    if (!s) {
      KV_FAIL(kStep, "malloc fail");
      return -2;
    }
    ret = open_store(s, path, key);
    if (ret == 0) {
      kv_store() = s;
      KV_LOG(kStep, "init from normal file success.");
    } else {
      failed = s;
    }
  }
  // Outside the store mutex, like simplekv_deinit.
  release_store(failed);
  return ret;
}

int simplekv_deinit(void) {
  SIMPLE_KV_S* s = nullptr;
  {
    std::lock_guard lock(kv_mutex());
    s = kv_store();
    kv_store() = nullptr;
    // A clean close leaves everything in the data file and the journal empty.
    if (s && s->fd >= 0) kv_checkpoint(s);
  }
  if (!s) {
    KV_FAIL("simplekv_deinit", "not inited");
    return 0;
  }
  // Outside the store mutex: deleting the timer waits for a running backup callback,
  // which takes that mutex and then finds the store closed.
  release_store(s);
  return 0;
}
