#include "platform/board/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

extern char** environ;

namespace plat {
namespace {

struct Children {
  std::mutex mu;
  std::set<pid_t> foreground;  // waited for by their caller
  std::set<pid_t> background;  // reaped by spawn_reap
};

// Never destroyed: detached threads may still start programs while the process exits.
Children& children() {
  static Children& c = *new Children;
  return c;
}

int status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Starts argv with standard input from /dev/null and, when out_fd >= 0, standard output there.
pid_t start(const std::vector<std::string>& argv, int out_fd, int close_fd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  {
    auto& c = children();
    std::lock_guard lock(c.mu);
    c.foreground.erase(pid);
  }
  return r == pid ? status_of(st) : -1;
}

}  // namespace

int spawn_wait(const std::vector<std::string>& argv, std::string* out, size_t max_out) {
  spawn_reap();
  int fds[2] = {-1, -1};
  if (out && pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  {
    // Registered before anyone can reap it as an orphan.
    auto& c = children();
    std::lock_guard lock(c.mu);
    pid = start(argv, out ? fds[1] : -1, out ? fds[0] : -1);
    if (pid > 0) c.foreground.insert(pid);
  }
  if (out) ::close(fds[1]);
  if (pid < 0) {
    if (out) ::close(fds[0]);
    return -1;
  }
  if (out) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const size_t room = max_out > out->size() ? max_out - out->size() : 0;
      out->append(buf, std::min(room, static_cast<size_t>(n)));
    }
    ::close(fds[0]);
  }
  return wait_for(pid);
}

pid_t spawn_background(const std::vector<std::string>& argv) {
  spawn_reap();
  auto& c = children();
  std::lock_guard lock(c.mu);
  pid_t pid = start(argv, -1, -1);
  if (pid > 0) c.background.insert(pid);
  return pid;
}

void spawn_reap() {
  auto& c = children();
  std::lock_guard lock(c.mu);
  for (auto it = c.background.begin(); it != c.background.end();) {
    int st;
    it = waitpid(*it, &st, WNOHANG) == 0 ? std::next(it) : c.background.erase(it);
  }
  // The first process of a PID namespace inherits every orphan of it (a daemon that left its
  // parent): collect those, but never a child that a caller is still waiting for.
  if (getpid() != 1) return;
  for (;;) {
    siginfo_t si{};
    if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) return;
    if (c.foreground.count(si.si_pid)) return;
    int st;
    waitpid(si.si_pid, &st, WNOHANG);
  }
}

}  // namespace plat
