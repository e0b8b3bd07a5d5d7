#include "platform/board/runner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/board/board.h"
#include "platform/board/board_state.h"
#include "platform/device_root.h"

namespace plat {
namespace {

struct Runner {
  std::mutex mu;
  std::vector<std::string> history;
  std::function<void(int)> exit_hook;
};

Runner& runner() {
  static Runner r;
  return r;
}

// Only absolute device paths are acted on, and only below the device root.
bool board_path(const std::string& arg, std::string& out) {
  if (arg.empty() || arg[0] != '/' || arg.find("..") != std::string::npos) return false;
  out = device_path(arg);
  return true;
}

// killall [-SIGNAL] NAME: of the gateway's own name ("app") ends the process, as only the SD-card
// upgrade hand-over does; no other process of the device runs on this board.
int do_killall(const std::vector<std::string>& argv, const std::string& joined) {
  if (argv.size() < 2 || argv.back() != "app") {
    std::printf("board: %s: no process found\n", joined.c_str());
    return 1;
  }
  std::printf("board: %s: the gateway ends (exit %d)\n", joined.c_str(), kSdUpgradeExitCode);
  run_exit(kSdUpgradeExitCode);
  return 0;
}

int do_rm(const std::vector<std::string>& argv) {
  bool recursive = false;
  int rc = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-r" || argv[i] == "-rf" || argv[i] == "-f") {
      recursive = recursive || argv[i] != "-f";
      continue;
    }
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].empty() && argv[i][0] == '-') continue;
    std::string p;
    if (!board_path(argv[i], p)) {
      rc = 1;
      continue;
    }
    std::error_code ec;
    // A trailing "/*" removes what the folder holds, as the shell's glob would.
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/*") == 0) {
      std::filesystem::path dir = p.substr(0, p.size() - 2);
      for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_directory() && !recursive) {
          rc = 1;
          continue;
        }
        std::filesystem::remove_all(e.path(), ec);
      }
      continue;
    }
    if (std::filesystem::is_directory(p, ec) && !recursive) {
      rc = 1;
      continue;
    }
    if (!std::filesystem::exists(p, ec)) {
      rc = 1;
      continue;
    }
    std::filesystem::remove_all(p, ec);
    if (ec) rc = 1;
  }
  return rc;
}

// cp SOURCE... TARGET: files within the device root; a folder as target takes them by name.
int do_cp(const std::vector<std::string>& argv) {
  std::vector<std::string> paths;
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i].empty() || argv[i][0] != '-') paths.push_back(argv[i]);
  if (paths.size() < 2) return 1;
  std::string target;
  if (!board_path(paths.back(), target)) return 1;
  std::error_code ec;
  const bool into_dir = std::filesystem::is_directory(target, ec);
  if (paths.size() > 2 && !into_dir) return 1;
  int rc = 0;
  for (size_t i = 0; i + 1 < paths.size(); ++i) {
    std::string from;
    if (!board_path(paths[i], from) || !std::filesystem::is_regular_file(from, ec)) {
      rc = 1;
      continue;
    }
    std::filesystem::path to =
        into_dir ? std::filesystem::path(target) / std::filesystem::path(from).filename()
                 : std::filesystem::path(target);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) rc = 1;
  }
  return rc;
}

}  // namespace

void run_exit(int code) {
  std::function<void(int)> hook;
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    hook = r.exit_hook;
  }
  std::fflush(stdout);
  if (hook) {
    hook(code);
    return;
  }
  std::_Exit(code);
}

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::string joined;
  for (auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    r.history.push_back(joined);
  }
  const std::string& prog = argv[0];
  if (prog == "rm") return do_rm(argv);
  if (prog == "mount") return board_internal::sd_mount(argv);
  if (prog == "umount") return board_internal::sd_umount(argv);
  if (prog == "mkfs.vfat") return board_internal::sd_mkfs(argv);
  if (prog == "killall") return do_killall(argv, joined);
  if (prog == "mkdir") {
    int rc = 0;
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == "-p") continue;
      std::string p;
      std::error_code ec;
      if (!board_path(argv[i], p)) {
        rc = 1;
        continue;
      }
      std::filesystem::create_directories(p, ec);
      if (ec) rc = 1;
    }
    return rc;
  }
  if (prog == "sync") {
    ::sync();
    return 0;
  }
  if (prog == "cp") return do_cp(argv);
  if (prog == "reboot") {
    std::printf("board: reboot\n");
    run_exit(kRebootExitCode);
    return 0;
  }
  if (prog == "/dev/upgrade.sh") {
    // The script flashes the image and reboots the device; this board has nothing to flash.
    std::printf("board: the upgrade script runs (installs the image and reboots)\n");
    run_exit(kUpgradeScriptExitCode);
    return 0;
  }
  std::printf("board: ran \"%s\" (no effect on this board)\n", joined.c_str());
  return 0;
}

std::vector<std::string> run_history() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  return r.history;
}

void run_clear_history() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  r.history.clear();
}

void run_set_exit_hook(std::function<void(int code)> hook) {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  r.exit_hook = std::move(hook);
}

}  // namespace plat
