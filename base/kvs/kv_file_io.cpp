/*
 * Carries out the store's file steps through a table of function pointers that can be swapped at
 * run time. The wrappers fetch the table with kv_ops for each call, retry interrupted reads and
 * writes, and turn failures into -1, most of them counted in g_io_errors through failed().
 * Whole-file replacement is built on these wrappers: a temporary is filled, synced and closed,
 * then renamed over the target, and the folder is synced last.
 */
#include "base/kvs/kv_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr size_t kPiece = 1024;

int sys_open(const char* path, int flags, mode_t mode) {
  // The mode given to open applies only when the file is created, hence the separate fchmod for
  // files already there.
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  // Files written by older firmware may be readable by others; the store holds secrets.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

off_t sys_size(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

int sys_sync_dir(const char* dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int ret = ::fsync(fd);
  ::close(fd);
  return ret;
}

int no_fsync(int) {
  return 0;
}
int no_sync_dir(const char*) {
  return 0;
}

// The fsync slot holds fdatasync, which flushes the data and the metadata needed to read it back,
// such as a changed size, but not timestamps.
const KV_FILE_OPS_S kSystemOps = {sys_open,    ::close,      ::pread,  ::pwrite,
                                  ::fdatasync, ::ftruncate,  sys_size, ::rename,
                                  ::unlink,    sys_sync_dir, ::access};
const KV_FILE_OPS_S kNoSyncOps = {sys_open, ::close,  ::pread,  ::pwrite,    no_fsync, ::ftruncate,
                                  sys_size, ::rename, ::unlink, no_sync_dir, ::access};

std::atomic<const KV_FILE_OPS_S*> g_ops{&kSystemOps};
std::atomic<uint32_t> g_io_errors{0};

// Counts a failed call; returns -1 for the caller to pass on.
int failed() {
  g_io_errors.fetch_add(1, std::memory_order_relaxed);
  return -1;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/a/b" gives "/a"; for "/b" the slash is at 0, so one character is kept and the result is "/"
  // rather than an empty string.
  return path.substr(0, slash ? slash : 1);
}

// fill writes the content to the descriptor it is given and returns 0 on success. The temporary
// sits beside path, which keeps the rename within one folder. If only the last folder sync fails,
// the result is -1 although path already names the new file.
template <class Fill>
int replace_file(const char* path, Fill fill) {
  std::string tmp = std::string(path) + ".tmp";
  int fd = kv_open(tmp.c_str(), true);
  if (fd < 0) return -1;
  int ret = fill(fd);
  // Synced before the rename, or a power cut could leave the new name on content that never
  // reached the disk.
  if (ret == 0) ret = kv_sync(fd);
  if (kv_ops().close(fd) != 0) ret = failed();
  if (ret == 0 && kv_ops().rename(tmp.c_str(), path) != 0) ret = failed();
  if (ret != 0) {
    kv_ops().unlink(tmp.c_str());
    return -1;
  }
  // The new name survives a power cut only once its folder is synced.
  return kv_ops().sync_dir(parent_of(path).c_str()) == 0 ? 0 : failed();
}

}  // namespace

const KV_FILE_OPS_S* kv_set_file_ops(const KV_FILE_OPS_S* ops) {
  // Only the pointer is kept, so a table must outlive its use; the returned one lets the caller
  // restore it.
  return g_ops.exchange(ops ? ops : &kSystemOps);
}

const KV_FILE_OPS_S* kv_file_ops_no_sync(void) {
  return &kNoSyncOps;
}

const KV_FILE_OPS_S& kv_ops() {
  return *g_ops.load(std::memory_order_relaxed);
}

uint32_t kv_io_errors() {
  return g_io_errors.load(std::memory_order_relaxed);
}

int kv_open(const char* path, bool create) {
  int flags = O_RDWR | (create ? O_CREAT | O_TRUNC : 0);
  int fd = kv_ops().open(path, flags, 0600);
  if (fd < 0 && errno != ENOENT) failed();
  return fd;
}

void kv_close(int fd) {
  if (fd >= 0) kv_ops().close(fd);
}

int kv_write_at(int fd, uint64_t off, const void* data, size_t len) {
  if (fd < 0) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = kv_ops().pwrite(fd, p, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too, since retrying it could loop forever. A partial
    // write goes on instead: 600 of 1000 bytes leaves 400 to write at off + 600.
    if (n <= 0) return failed();
    p += n;
    off += uint64_t(n);
    len -= size_t(n);
  }
  return 0;
}

int kv_fill_at(int fd, uint64_t off, uint8_t byte, size_t len) {
  uint8_t piece[kPiece];
  std::memset(piece, byte, sizeof piece);
  while (len > 0) {
    size_t n = len < kPiece ? len : kPiece;
    if (kv_write_at(fd, off, piece, n) != 0) return -1;
    off += n;
    len -= n;
  }
  return 0;
}

long kv_read_at(int fd, uint64_t off, void* data, size_t len) {
  if (fd < 0) return -1;
  auto* p = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < len) {
    ssize_t n = kv_ops().pread(fd, p + got, len - got, off_t(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    // End of file is not an error: the caller gets a count below len and must compare it.
    if (n == 0) break;
    got += size_t(n);
  }
  return long(got);
}

int kv_sync(int fd) {
  if (fd < 0) return -1;
  return kv_ops().fsync(fd) == 0 ? 0 : failed();
}

long kv_file_size(int fd) {
  if (fd < 0) return -1;
  off_t n = kv_ops().size(fd);
  return n >= 0 ? long(n) : failed();
}

bool kv_exists(const char* path, int mode) {
  return kv_ops().access(path, mode) == 0;
}

int kv_replace_file(const char* path, const void* data, size_t len) {
  return replace_file(path, [&](int fd) { return kv_write_at(fd, 0, data, len); });
}

int kv_copy_file(int src, int dst) {
  uint8_t piece[kPiece];
  for (uint64_t off = 0;; off += kPiece) {
    long n = kv_read_at(src, off, piece, sizeof piece);
    if (n < 0) return -1;
    if (n == 0) break;
    if (kv_write_at(dst, off, piece, size_t(n)) != 0) return -1;
    // kv_read_at stops short only at the end of the file, so a partial piece is the last: 2500
    // bytes go as 1024, 1024 and 452.
    if (size_t(n) < kPiece) break;
  }
  return 0;
}

int kv_replace_with_copy(const char* path, int src) {
  return replace_file(path, [&](int fd) { return kv_copy_file(src, fd); });
}

int kv_rename(const char* from, const char* to) {
  if (kv_ops().rename(from, to) != 0) return failed();
  return kv_ops().sync_dir(parent_of(to).c_str()) == 0 ? 0 : failed();
}

int kv_remove(const char* path) {
  // A failed unlink, as for a missing file, is not added to the error count.
  if (kv_ops().unlink(path) != 0) return -1;
  return kv_ops().sync_dir(parent_of(path).c_str()) == 0 ? 0 : failed();
}
