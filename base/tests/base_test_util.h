// Helpers shared by the base services' tests: a capturing log sink, latches, bounded waits, the
// names of a process's threads, a child process that can start no thread.
#pragma once

#include <dirent.h>
#include <sys/types.h>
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
#include "platform/tests/no_threads.h"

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

using plat_test::run_without_threads;

}  // namespace base_test
