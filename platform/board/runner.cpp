#include "platform/board/runner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/board/board.h"
#include "platform/board/board_state.h"
#include "platform/board/net_lab.h"
#include "platform/board/radio.h"
#include "platform/board/spawn.h"
#include "platform/device_root.h"

namespace plat {
namespace {

enum class How { kWait, kOutput, kBackground };

constexpr size_t kMaxHistory = 4096;

// Programs of the device's network that Debian's busybox provides.
const char* const kBusyboxApplets[] = {"ifconfig", "udhcpc", "udhcpd", "killall"};

// udhcpc hands its lease to a script; the device's firmware has one, the host layer brings its
// own (address and default route only).
constexpr const char* kUdhcpcScript = GW_PLATFORM_DIR "/board/udhcpc_event.sh";
constexpr const char* kBusybox = "/bin/busybox";

struct Runner {
  std::mutex mu;
  std::vector<std::string> history;
  std::function<void(int)> exit_hook;
  // The model of the device's interfaces off the lab: MAC addresses set with "hw ether".
  std::map<std::string, std::string> mac = {{"eth0", "00:00:00:00:00:00"},
                                            {"wlan0", "02:00:00:5A:00:01"}};
};

Runner& runner() {
  static Runner& r = *new Runner;  // never destroyed: detached threads may still run programs
  return r;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string base_name(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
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

int do_mkdir(const std::vector<std::string>& argv) {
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

// ifconfig off the lab: a listing in busybox's form from the model, "hw ether" remembered. The
// host's own network stands in for every network the device is on, so the wired port with its
// cable, the station once associated and the access point while it runs show the loopback
// address: the phone reaches the access point's listeners on 127.0.0.1.
int model_ifconfig(const std::vector<std::string>& argv, std::string* out) {
  if (argv.size() < 2) return 0;
  const std::string& ifname = argv[1];
  const bool wired = ifname == "eth0";
  const RADIO_VIEW_S radio = radio_view();
  if (!wired && (ifname != "wlan0" || radio.driver.empty())) return 1;  // no such device
  const bool addressed = wired ? radio.cable
                               : (radio.mode == "Managed" && radio.sta_state == "COMPLETED") ||
                                     (radio.mode == "Master" && radio.ap_running);
  auto& r = runner();
  std::lock_guard lock(r.mu);
  if (argv.size() == 5 && argv[2] == "hw" && argv[3] == "ether") {
    r.mac[ifname] = argv[4];
    return 0;
  }
  if (argv.size() > 2) return 0;
  if (out) {
    char b[256];
    std::snprintf(b, sizeof b, "%-10sLink encap:Ethernet  HWaddr %s  \n", ifname.c_str(),
                  r.mac[ifname].c_str());
    *out += b;
    if (addressed) *out += "          inet addr:127.0.0.1  Bcast:127.255.255.255  Mask:255.0.0.0\n";
    *out += "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n\n";
  }
  return 0;
}

int run_busybox(const std::vector<std::string>& argv, How how, std::string* out, size_t max_out) {
  const std::string applet = base_name(argv[0]);
  std::vector<std::string> real = {"busybox", applet};
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string p;
    real.push_back(board_path(argv[i], p) ? p : argv[i]);
  }
  if (applet == "udhcpc") real.insert(real.begin() + 2, {"-s", kUdhcpcScript});
  // Started in the background by the device's shell: kept as the board's child, not a daemon.
  // It runs under its own name (a link to busybox), so that "killall udhcpd" finds it when the
  // access point closes; as "busybox" it would keep leasing on the station's network.
  if (applet == "udhcpd") {
    real.insert(real.begin() + 2, "-f");
    const std::string link = device_path("/run/udhcpd");
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(kBusybox, link, ec);
    if (!ec) {
      real.erase(real.begin());
      real[0] = link;
    }
  }
  if (how == How::kBackground) return spawn_background(real) > 0 ? 0 : -1;
  return spawn_wait(real, out, max_out);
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

namespace {

int run(const std::vector<std::string>& argv, How how, std::string* out, size_t max_out) {
  if (argv.empty()) return -1;
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    // The supervision asks the radio every second: keep the recent part.
    if (r.history.size() >= kMaxHistory)
      r.history.erase(r.history.begin(), r.history.begin() + kMaxHistory / 4);
    r.history.push_back(joined(argv));
  }
  const std::string prog = base_name(argv[0]);
  if (prog == "rm") return do_rm(argv);
  if (prog == "mount") return board_internal::sd_mount(argv);
  if (prog == "umount") return board_internal::sd_umount(argv);
  if (prog == "mkfs.vfat") return board_internal::sd_mkfs(argv);
  // "killall app" is the SD-card updater taking over; the daemons' killall is the radio's or
  // busybox's.
  if (prog == "killall" && argv.size() >= 2 && argv.back() == "app")
    return do_killall(argv, joined(argv));
  if (prog == "mkdir") return do_mkdir(argv);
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
  if (argv[0] == "/dev/upgrade.sh") {
    // The script flashes the image and reboots the device; this board has nothing to flash.
    std::printf("board: the upgrade script runs (installs the image and reboots)\n");
    run_exit(kUpgradeScriptExitCode);
    return 0;
  }
  if (radio_is_tool(prog)) return radio_tool(argv, out);
  for (const char* applet : kBusyboxApplets) {
    if (prog != applet) continue;
    int rc;
    if (prog == "killall" && argv.size() == 2 && radio_killall(argv[1], &rc)) return rc;
    if (!net_lab().empty()) return run_busybox(argv, how, out, max_out);
    if (prog == "ifconfig") return model_ifconfig(argv, out);
    break;
  }
  std::printf("board: ran \"%s\" (no effect on this board)\n", joined(argv).c_str());
  return 0;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  return run(argv, How::kWait, nullptr, 0);
}

int run_program_output(const std::vector<std::string>& argv, std::string& out, size_t max_out) {
  return run(argv, How::kOutput, &out, max_out);
}

int run_program_background(const std::vector<std::string>& argv) {
  return run(argv, How::kBackground, nullptr, 0);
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
