// Maps the device's absolute paths ("/DeviceInfo/...", "/mnt/sdcard/...", "/dev/...") onto the
// board's root.
#pragma once
#include <string>
#include <string_view>

namespace plat {

// "/" on the device; on the host a folder given by --root or GW_ROOT.
void set_device_root(std::string_view root);
std::string device_root();

// The path as the board sees it: the root joined with an absolute device path.
// Relative paths are returned unchanged.
std::string device_path(std::string_view path);

}  // namespace plat
