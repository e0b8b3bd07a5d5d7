// A disk in memory behind the store's file operations, that can lose power the way a real
// one does: after a cut, writes not yet synced are dropped, kept or torn at a random byte,
// and folder changes (new, renamed, removed names) not yet synced are undone from a random
// point on. It can also fail one chosen call, as a full or failing disk would.
#pragma once
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/kvs/kv_file_io.h"

namespace kvs_test {

class MemDisk {
 public:
  // Calls that reach the disk (everything but access and size) are counted from 1.
  // cut_at: that call and every later one fail and change nothing (the power is gone).
  // fail_at: that call alone fails (a pwrite writes a random part first and fails with
  // ENOSPC when it grows the file; every other call with EIO).
  long cut_at = -1;
  long fail_at = -1;
  long calls = 0;
  bool counting = true;  // off while the test itself reads
  uint32_t seed = 1;

  MemDisk() { current() = this; }
  ~MemDisk() {
    kv_set_file_ops(nullptr);
    current() = nullptr;
  }
  void install() { kv_set_file_ops(&kOps); }
  // An empty disk again.
  void reset() {
    for (Inode& ino : inodes_) {
      keep(ino.cache);
      keep(ino.durable);
      drop_pending(ino);
    }
    inodes_.clear();
    names_.clear();
    durable_names_.clear();
    pending_names_.clear();
    fds_.clear();
    calls = 0;
    cut_at = fail_at = -1;
    counting = true;
  }
  bool cut() const { return cut_at > 0 && calls >= cut_at; }

  // A file as it stands (synced or not), and putting one there durably.
  std::vector<uint8_t> file(const std::string& path) const {
    auto it = names_.find(path);
    return it == names_.end() ? std::vector<uint8_t>() : inodes_[it->second].cache;
  }
  void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    int ino = new_inode();
    inodes_[ino].cache = inodes_[ino].durable = bytes;
    names_[path] = durable_names_[path] = ino;
  }

  // The power goes: what the disk holds afterwards. Open files are gone.
  void power_cut() {
    std::mt19937 rng(seed);
    size_t keep = pending_names_.empty() ? 0 : rng() % (pending_names_.size() + 1);
    for (size_t i = 0; i < keep; ++i) apply_name(durable_names_, pending_names_[i]);
    pending_names_.clear();
    names_ = durable_names_;
    for (Inode& ino : inodes_) {
      for (const Op& op : ino.pending) {
        switch (rng() % 3) {
          case 0:
            break;  // never reached the disk
          case 1:
            apply(ino.durable, op, op.bytes.size());
            break;
          default:
            apply(ino.durable, op, op.bytes.empty() ? 0 : rng() % op.bytes.size());
            break;
        }
      }
      drop_pending(ino);
      ino.cache = ino.durable;
    }
    fds_.clear();
    calls = 0;
    cut_at = -1;
  }

 private:
  struct Op {
    bool truncate = false;
    uint64_t off = 0;  // truncate: the new length
    std::vector<uint8_t> bytes;
  };
  struct Inode {
    std::vector<uint8_t> durable, cache;
    std::vector<Op> pending;
  };
  struct NameOp {
    std::string name;
    int ino;  // -1: removed
  };

  static MemDisk*& current() {
    static MemDisk* d = nullptr;
    return d;
  }

  // Under the address sanitizer a buffer of 128 KiB or more is mapped when it is allocated and
  // unmapped when it is freed, each time with page faults and a TLB flush on every core: slow,
  // and far slower on a loaded machine. The tests make the 128 KiB journal anew thousands of
  // times, so a file or write that grows large gets a buffer of kBuffer bytes, which the disk
  // keeps and fills again once that file or write is gone.
  static constexpr size_t kLarge = 64 * 1024;
  static constexpr size_t kBuffer = 256 * 1024;
  static constexpr size_t kKeptMax = 64;

  void keep(std::vector<uint8_t>& b) {
    if (b.capacity() >= kBuffer && kept_.size() < kKeptMax) kept_.push_back(std::move(b));
    b = {};
  }
  // Room for n bytes in f.
  void reserve(std::vector<uint8_t>& f, size_t n) {
    if (n <= f.capacity() || n < kLarge) return;
    std::vector<uint8_t> b;
    if (!kept_.empty()) {
      b = std::move(kept_.back());
      kept_.pop_back();
    }
    b.reserve(std::max(n, kBuffer));
    b.assign(f.begin(), f.end());
    keep(f);
    f = std::move(b);
  }
  std::vector<uint8_t> copy_of(const uint8_t* p, size_t n) {
    std::vector<uint8_t> b;
    reserve(b, n);
    b.assign(p, p + n);
    return b;
  }
  void drop_pending(Inode& ino) {
    for (Op& op : ino.pending) keep(op.bytes);
    ino.pending.clear();
  }

  void apply(std::vector<uint8_t>& f, const Op& op, size_t n) {
    if (op.truncate) {
      f.resize(op.off);
      return;
    }
    if (n == 0) return;
    if (f.size() < op.off + n) {
      reserve(f, op.off + n);
      f.resize(op.off + n);
    }
    std::memcpy(f.data() + op.off, op.bytes.data(), n);
  }
  static void apply_name(std::map<std::string, int>& names, const NameOp& op) {
    if (op.ino < 0) {
      names.erase(op.name);
    } else {
      names[op.name] = op.ino;
    }
  }
  int new_inode() {
    inodes_.emplace_back();
    return int(inodes_.size() - 1);
  }
  void change(Inode& ino, Op op) {
    apply(ino.cache, op, op.bytes.size());
    ino.pending.push_back(std::move(op));
  }
  void rename_entry(const std::string& name, int ino) {
    NameOp op{name, ino};
    apply_name(names_, op);
    pending_names_.push_back(op);
  }

