// What the SD-card modules of the application share.
#pragma once
#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/sdcard/record_names.h"

namespace sdcard {

constexpr const char* kMountPoint = "/mnt/sdcard";
constexpr const char* kDisk = "/dev/mmcblk0";
constexpr const char* kPartition = "/dev/mmcblk0p1";

// The card's state (1, 2, 5 or 0) and the device path the test found.
int card_state(char* device, size_t size);
// The mount table lists something at the mount point (a stale mount of a pulled card too).
bool card_listed();

// Taken by whoever mounts, unmounts or formats the card, so that those never interleave; the
// watcher skips its pass while someone else holds it.
std::mutex& card_lock();
// Set while the card is formatted.
extern std::atomic<uint8_t> g_format_flag;

// The card's space in KiB, as statfs of the mount point gives it: 0, or -1.
struct CARD_SPACE_S {
  uint64_t total_kib;
  uint64_t free_kib;   // free blocks
  uint64_t avail_kib;  // blocks free to users
};
int card_space(CARD_SPACE_S* out);

// The device path of the recording the recorder has open ("" when none). Never called with the
// recorder's lock held.
std::string open_recording();
// The type of a directory entry (DT_DIR, DT_REG, ...), from the inode where the file system does
// not say; dir is the device path of the directory.
unsigned char entry_type(const std::string& dir, const struct dirent* e);
// Today's local date as YYYYMMDD, by the application's clock.
int today();

// A copy of the last day query's list of recordings.
std::vector<RECORD_DAY_ENTRY_S> day_list_copy();

// One pass of the card watcher, with the memory it keeps between passes.
struct CARD_WATCH_S {
  bool mounted = false;  // the card was found usable since it came into the slot
  int last_state = -1;
  uint32_t backoff_ms = 0;  // pause before the next mount attempt of an unusable card
  uint64_t next_mount_ms = 0;
};
void card_watch_pass(CARD_WATCH_S* w);

}  // namespace sdcard
