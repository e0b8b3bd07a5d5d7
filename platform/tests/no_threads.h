// Runs a piece of the gateway in a child process that can start no thread, for tests that a start
// which cannot have its thread refuses with an error and the process lives on. Usable by the tests
// of every layer.
#pragma once

#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace plat_test {

// Root's child becomes "nobody", keeping only the right to read files and search folders, also
// across an exec: a checkout that only root may enter (root's 0700 home, a folder of mktemp -d)
// is then reached as a 0755 one would be, and nothing the child may not write becomes writable.
// false when the user cannot be changed; a kernel that refuses the right leaves a plain nobody.
inline bool become_nobody_reading_all() {
  if (prctl(PR_SET_KEEPCAPS, 1) != 0) return false;
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return false;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_DAC_READ_SEARCH;
  if (syscall(SYS_capset, &head, data) == 0)
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0);
  return true;
}

// Runs fn in a child process that can start no thread (the process limit of an unprivileged user
// at 0; root's processes are not limited, so a root child becomes "nobody" first) and ends it
// with fn's result. The test process should run no other thread when it forks: the child may
// find a lock such a thread held, and ThreadSanitizer ends a child of a threaded process that
// tries to start one. Returns the child's wait status, or -1 when it did not end within the limit
// (it is killed). Exit 120 or 121: the child could not be set up, or could still start a thread;
// 122: an exception left fn.
inline int run_without_threads(const std::function<int()>& fn,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 && !become_nobody_reading_all()) _exit(120);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(120);
    pthread_t t;
    if (pthread_create(
            &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
      _exit(121);
    int rc = 122;  // an exception left fn: outside a test it would end the process
    try {
      rc = fn();
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// A start that cannot have its thread: run twice, both calls must give `expected` (the second
// shows that the first left nothing marked as running, so a later start tries again), and the
// line "thread <what> not started" must be logged (the refusal came from the thread, not from an
// earlier step).
struct NoThreadCase {
  const char* what;
  std::function<int()> start;
  int expected;
};

// Runs each case in a child of its own; "" when every child gave the expected result twice, logged
// its line and lived, else a line per case that did not.
inline std::string refusals_without_threads(const std::vector<NoThreadCase>& cases) {
  std::string faults;
  for (const auto& c : cases) {
    FILE* err = std::tmpfile();
    if (!err) return "no temporary file";
    const int status = run_without_threads([&c, err] {
      std::fflush(stderr);
      dup2(fileno(err), STDERR_FILENO);
      if (c.start() != c.expected) return 1;
      return c.start() == c.expected ? 0 : 2;
    });
    std::string log;
    std::rewind(err);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) log.append(buf, n);
    std::fclose(err);
    std::string how;
    if (status == -1)
      how = "did not end";
    else if (WIFSIGNALED(status))
      how = "died of signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) == 1)
      how = "the first start gave another result";
    else if (WEXITSTATUS(status) == 2)
      how = "the second start gave another result (left marked as running)";
    else if (WEXITSTATUS(status) != 0)
      how = "exit " + std::to_string(WEXITSTATUS(status));
    else if (log.find(std::string("thread ") + c.what + " not started") == std::string::npos)
      how = "no line that its thread did not start";
    if (!how.empty()) faults += std::string(c.what) + ": " + how + "\n";
  }
  return faults;
}

}  // namespace plat_test
