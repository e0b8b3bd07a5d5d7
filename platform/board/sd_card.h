// The emulated board's SD-card slot. A card is a folder under the device root ("/board/sdcard");
// while it is in the slot its block devices "/dev/mmcblk0" and "/dev/mmcblk0p1" exist. Mounting
// it at "/mnt/sdcard" links the mount point to the folder, and the board writes the mount table
// ("/proc/mounts") on every change. The card's state survives a restart of the gateway; mounts
// do not (a start of the board is a boot).
#pragma once
#include <cstdint>
#include <string>

namespace plat {

struct BOARD_SD_S {
  bool inserted = false;
  bool write_protected = false;  // the card's lock switch: mounts are read-only and mkfs fails
  bool formatted = false;        // a FAT file system is on it; without one every mount fails
  bool mounted = false;          // the mount table lists it at "/mnt/sdcard" (stale once pulled)
  bool read_only = false;        // mounted read-only
  int64_t capacity_kib = -1;  // -1: the card has the space of the file system that holds its folder
};

// Brings the slot under the current device root to the card's stored state, with nothing
// mounted. The first start under a root puts a formatted card in the slot (whatever was at
// "/mnt/sdcard" moves onto it).
void board_sd_start();
BOARD_SD_S board_sd_status();
// The host folder that holds the card's files.
std::string board_sd_folder();

// -1 when a card is in the slot already.
int board_sd_insert(bool write_protected);
// -1 when the slot is empty. A mount of the pulled card stays in the table, stale, until umount.
int board_sd_remove();
// The lock switch. Switched on, a mounted card turns read-only at once (as the kernel remounts a
// card read-only after an error); switched off, the next mount is writable again.
void board_sd_set_write_protect(bool on);
// false: the card loses its file system (mount fails until mkfs.vfat).
void board_sd_set_formatted(bool formatted);
// Leaves this much free space on the card from now on: its capacity becomes what its files use
// plus free_kib, so that writing fills it and deleting frees it. Negative: statfs of the folder's
// file system again.
void board_sd_set_free_kib(int64_t free_kib);

// statfs of a device path, in blocks of block_size bytes; the mounted card answers from its
// capacity when one is set. 0, or -1 with errno set (a stale mount gives ENOENT).
struct BOARD_STATFS_S {
  uint64_t block_size;
  uint64_t blocks;
  uint64_t free_blocks;
  uint64_t avail_blocks;
};
int board_statfs(const std::string& device_path, BOARD_STATFS_S* out);

}  // namespace plat
