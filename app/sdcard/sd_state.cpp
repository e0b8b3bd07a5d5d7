// Whether a card is in the slot and usable: its block devices and its line in the mount table;
// and what the SDK's disk monitor asks of the card (status, capacity, mount path, write mode,
// a remount). Both live here so that the disk monitor's calls are linked wherever the state is.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "app/sdcard/mount_table.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "camera/stream_storage/sd_card_hooks.h"
#include "core/clock/app_clock.h"
#include "core/log/app_log.h"
#include "core/settings/app_settings.h"
#include "media/record/mp4_recorder.h"
#include "platform/board/runner.h"
#include "platform/board/sd_card.h"
#include "platform/device_root.h"

namespace sdcard {
namespace {

// Sixteen full reads of 4096 bytes reach this cap and end the read loop; mount entries beyond it
// are not seen.
constexpr size_t kMaxMountTable = 64 * 1024;

bool exists(const char* device) {
  struct stat st {};
  return stat(plat::device_path(device).c_str(), &st) == 0;
}

bool read_mount_table(std::string& text) {
  FILE* f = std::fopen(plat::device_path("/proc/mounts").c_str(), "r");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while (text.size() < kMaxMountTable && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, n);
  std::fclose(f);
  return true;
}

}  // namespace

// While this is non-zero, the watcher's pass returns before it looks at the card, so it neither
// mounts nor unmounts.
std::atomic<uint8_t> g_format_flag{0};

// The mutex is never destroyed, so a thread still running at exit can lock it. The watcher only
// tries it and skips its pass when a remount holds it.
std::mutex& card_lock() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

// Returns 5 when the disk cannot be opened, 0 when the mount table cannot be read, 2 when the card
// is present but not usably mounted, and 1 when it is usable. On 5 the caller's buffer is left
// untouched.
int card_state(char* device, size_t size) {
  const int fd = ::open(plat::device_path(kDisk).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 5;
  ::close(fd);
  std::snprintf(device, size, "%s", exists(kPartition) ? kPartition : kDisk);
  std::string table;
  if (!read_mount_table(table)) return 0;
  SD_MOUNT_ENTRY_S entry;
  if (SdParseMountTable(table.data(), table.size(), &entry) != 0 || entry.device[0] == '\0')
    return 2;
  std::snprintf(device, size, "%s", entry.device);
  // A mount entry can outlast its device node, so an entry whose node is gone gives 2, not 1.
  return entry.state == 1 && exists(entry.device) ? 1 : 2;
}

// The watcher needs this for a pulled card, because card_state returns 5 before it reads the mount
// table.
bool card_listed() {
  std::string table;
  SD_MOUNT_ENTRY_S entry;
  return read_mount_table(table) && SdParseMountTable(table.data(), table.size(), &entry) == 0;
}

int card_space(CARD_SPACE_S* out) {
  plat::BOARD_STATFS_S st{};
  if (plat::board_statfs(kMountPoint, &st) != 0) return -1;
  // Multiplying first keeps small blocks right: 4 blocks of 512 bytes give 2 KiB, where dividing
  // first would give 0.
  out->total_kib = st.blocks * st.block_size / 1024;
  out->free_kib = st.free_blocks * st.block_size / 1024;
  out->avail_kib = st.avail_blocks * st.block_size / 1024;
  return 0;
}

// Returns a copy made under the read lock, empty when no recording is open. The caller must not
// already hold that lock for writing.
std::string open_recording() {
  pthread_rwlock_rdlock(&gMP4Record.lock);
  std::string path;
  if (gMP4Record.file) {
    const RECORD_FILE_NAME_S& n = gMP4Record.names;
    path = std::string(n.dir, strnlen(n.dir, sizeof n.dir)) + "/" +
           std::string(n.name, strnlen(n.name, sizeof n.name));
  }
  pthread_rwlock_unlock(&gMP4Record.lock);
  return path;
}

// Some file systems leave d_type unknown, so lstat decides then, without following links.
unsigned char entry_type(const std::string& dir, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st {};
  if (lstat((plat::device_path(dir) + "/" + e->d_name).c_str(), &st) != 0) return DT_UNKNOWN;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

// Packs the date as yyyymmdd: tm_year 124, tm_mon 2 and tm_mday 5 give 20240305, so later dates
// compare greater.
int today() {
  const time_t now = AppWallTime();
  struct tm t {};
  AppWallTm(now, &t);
  return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

}  // namespace sdcard

int CheckSDCardState(void) {
  char device[16];
  return sdcard::card_state(device, sizeof device);
}

// ---- The SDK's disk monitor ------------------------------------------------------

namespace {
// Its own buffer, apart from the watcher's: the two ask at the same time.
char g_status_device[16];
std::mutex g_status_mu;
}  // namespace

extern "C" int get_sd_card_status(void) {
  std::lock_guard lock(g_status_mu);
  return sdcard::card_state(g_status_device, sizeof g_status_device);
}

extern "C" void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  uint32_t t = 0, u = 0, f = 0;
  sdcard::CARD_SPACE_S sp{};
  if (sdcard::card_space(&sp) == 0) {
    t = static_cast<uint32_t>(sp.total_kib);
    // Used space comes from free blocks but the reported free space from available ones, so the
    // two may not add up to the total: 1000, 400 free and 300 available give 600 used and 300
    // free.
    u = static_cast<uint32_t>(sp.total_kib - sp.free_kib);
    f = static_cast<uint32_t>(sp.avail_kib);
    std::printf("sd capacity: total: %d KB, used %d KB, free %d KB\n", t, u, f);
  } else {
    std::printf("statfs failed!/n");
  }
  if (total) *total = t;
  if (used) *used = u;
  if (free_kb) *free_kb = f;
}

extern "C" const char* get_sd_mount_path(void) {
  return sdcard::kMountPoint;
}

// 0 means recording is switched off, 2 stands for record mode 1, and 1 for the other modes.
extern "C" int get_sd_write_mode(void) {
  if (IPC_APP_get_sd_record_onoff() != 1) return 0;
  return IPC_APP_get_sd_record_mode() == 1 ? 2 : 1;
}

extern "C" void remount_sd_card(void) {
  std::string device;
  {
    std::lock_guard lock(g_status_mu);
    if (sdcard::card_state(g_status_device, sizeof g_status_device) == 1) {
      std::printf("sd don't need to remount!\n");
      return;
    }
    // The name is copied so that status queries are not held up during the slow unmount and mount
    // below.
    device = g_status_device;
  }
  std::printf("remount_sd_card ..... \n");
  std::lock_guard card(sdcard::card_lock());
  plat::run_program({"umount", device});
  AppSleepMs(1000);
  const int rc = plat::run_program({"mount", "-t", "auto", device, sdcard::kMountPoint});
  std::printf("remount_sd_card: mount %s\n", rc == 0 ? "done" : "failed");
}
