// Helpers shared by the base services' tests: a capturing log sink, latches, bounded waits, the
// names of a process's threads, a child process that can start no thread.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"

namespace base_test {

// Collects every line the log call hands to the sink "capture".
class LogCapture {
 public:
  LogCapture() {
    if (log_get_level(&saved_level_) != 0) {
      log_mng_init(LOG_LEVEL_DEBUG, 1024, uni_log_output);
      log_get_level(&saved_level_);
    }
    clear();
    log_add_output("capture", &LogCapture::sink);
  }
  ~LogCapture() {
    log_del_output("capture");
    log_set_level(static_cast<LOG_LEVEL_E>(saved_level_));
  }
  static void clear() {
    std::lock_guard<std::mutex> g(mutex());
    lines().clear();
  }
  static std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mutex());
    return lines();
  }
  static bool contains(const std::string& needle) {
    for (const auto& l : take())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  static void sink(const char* line) {
    std::lock_guard<std::mutex> g(mutex());
    lines().emplace_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  int32_t saved_level_ = LOG_LEVEL_DEBUG;
};

// Waits (real time, bounded) until pred holds; returns whether it did.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that threads wait at until the test opens it (bounded).
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The names of a process's threads (/proc/<pid>/task/*/comm), this process's by default; empty
// when the process is gone.
inline std::vector<std::string> thread_names(pid_t pid = 0) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    if (std::getline(std::ifstream(dir + "/" + e->d_name + "/comm"), name)) names.push_back(name);
  }
  closedir(d);
  return names;
}

// Runs fn in a child process that can start no thread (the process limit of an unprivileged user
// at 0; root's processes are not limited, so a root child becomes "nobody" first) and ends it
// with fn's result. Returns the child's wait status, or -1 when it did not end within the limit
// (it is killed). Exit 120 or 121: the child could not be set up, or could still start a thread;
// 122: an exception left fn.
inline int run_without_threads(const std::function<int()>& fn,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(120);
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

}  // namespace base_test
