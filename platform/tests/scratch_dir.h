// A scratch folder under /tmp for one test binary's run, removed when the process ends. It is the
// runner's alone (mkdtemp: new, 0700): other local users must not read a device root's keys or a
// gateway's output from it, nor place anything in it beforehand.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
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

// A folder for a child that gives up root for "nobody" (no_threads.h): the child's own, 0700,
// inside a scratch folder of the runner's, which the child passes with its right to search
// folders. So no one else can enter it, not even the other processes that run as nobody. A runner
// that is not root has a child of its own user: the folder is simply its own.
inline std::string scratch_dir_for_child(const std::string& prefix) {
  const std::string top = scratch_dir(prefix);
  if (top.empty()) return top;
  const std::string dir = top + "/child";
  if (::mkdir(dir.c_str(), S_IRWXU) != 0) return std::string();
  if (::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) != 0) return std::string();
  return dir;
}

// Whether users other than the owner and its group may read path: every folder above it lets
// them through and it lets them read (a folder: list it).
inline bool others_may_read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
  for (std::filesystem::path p = std::filesystem::path(path).parent_path();; p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path() || p.empty()) return true;
  }
}

}  // namespace gwtest