  // Counts a call; false when it must fail (errno set).
  bool step(int err = EIO) {
    if (!counting) return true;
    ++calls;
    if (cut() || calls == fail_at) {
      errno = err;
      return false;
    }
    return true;
  }
  Inode* inode_of(int fd) {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : &inodes_[it->second];
  }

  static int s_open(const char* path, int flags, mode_t) {
    MemDisk& d = *current();
    if (!d.step()) return -1;
    auto it = d.names_.find(path);
    int ino;
    if (it == d.names_.end()) {
      if (!(flags & O_CREAT)) {
        errno = ENOENT;
        return -1;
      }
      ino = d.new_inode();
      d.rename_entry(path, ino);
    } else {
      ino = it->second;
      if (flags & O_TRUNC) d.change(d.inodes_[ino], Op{true, 0, {}});
    }
    int fd = d.next_fd_++;
    d.fds_[fd] = ino;
    return fd;
  }
  static int s_close(int fd) {
    current()->fds_.erase(fd);
    return 0;
  }
  static ssize_t s_pread(int fd, void* buf, size_t len, off_t off) {
    MemDisk& d = *current();
    Inode* ino = d.inode_of(fd);
    if (!ino) {
      errno = EBADF;
      return -1;
    }
    if (!d.step()) return -1;
    if (uint64_t(off) >= ino->cache.size()) return 0;
    size_t n = std::min(len, size_t(ino->cache.size() - uint64_t(off)));
    std::memcpy(buf, ino->cache.data() + off, n);
    return ssize_t(n);
  }
  static ssize_t s_pwrite(int fd, const void* buf, size_t len, off_t off) {
    MemDisk& d = *current();
    Inode* ino = d.inode_of(fd);
    if (!ino) {
      errno = EBADF;
      return -1;
    }
    bool grows = uint64_t(off) + len > ino->cache.size();
    const auto* p = static_cast<const uint8_t*>(buf);
    if (d.counting && d.calls + 1 == d.fail_at && len > 1) {
      // Part of it lands before the disk gives up.
      size_t part = std::mt19937(d.seed)() % len;
      d.change(*ino, Op{false, uint64_t(off), d.copy_of(p, part)});
    }
    if (!d.step(grows ? ENOSPC : EIO)) return -1;
    d.change(*ino, Op{false, uint64_t(off), d.copy_of(p, len)});
    return ssize_t(len);
  }
  static int s_fsync(int fd) {
    MemDisk& d = *current();
    Inode* ino = d.inode_of(fd);
    if (!ino) {
      errno = EBADF;
      return -1;
    }
    // A failed sync makes nothing durable; the writes stay in the cache.
    if (!d.step()) return -1;
    // The writes since the last sync reach the disk (applied, not copied whole: the
    // journal file is large and synced at every change).
    for (const Op& op : ino->pending) d.apply(ino->durable, op, op.bytes.size());
    d.drop_pending(*ino);
    return 0;
  }
  static int s_ftruncate(int fd, off_t len) {
    MemDisk& d = *current();
    Inode* ino = d.inode_of(fd);
    if (!ino || !d.step()) return -1;
    d.change(*ino, Op{true, uint64_t(len), {}});
    return 0;
  }
  static off_t s_size(int fd) {
    Inode* ino = current()->inode_of(fd);
    return ino ? off_t(ino->cache.size()) : -1;
  }
  static int s_rename(const char* from, const char* to) {
    MemDisk& d = *current();
    auto it = d.names_.find(from);
    if (it == d.names_.end()) {
      errno = ENOENT;
      return -1;
    }
    if (!d.step()) return -1;
    int ino = it->second;
    d.rename_entry(to, ino);
    d.rename_entry(from, -1);
    return 0;
  }
  static int s_unlink(const char* path) {
    MemDisk& d = *current();
    if (!d.names_.count(path)) {
      errno = ENOENT;
      return -1;
    }
    if (!d.step()) return -1;
    d.rename_entry(path, -1);
    return 0;
  }
  static int s_sync_dir(const char*) {
    MemDisk& d = *current();
    if (!d.step()) return -1;
    for (const NameOp& op : d.pending_names_) apply_name(d.durable_names_, op);
    d.pending_names_.clear();
    return 0;
  }
  static int s_access(const char* path, int) {
    if (current()->names_.count(path)) return 0;
    errno = ENOENT;
    return -1;
  }

  static constexpr KV_FILE_OPS_S kOps = {s_open,   s_close,     s_pread, s_pwrite,
                                         s_fsync,  s_ftruncate, s_size,  s_rename,
                                         s_unlink, s_sync_dir,  s_access};

  std::vector<Inode> inodes_;
  std::map<std::string, int> names_, durable_names_;
  std::vector<NameOp> pending_names_;
  std::map<int, int> fds_;
  int next_fd_ = 1000;
  std::vector<std::vector<uint8_t>> kept_;
};

}  // namespace kvs_test
