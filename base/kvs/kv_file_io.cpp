#include "base/kvs/kv_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr size_t kPiece = 1024;

bool seek(FILE* fp, uint64_t off) {
  return fseeko(fp, off_t(off), SEEK_SET) == 0;
}

// The directory entry of a renamed file survives a power cut only once its folder is synced.
void sync_parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

template <class Fill>
int replace_file(const char* path, Fill fill) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* fp = kv_fopen(tmp.c_str(), true);
  if (!fp) return -1;
  int ret = fill(fp);
  if (ret == 0) ret = kv_sync(fp);
  if (fclose(fp) != 0) ret = -1;
  if (ret == 0 && ::rename(tmp.c_str(), path) != 0) ret = -1;
  if (ret != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  sync_parent(path);
  return 0;
}

}  // namespace

FILE* kv_fopen(const char* path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  int fd = ::open(path, flags, 0600);
  if (fd < 0) return nullptr;
  // Files written by older firmware may be readable by others; the store holds secrets.
  ::fchmod(fd, 0600);
  FILE* fp = ::fdopen(fd, "rb+");
  if (!fp) ::close(fd);
  return fp;
}

int kv_write_at(FILE* fp, uint64_t off, const void* data, size_t len) {
  if (!fp || !seek(fp, off)) return -1;
  if (len && fwrite(data, 1, len, fp) != len) {
    clearerr(fp);
    return -1;
  }
  if (fflush(fp) != 0) {
    clearerr(fp);
    return -1;
  }
  return 0;
}

int kv_fill_at(FILE* fp, uint64_t off, uint8_t byte, size_t len) {
  uint8_t piece[kPiece];
  std::memset(piece, byte, sizeof piece);
  while (len > 0) {
    size_t n = len < kPiece ? len : kPiece;
    if (kv_write_at(fp, off, piece, n) != 0) return -1;
    off += n;
    len -= n;
  }
  return 0;
}

long kv_read_at(FILE* fp, uint64_t off, void* data, size_t len) {
  if (!fp || !seek(fp, off)) return -1;
  size_t n = fread(data, 1, len, fp);
  if (ferror(fp)) {
    clearerr(fp);
    return -1;
  }
  return long(n);
}

int kv_sync(FILE* fp) {
  if (!fp) return -1;
  if (fflush(fp) != 0) {
    clearerr(fp);
    return -1;
  }
  return ::fsync(fileno(fp)) == 0 ? 0 : -1;
}

long kv_file_size(FILE* fp) {
  struct stat st;
  if (!fp || fflush(fp) != 0 || ::fstat(fileno(fp), &st) != 0) return -1;
  return long(st.st_size);
}

int kv_copy_stream(FILE* src, FILE* dst) {
  uint8_t piece[kPiece];
  for (uint64_t off = 0;; off += kPiece) {
    long n = kv_read_at(src, off, piece, sizeof piece);
    if (n < 0) return -1;
    if (n == 0) break;
    if (kv_write_at(dst, off, piece, size_t(n)) != 0) return -1;
    if (size_t(n) < kPiece) break;
  }
  return 0;
}

int kv_replace_file(const char* path, const void* data, size_t len) {
  return replace_file(path, [&](FILE* fp) { return kv_write_at(fp, 0, data, len); });
}

int kv_replace_with_copy(const char* path, FILE* src) {
  return replace_file(path, [&](FILE* fp) { return kv_copy_stream(src, fp); });
}
