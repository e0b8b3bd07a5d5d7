// The board's firmware files under /customer: copied under the emulated board's root when missing.
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/device_root.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_internal.h"

#ifndef GW_SOC_RES_DIR
#define GW_SOC_RES_DIR ""
#endif

namespace plat::soc {
namespace {
std::mutex g_mu;
std::string g_dir = GW_SOC_RES_DIR;
}  // namespace

void board_set_resource_dir(const std::string& dir) {
  std::lock_guard lock(g_mu);
  g_dir = dir;
}

void install_resources() {
  namespace fs = std::filesystem;
  std::string src;
  {
    std::lock_guard lock(g_mu);
    src = g_dir;
  }
  if (src.empty() || device_root() == "/") return;  // the device has its own firmware files
  std::error_code ec;
  fs::path from = fs::path(src) / "customer";
  if (!fs::is_directory(from, ec)) return;
  fs::path to = fs::path(device_path("/customer"));
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::path target = to / fs::relative(it->path(), from, ec);
    if (it->is_directory(ec))
      fs::create_directories(target, ec);
    else if (!fs::exists(target, ec))
      fs::copy_file(it->path(), target, ec);
  }
}

}  // namespace plat::soc
