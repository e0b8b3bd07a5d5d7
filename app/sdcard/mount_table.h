// The mount table's entry for the SD card's mount point ("/proc/mounts" text).
#pragma once
#include <cstddef>

typedef struct {
  int state;        // 1 mounted with vfat and writable, 2 listed but not usable
  char device[16];  // the entry's device, "" when it does not fit
} SD_MOUNT_ENTRY_S;

// Finds the entry whose mount point is exactly "/mnt/sdcard" (the last one: a later mount covers
// an earlier one) and judges it by its own fields: an SD card's device ("/dev/mmcblk..." shorter
// than 16 characters), the file system "vfat" and no "ro" option. 0 with the entry, -1 when the
// table has none.
int SdParseMountTable(const char* text, size_t len, SD_MOUNT_ENTRY_S* out);
