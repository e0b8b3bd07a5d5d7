// A scratch folder under /tmp for one test binary's run, removed when the process ends.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace gwtest {

// mkdtemp of "/tmp/<prefix>_XXXXXX"; the folder and what the test left in it go at exit.
inline std::string scratch_dir(const std::string& prefix) {
  static std::mutex mu;
  static const pid_t owner = getpid();
  static std::vector<std::string>* made = [] {
    auto* v = new std::vector<std::string>;
    std::atexit([] {
      // A forked child (a death test, a helper) that exits must not take its parent's folders.
      if (getpid() != owner) return;
      // A thread still running at exit (a store's backup timer) can write a file into the
      // folder while it is being emptied: the removal is tried again.
      for (const auto& d : *made) {
        std::error_code ec;
        for (int i = 0; i < 5 && std::filesystem::exists(d, ec); i++)
          std::filesystem::remove_all(d, ec);
      }
    });
    return v;
  }();
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  if (!mkdtemp(tmpl.data())) return std::string();
  std::lock_guard<std::mutex> g(mu);
  made->push_back(tmpl);
  return tmpl;
}

}  // namespace gwtest
