// Captures every line of the base log while alive, at the level asked for, so that tests can look
// for a line or make sure a secret never appears in one.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"

class LogCapture {
 public:
  explicit LogCapture(LOG_LEVEL_E level = LOG_LEVEL_TRACE) {
    log_get_level(&old_level_);
    log_set_level(level);
    clear();
    log_add_output("capture", sink);
  }
  ~LogCapture() {
    log_del_output("capture");
    log_set_level(static_cast<LOG_LEVEL_E>(old_level_));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(store().mu);
    return store().lines;
  }
  void clear() {
    std::lock_guard lock(store().mu);
    store().lines.clear();
  }
  // The first captured line that contains text, or "".
  std::string find(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return l;
    return "";
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  static Store& store() {
    static Store& s = *new Store;  // threads may still log while the test binary exits
    return s;
  }
  static void sink(const char* line) {
    std::lock_guard lock(store().mu);
    store().lines.emplace_back(line);
  }
  int32_t old_level_ = LOG_LEVEL_WARN;
};
