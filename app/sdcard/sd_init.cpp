// The card at start-up: mounted before the media starts, and an upgrade image on it handed to
// the outside updater.
#include <mbedtls/sha256.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "core/config/config_parse.h"
#include "core/log/app_log.h"
#include "platform/board/runner.h"
#include "platform/device_root.h"

namespace {

constexpr const char* kUpgradeFile = "/mnt/sdcard/UPGRADE.txt";
constexpr const char* kUpgradeChip = "HT2904";
constexpr const char* kUpgradeDevice = "HB017D";
constexpr size_t kDigestHex = 64;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// SHA-256 of a file on the card in hex, "" when it cannot be read.
std::string file_sha256(const std::string& device_path) {
  FILE* f = std::fopen(plat::device_path(device_path).c_str(), "rb");
  if (!f) return "";
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  bool ok = mbedtls_sha256_starts_ret(&ctx, 0) == 0;
  unsigned char buf[64 * 1024];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
    ok = mbedtls_sha256_update_ret(&ctx, buf, n) == 0;
  ok = ok && !std::ferror(f);
  unsigned char digest[32];
  ok = ok && mbedtls_sha256_finish_ret(&ctx, digest) == 0;
  mbedtls_sha256_free(&ctx);
  std::fclose(f);
  if (!ok) return "";
  std::string hex;
  char b[3];
  for (unsigned char d : digest) {
    std::snprintf(b, sizeof b, "%02x", d);
    hex += b;
  }
  return hex;
}

// The optional digest keys: "SHA256" of the image file "IMAGE" on the card. Without them the
// image goes to the updater unchecked, as before; with them it goes only when it matches.
bool image_checked() {
  char digest[kDigestHex + 8] = {}, image[64] = {};
  if (GetConfigValue(kUpgradeFile, "upgrade", "SHA256", digest, sizeof digest) != 0) {
    ALOG_INFO_AT("InitSDCard", "no SHA256 in UPGRADE.txt: the image is not checked");
    return true;
  }
  const std::string want = lower(digest);
  if (GetConfigValue(kUpgradeFile, "upgrade", "IMAGE", image, sizeof image) != 0 ||
      image[0] == '\0' || std::strchr(image, '/') || std::strcmp(image, "..") == 0 ||
      want.size() != kDigestHex ||
      want.find_first_not_of("0123456789abcdef") != std::string::npos) {
    ALOG_ERR_AT("InitSDCard", "UPGRADE.txt: SHA256 needs 64 hex digits and IMAGE a file name");
    return false;
  }
  const std::string got = file_sha256(std::string(sdcard::kMountPoint) + "/" + image);
  if (got != want) {
    ALOG_ERR_AT("InitSDCard", "upgrade image %s %s: not handed over", image,
                got.empty() ? "cannot be read" : "does not match its SHA256");
    return false;
  }
  ALOG_INFO_AT("InitSDCard", "upgrade image %s matches its SHA256", image);
  return true;
}

// 0 when there is nothing to hand over or the hand-over is refused (start-up goes on), else the
// hand-over, which ends the application.
int hand_over_upgrade() {
  FILE* f = std::fopen(plat::device_path(kUpgradeFile).c_str(), "r");
  if (!f) return 0;
  std::fclose(f);
  char chip[16] = {}, device[16] = {};
  int r = GetConfigValue(kUpgradeFile, "upgrade", "CHIP", chip, sizeof chip);
  if (r == 0) r = GetConfigValue(kUpgradeFile, "upgrade", "DEVICE", device, sizeof device);
  ALOG_INFO_AT("InitSDCard", "Get Upgrade File (%s) (%s)", chip, device);
  if (r != 0) return r;
  if (std::strcmp(chip, kUpgradeChip) != 0 || std::strcmp(device, kUpgradeDevice) != 0) return 1;
  if (!image_checked()) return -1;
  if (FILE* m = std::fopen(plat::device_path("/dev/Upgrade").c_str(), "w")) std::fclose(m);
  plat::run_program({"cp", "/usr/bin/flashcp", "/dev"});
  plat::run_program({"cp", "/bin/busybox", "/dev"});
  plat::run_program({"killall", "-9", "Tools"});
  plat::run_program({"killall", "-9", "app"});  // the application ends here
  return 0;
}

}  // namespace

int InitSDCard(void) {
  const int state = CheckSDCardState();
  if (state == 5 || state == 0) return state;
  {
    std::lock_guard lock(sdcard::card_lock());
    plat::run_program({"mkdir", sdcard::kMountPoint});
    plat::run_program({"mount", "-t", "vfat", sdcard::kPartition, sdcard::kMountPoint});
  }
  return hand_over_upgrade();
}
