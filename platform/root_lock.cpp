#include "root_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "device_root.h"

namespace plat {
namespace {

constexpr const char* kLockPath = "/run/gateway.lock";
// The holder may end between a refused lock and the question who holds it: ask again.
constexpr int kAttempts = 3;

struct LockState {
  std::mutex mu;
  int fd = -1;       // open for the process's life: a record lock goes with the last close
  std::string path;  // the lock file held through fd
  pid_t owner = 0;   // a child forked from the holder inherits fd, never the lock
};

// Never destroyed: the lock must outlive every exit path, static destructors included.
LockState& state() {
  static LockState& s = *new LockState;
  return s;
}

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long
  return fl;
}

// 0 when taken, kRootHeld with *holder set, -1 on an error.
int lock_once(int fd, pid_t* holder) {
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &fl) == 0) return 0;
  if (errno != EAGAIN && errno != EACCES) return -1;
  struct flock who = whole_file(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &who) != 0) return -1;
  if (who.l_type == F_UNLCK) return -2;  // gone meanwhile
  *holder = who.l_pid;
  return kRootHeld;
}

// A root this process makes is its owner's alone (0700), whatever the umask: the settings and
// keys, the recordings, pictures and the speaker's sound, and the board's sockets live under it.
// One that is there is left as it is ("/" on the device).
void make_root_private() {
  const std::filesystem::path root = device_root();
  std::error_code ec;
  if (std::filesystem::exists(root, ec)) return;
  std::filesystem::create_directories(root.parent_path(), ec);
  ::mkdir(root.c_str(), S_IRWXU);
}

}  // namespace

std::string device_root_lock_path() {
  return device_path(kLockPath);
}

int device_root_hold(pid_t* holder) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::string path = device_root_lock_path();
  if (s.fd >= 0 && s.path == path && s.owner == ::getpid()) return 0;
  // Another root held before (tests), or the descriptor a fork handed down: given up first, as
  // any close of the file would drop a lock taken on it meanwhile.
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  *holder = 0;
  std::error_code ec;
  make_root_private();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = -2;
  for (int i = 0; i < kAttempts && rc == -2; ++i) rc = lock_once(fd, holder);
  if (rc != 0) {
    int err = errno;
    // Closing drops only this process's locks on the file, and it holds none of it here.
    ::close(fd);
    if (rc == -2) rc = kRootHeld;  // taken and given up again and again: someone is there
    errno = err;
    return rc;
  }
  s.fd = fd;
  s.path = path;
  s.owner = ::getpid();
  return 0;
}

}  // namespace plat
