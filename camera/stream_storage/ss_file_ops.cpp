/*
 * Sends the card's file and directory calls through a replaceable table of function pointers. The
 * default entries that take a path map it onto the device root and then call the system; list_dir
 * and path_exists go through whichever table is installed. That table is one atomic pointer,
 * shared by all threads.
 */
#include "camera/stream_storage/ss_file_ops.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/device_root.h"

namespace camera::ss {
namespace {

std::string dev(const char* path) {
  return plat::device_path(path ? path : "");
}

int real_stat(const char* path, struct stat* st) {
  return ::stat(dev(path).c_str(), st);
}
int real_mkdir(const char* path, mode_t mode) {
  return ::mkdir(dev(path).c_str(), mode);
}
int real_remove(const char* path) {
  return std::remove(dev(path).c_str());
}
int real_rename(const char* from, const char* to) {
  return std::rename(dev(from).c_str(), dev(to).c_str());
}
DIR* real_opendir(const char* path) {
  return ::opendir(dev(path).c_str());
}
struct dirent* real_readdir(DIR* dir) {
  return ::readdir(dir);
}
int real_closedir(DIR* dir) {
  return ::closedir(dir);
}
FILE* real_fopen(const char* path, const char* mode) {
  return std::fopen(dev(path).c_str(), mode);
}
size_t real_fwrite(const void* data, size_t size, size_t count, FILE* file) {
  return std::fwrite(data, size, count, file);
}
// fsync only covers what the kernel already has, so the stdio buffer is flushed first; if that
// fails, -1 is returned without syncing.
int real_fsync(FILE* file) {
  if (std::fflush(file) != 0) return -1;
  return ::fsync(fileno(file));
}

const FileOps kReal{real_stat,    real_mkdir,    real_remove, real_rename, real_opendir,
                    real_readdir, real_closedir, real_fopen,  real_fwrite, real_fsync};

std::atomic<const FileOps*> g_ops{&kReal};

}  // namespace

const FileOps& file_ops() {
  return *g_ops.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in file_ops, so a thread that sees the new pointer
// also sees the filled table. The table must outlive its use.
void set_file_ops(const FileOps* ops) {
  g_ops.store(ops ? ops : &kReal, std::memory_order_release);
}

const FileOps& real_file_ops() {
  return kReal;
}

bool path_printf(char* out, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out, size, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length of the full text without its terminator, so 127 characters fit a
  // 128-byte buffer and 128 do not.
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool path_exists(const char* path) {
  struct stat st {};
  return file_ops().stat(path, &st) == 0;
}

bool list_dir(const char* path, std::vector<DirEntry>* out) {
  const FileOps& ops = file_ops();
  DIR* d = ops.opendir(path);
  if (!d) return false;
  // Cleared only once the directory is open, so a failed open leaves the caller's old entries.
  out->clear();
  while (struct dirent* e = ops.readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name};
    if (e->d_type == DT_UNKNOWN) {
      // Some card file systems leave the type to stat.
      struct stat st {};
      const std::string full = std::string(path) + "/" + name;
      if (ops.stat(full.c_str(), &st) == 0) {
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.is_reg = S_ISREG(st.st_mode);
      }
    } else {
      entry.is_dir = e->d_type == DT_DIR;
      entry.is_reg = e->d_type == DT_REG;
    }
    out->push_back(std::move(entry));
  }
  ops.closedir(d);
  return true;
}

}  // namespace camera::ss
