// A benchmark program's folder under /tmp, removed with what it holds when the owner goes, so
// that no run leaves folders behind whichever cases it ran.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

class TempDir {
 public:
  // prefix: the start of the folder's path, e.g. "/tmp/kvs_bench_".
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = prefix + "XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty where the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
