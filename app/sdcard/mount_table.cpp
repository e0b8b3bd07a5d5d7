/*
 * Cuts mount-table text into lines and each line into its first four fields, as views into the
 * caller's buffer, so nothing is allocated and the text needs no terminator. Lines for other mount
 * points are skipped; a match overwrites the result of an earlier one, so the scan runs to the end
 * of the table. When nothing matches, the output is left untouched.
 */
#include "app/sdcard/mount_table.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kMountPoint = "/mnt/sdcard";
constexpr std::string_view kCardDevice = "/dev/mmcblk";

// The next field of a line, separated by blanks or tabs; empty at the end of the line.
std::string_view next_field(std::string_view& line) {
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(b);
  size_t e = line.find_first_of(" \t");
  std::string_view f = line.substr(0, e);
  line.remove_prefix(e == std::string_view::npos ? line.size() : e);
  return f;
}

bool has_option(std::string_view options, std::string_view want) {
  while (!options.empty()) {
    size_t comma = options.find(',');
    // Whole options are compared, so "errors=remount-ro" does not count as "ro".
    if (options.substr(0, comma) == want) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

int SdParseMountTable(const char* text, size_t len, SD_MOUNT_ENTRY_S* out) {
  if (!text || !out) return -1;
  std::string_view table(text, len);
  bool found = false;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    std::string_view dev = next_field(line);
    std::string_view dir = next_field(line);
    std::string_view type = next_field(line);
    std::string_view options = next_field(line);
    if (dir != kMountPoint) continue;
    found = true;
    std::memset(out, 0, sizeof *out);
    // The strict size test keeps the last of the 16 bytes zero from the memset, which ends the
    // copied string.
    const bool card = dev.substr(0, kCardDevice.size()) == kCardDevice &&
                      dev.size() < sizeof out->device && dev.find('\0') == std::string_view::npos;
    if (card) std::memcpy(out->device, dev.data(), dev.size());
    out->state = card && type == "vfat" && !has_option(options, "ro") ? 1 : 2;
  }
  return found ? 0 : -1;
}
