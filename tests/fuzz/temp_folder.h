// A folder of the fuzz run's own under /tmp, removed when the run ends without a finding: CI runs
// the targets on every test run, and each left its folder behind.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

// Made once per run; NULL when it cannot be made.
inline const char* fuzz_temp_folder(const char* name) {
  static std::string dir;
  std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
  if (!dir.empty() || !mkdtemp(tmpl.data())) return dir.empty() ? nullptr : dir.c_str();
  dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return dir.c_str();
}
