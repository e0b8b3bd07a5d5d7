// The playback listings: the days of a month that have recordings, and the recordings of a day.
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/sdcard/record_names.h"
#include "app/sdcard/sd_internal.h"
#include "app/sdcard/sd_playback.h"
#include "app/system/system_control.h"
#include "core/log/app_log.h"
#include "platform/device_root.h"

namespace {

constexpr const char* kDvr = "/mnt/sdcard/DVR";

// The last day query's list (gDayList); a playback takes a copy of it.
struct DayList {
  std::mutex mu;
  std::vector<RECORD_DAY_ENTRY_S> entries;
};
DayList& day_list() {
  // Allocated once and never deleted, so the list stays valid for threads still running while the
  // program exits.
  static DayList& d = *new DayList;
  return d;
}

bool valid_date(uint32_t year, uint32_t month, uint32_t day) {
  return year >= 1970 && year <= 9999 && month >= 1 && month <= 12 && day <= 31;
}

// The closed recordings of one day directory, oldest first (the next file of a playback is the
// next in time, whatever order the directory keeps).
std::vector<RECORD_DAY_ENTRY_S> build(const std::string& dir, int year, int month, int day) {
  std::vector<RECORD_DAY_ENTRY_S> list;
  DIR* d = opendir(plat::device_path(dir).c_str());
  if (!d) {
    ALOG_ERR_AT("SeekFileInfoByDate", "fail to open dir %s", dir.c_str());
    return list;
  }
  const int32_t offset = GetLocalTimeOffset();
  while (dirent* e = readdir(d)) {
    RECORD_DAY_ENTRY_S entry;
    if (sdcard::entry_type(dir, e) == DT_REG &&
        SdDayListEntry(e->d_name, year, month, day, offset, &entry) == 0)
      list.push_back(entry);
  }
  closedir(d);
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  // Numbered only after sorting, so index is the position in time, not the directory's order.
  for (size_t i = 0; i < list.size(); ++i) list[i].index = static_cast<int32_t>(i);
  return list;
}

}  // namespace

namespace sdcard {
std::vector<RECORD_DAY_ENTRY_S> day_list_copy() {
  std::lock_guard lock(day_list().mu);
  return day_list().entries;
}
}  // namespace sdcard

// Adds the days found to query->day_mask and clears nothing, so bits set beforehand stay; an
// invalid month or a directory that cannot be opened leaves the mask as it was.
void SeekFileByMonth(TRANS_EVENT_PB_MONTH_QUERY_S* query) {
  if (!query) return;
  if (!valid_date(query->year, query->month, 1)) return;
  DIR* d = opendir(plat::device_path(kDvr).c_str());
  if (!d) {
    ALOG_ERR("fail to open dir");
    return;
  }
  const int want = static_cast<int>(query->year * 100 + query->month);
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const unsigned char type = sdcard::entry_type(kDvr, e);
    ALOG_INFO("d_type = %d", type);
    int ymd;
    // 20240305 / 100 is 202403, compared with 2024 * 100 + 3; % 100 then gives 5 and sets bit 5.
    // No day sets bit 0, as SdParseDayDir accepts none below 1. The order of the tests matters:
    // ymd is set only once the parse has succeeded.
    if (type != DT_DIR || SdParseDayDir(e->d_name, &ymd) != 0 || ymd / 100 != want) continue;
    query->day_mask |= 1u << (ymd % 100);
  }
  closedir(d);
}

// Answers through query->list with a calloc'd block that this function never frees, and replaces
// the kept list that day_list_copy hands out. An invalid date or a day without recordings still
// yields a block with count 0, if memory allows, and empties the kept list, though the result is
// -1.
int SeekFileInfoByDate(TRANS_EVENT_PB_DAY_QUERY_S* query) {
  if (!query) return -1;
  std::vector<RECORD_DAY_ENTRY_S> list;
  if (valid_date(query->year, query->month, query->day)) {
    char dir[64];
    std::snprintf(dir, sizeof dir, "%s/%04u%02u%02u/", kDvr, query->year, query->month, query->day);
    ALOG_INFO("Open %s", dir);
    list = build(dir, int(query->year), int(query->month), int(query->day));
  }
  // The 4 bytes are the count in front of the entries; max keeps the block at least as large as
  // the declared record when the list is empty.
  const size_t bytes =
      std::max(sizeof(P2P_PB_DAY_LIST_S), 4 + sizeof(P2P_PB_DAY_ENTRY_S) * list.size());
  auto* answer = static_cast<P2P_PB_DAY_LIST_S*>(std::calloc(1, bytes));
  if (answer) {
    answer->count = static_cast<uint32_t>(list.size());
    // The entries follow the count; the record declares only the first.
    auto* entries = reinterpret_cast<P2P_PB_DAY_ENTRY_S*>(reinterpret_cast<uint8_t*>(answer) +
                                                          offsetof(P2P_PB_DAY_LIST_S, entries));
    for (size_t i = 0; i < list.size(); ++i) entries[i] = {0, list[i].start, list[i].end};
  }
  query->list = answer;
  // Taken before the move below, after which the size of list can no longer be relied on.
  const int count = static_cast<int>(list.size());
  {
    std::lock_guard lock(day_list().mu);
    day_list().entries = std::move(list);
  }
  if (count == 0) return -1;
  ALOG_INFO("PlayFileCount = %d", count);
  return 0;
}
