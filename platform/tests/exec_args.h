// A child program's argument vector and environment, made before fork for the child to execute.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace gwtest {

// The child of a threaded test process may find any lock held for good that another thread held
// at the fork (the allocator's, a sanitizer's stack store): it waits there for ever. So the child
// makes only async-signal-safe calls (open, dup2, close, setpgid, prctl, exec) and allocates
// nothing; everything exec needs is built here, in the parent, before the fork.
// For the child of fork: fd becomes target without its close-on-exec flag (dup2 onto itself would
// keep the flag).
inline void child_fd(int fd, int target) {
  if (fd == target)
    fcntl(fd, F_SETFD, 0);
  else
    dup2(fd, target);
}

class ExecArgs {
 public:
  // argv[0] is the program's path. env ("NAME=value") is added to this process's environment; a
  // name given there replaces the inherited one.
  explicit ExecArgs(std::vector<std::string> argv, const std::vector<std::string>& env = {})
      : strings_(std::move(argv)) {
    const size_t n_args = strings_.size();
    strings_.insert(strings_.end(), env.begin(), env.end());
    for (char** e = environ; e && *e; ++e) {
      const std::string inherited = *e;
      const std::string name = inherited.substr(0, inherited.find('=') + 1);
      bool given = false;
      for (const auto& a : env) given = given || a.rfind(name, 0) == 0;
      if (!given) strings_.push_back(inherited);
    }
    for (size_t i = 0; i < strings_.size(); ++i) {
      (i < n_args ? argv_ : envp_).push_back(strings_[i].data());
      if (i + 1 == n_args) argv_.push_back(nullptr);
    }
    if (n_args == 0) argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }
  // For the child of fork: runs the program, or ends the child with 127.
  [[noreturn]] void exec() const {
    if (argv_[0]) execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> strings_;  // arguments, then the environment
  std::vector<char*> argv_, envp_;
};

}  // namespace gwtest
