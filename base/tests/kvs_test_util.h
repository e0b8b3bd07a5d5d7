// Test helpers for the key-value store: temporary folders, file bytes, the Python file tool.
#pragma once
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/kvs/kv_codec.h"
#include "platform/tests/exec_args.h"

namespace kvs_test {

using Bytes = std::vector<uint8_t>;

// A fresh folder, removed afterwards; path() ends in '/' as the store expects. Under
// "/tmp" by default; a folder in memory (/dev/shm) suits tests that only kill processes,
// where syncing to disk changes nothing but the time taken.
class TmpDir {
 public:
  explicit TmpDir(const char* parent = "/tmp") {
    std::string tmpl = std::string(parent) + "/kvs_test_XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (!made) {
      std::string fallback = "/tmp/kvs_test_XXXXXX";
      made = mkdtemp(fallback.data());
      dir_ = made ? made : "/tmp";
    } else {
      dir_ = made;
    }
    dir_ += '/';
  }
  ~TmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  std::string file(const char* name) const { return dir_ + name; }

 private:
  std::string dir_;
};

inline Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The header fields of a store file as they are on disk.
inline DATA_HD_S header_of(const std::string& path) {
  Bytes b = read_bytes(path);
  b.resize(KV_DATA_HD_SIZE);
  return kv_get_hd(b.data());
}

inline bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs a program with an argument vector, feeding in to its standard input; its exit
// status (or -1), with its standard output in *out.
inline int run(const std::vector<std::string>& argv, const std::string& in, std::string* out) {
  const gwtest::ExecArgs exec_args(argv);
  // Close-on-exec: a child another thread starts meanwhile must not hold these pipes open.
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return -1;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    gwtest::child_fd(to_child[0], 0);
    gwtest::child_fd(from_child[1], 1);
    exec_args.exec();
  }
  close(to_child[0]);
  close(from_child[1]);
  if (pid < 0) {
    close(to_child[1]);
    close(from_child[0]);
    return -1;
  }
  if (!in.empty() && write(to_child[1], in.data(), in.size()) != ssize_t(in.size())) {
  }
  close(to_child[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(from_child[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = got;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string tool() {
  return std::string(GW_SOURCE_DIR) + "/sim/kvs/kvs_file.py";
}

// Writes the store's files from a spec (see sim/kvs/kvs_file.py).
inline int py_write(const std::string& dir, const std::string& spec) {
  return run({"/usr/bin/python3", tool(), "write", dir}, spec, nullptr);
}

// What the Python reader makes of the folder: a cJSON object (delete with cJSON_Delete),
// or NULL when it finds the files damaged.
inline cJSON* py_read(const std::string& dir) {
  std::string out;
  if (run({"/usr/bin/python3", tool(), "read", dir}, "", &out) != 0) return nullptr;
  return cJSON_Parse(out.c_str());
}

inline int json_int(const cJSON* obj, const char* name) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsNumber(v) ? v->valueint : -1;
}

inline std::string json_str(const cJSON* obj, const char* name) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(v) ? v->valuestring : "";
}

inline std::string to_hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

}  // namespace kvs_test

namespace kvs_test {

// Starts this test program again as a child that runs one scenario of kvs_child_test.cpp
// (a fresh process: no threads or locks inherited from the tests). Its fds 3, 4, ... are
// the given fds (a negative one is left closed), its output goes to /dev/null. Returns the
// pid, or -1.
inline pid_t spawn_scenario(const std::string& mode, const std::string& dir, uint32_t seed,
                            std::vector<int> fds) {
  std::vector<std::string> env_strings = {"KVS_CHILD_MODE=" + mode, "KVS_CHILD_DIR=" + dir,
                                          "KVS_CHILD_SEED=" + std::to_string(seed)};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=KvsChild.Scenario";
  char* argv[] = {self, filter, nullptr};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // Moved out of the way first: a source that already sits on its target (or on another
    // target) would otherwise keep its close-on-exec flag or be overwritten.
    for (int& fd : fds)
      if (fd >= 0) fd = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0) {
        dup2(fds[i], int(3 + i));
      } else {
        close(int(3 + i));
      }
    }
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(self, argv, envp.data());
    _exit(127);
  }
  close(devnull);
  return pid;
}

// Exit status of a finished child, or -1 when it did not exit normally.
inline int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kvs_test
