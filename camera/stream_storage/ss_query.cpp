// Month and day queries over the recordings, and the look-ups of events on the card that
// playback and download share.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/stream_storage/ss_file_ops.h"
#include "camera/stream_storage/ss_info.h"
#include "camera/stream_storage/ss_pb_slot.h"

namespace camera::ss {
namespace {

// Answers month and day queries by listing the card's year/month/day directories and reading event
// start and length out of directory names. Both queries build a path below the manager's root,
// list it, drop the entries that do not fit and return a bit mask or a heap block. The event
// look-ups work on the same tree, going from a start second to a day path, then to an event
// directory and its slices. The arrays below hold one playback state and one day end for each
// slot, reached through accessors, so that the day query leaves its latest event end in the slot
// it was called for.
SS_PB_MGR_S g_slots[SS_PB_SLOT_NUM];
std::atomic<uint32_t> g_day_end[SS_PB_SLOT_NUM];

bool all_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// atoi of the first n characters, as an unsigned number.
uint32_t number_of(const char* s, size_t n) {
  // The digits sit inside a longer name with no terminator after them, so they are copied into a
  // zeroed buffer first; at most 15 characters are used.
  char buf[16] = {};
  std::memcpy(buf, s, n < sizeof buf - 1 ? n : sizeof buf - 1);
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

}  // namespace

// Does no range check of its own, so idx must have passed valid_slot first.
SS_PB_MGR_S& pb_slot(uint32_t idx) {
  return g_slots[idx];
}
std::atomic<uint32_t>& pb_day_end(uint32_t idx) {
  return g_day_end[idx];
}

bool valid_slot(uint32_t idx) {
  if (idx < SS_PB_SLOT_NUM) return true;
  PR_ERR("input pb idx is invalid %u %u", idx, SS_PB_SLOT_NUM);
  return false;
}

uint32_t max_frame_size() {
  const int n = vexo_ipc_ring_buffer_get_max_frame_size();
  return n > 0 ? static_cast<uint32_t>(n) : kDefaultMaxFrame;
}

// Uses local time, so t falls into the directory of the local calendar day; 5 March 2024 gives
// root/2024/03/05. Returns false when the path would be cut off.
bool day_path_of(uint32_t t, char out[kPathLen]) {
  UNI_TM_S tm{};
  uni_get_local_tm_of(t, &tm);
  const int n = std::snprintf(out, kPathLen, "%s/%04d/%02d/%02d", mgr().root_path,
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return n > 0 && n < static_cast<int>(kPathLen);
}

// The first ten characters are the start second, the one at index 10 is skipped, and the length
// follows from index 11. The length is signed and may come out zero or negative, which the caller
// has to handle.
bool parse_event_name(const char* name, uint32_t* start, int32_t* length) {
  if (!name || std::strlen(name) != kEventNameLen) return false;
  *start = number_of(name, 10);
  *length = std::atoi(name + 11);
  return true;
}

int search_event_dir(const char* day_path, uint32_t start, char out[16]) {
  // Ten digits and the terminator; the largest 32-bit value, 4294967295, just fits.
  char key[11];
  std::snprintf(key, sizeof key, "%010u", start);
  PR_DEBUG("ItoABuff[%s]", key);
  std::vector<DirEntry> entries;
  if (!list_dir(day_path, &entries)) {
    PR_ERR("open dir fail maybe not exist: %s", day_path);
    return -1;
  }
  for (const auto& e : entries) {
    // Names of 16 characters or more would not fit in out with their terminator. The first
    // directory whose leading ten digits match wins, whatever length follows.
    if (!e.is_dir || e.name.size() >= 16 || e.name.compare(0, 10, key) != 0) continue;
    PR_DEBUG("find file %s", e.name.c_str());
    std::snprintf(out, 16, "%s", e.name.c_str());
    return 0;
  }
  return -1;
}

// Takes the highest number in the first four characters of the regular files with ten-character
// names; a directory without such files gives 0 and still succeeds.
int max_slice_of(const char* day_path, const char* event_name, uint32_t* out) {
  const std::string dir = std::string(day_path) + "/" + event_name;
  std::vector<DirEntry> entries;
  if (!list_dir(dir.c_str(), &entries)) {
    PR_ERR("open dir fail maybe not exist: %s", dir.c_str());
    return -1;
  }
  uint32_t max = 0;
  for (const auto& e : entries)
    if (e.is_reg && e.name.size() == 10) max = std::max(max, number_of(e.name.c_str(), 4));
  *out = max;
  return 0;
}

}  // namespace camera::ss

using namespace camera::ss;

extern "C" int vexo_ipc_pb_query_by_month(uint16_t year, uint8_t month, uint32_t* day_mask) {
  if (!day_mask) return -2;
  *day_mask = 0;
  if (mgr().initState.load() != 2) {
    PR_ERR("stream storage not inited");
    return 0;
  }
  char path[kPathLen];
  path_printf(path, sizeof path, "%s/%04u/%02u", mgr().root_path, year, month);
  PR_DEBUG("query_bymonth:%s", path);
  std::vector<DirEntry> entries;
  if (!list_dir(path, &entries)) {
    PR_NOTICE("open dir fail maybe not exist: %s", path);
    return 0;
  }
  uint32_t mask = 0;
  for (const auto& e : entries) {
    if (!e.is_dir) continue;
    if (e.name.size() > 2) {
      PR_DEBUG("input fail.");
      continue;
    }
    // Must come before number_of, which stops at the first non-digit and would read "1a" as 1.
    if (!all_digits(e.name.c_str(), e.name.size())) {
      PR_DEBUG("input fail. %s", e.name.c_str());
      continue;
    }
    const uint32_t d = number_of(e.name.c_str(), e.name.size());
    // Day directories are zero-padded, so "7" is refused while "07" sets bit 7, mask 0x80. Bit 0
    // stays clear.
    if (e.name.size() != 2 || d < 1 || d > 31) {
      PR_DEBUG("find day:%u But Invalid", d);
      continue;
    }
    PR_DEBUG("find day:%u", d);
    mask |= 1u << d;
  }
  PR_DEBUG("query_bymonth final:0x%x", mask);
  *day_mask = mask;
  return 0;
}

extern "C" int vexo_ipc_pb_query_by_day(uint32_t pb_idx, uint16_t year, uint8_t month, uint8_t day,
                                        SS_QUERY_DAY_TS_ARR_S** result) {
  if (!valid_slot(pb_idx) || !result) {
    PR_ERR("input failed");
    return -2;
  }
  *result = nullptr;
  char path[kPathLen];
  path_printf(path, sizeof path, "%s/%04u/%02u/%02u", mgr().root_path, year, month, day);
  PR_DEBUG("pbIdx[%u]query_byday:%s", pb_idx, path);
  std::vector<DirEntry> entries;
  if (mgr().initState.load() != 2 || !list_dir(path, &entries)) {
    // Nothing recorded that day (or no card): an empty answer, and the card is left as it is.
    PR_NOTICE("query_byday open fails. maybe not exist:%s", path);
    // Just the count is allocated, so file_arr must not be touched when file_count is 0.
    auto* empty = static_cast<SS_QUERY_DAY_TS_ARR_S*>(std::malloc(sizeof(uint32_t)));
    if (!empty) return -3;
    empty->file_count = 0;
    *result = empty;
    return 0;
  }
  uint32_t count = 0;
  for (const auto& e : entries) count += e.is_dir;
  PR_DEBUG("find total cnt:%u", count);
  // Counts every directory, including those the loop below skips, so the limit can be hit with
  // fewer valid events.
  if (count > mgr().max_event_per_day) {
    PR_ERR("find total cnt:%u too big [%u]", count, mgr().max_event_per_day);
    return -1;
  }
  // Sized for the upper bound: three directories take 4 + 12 x 3 = 40 bytes, even if fewer events
  // are stored.
  auto* arr = static_cast<SS_QUERY_DAY_TS_ARR_S*>(
      std::malloc(sizeof(uint32_t) + sizeof(SS_PB_EVENT_INFO_S) * count));
  if (!arr) {
    PR_ERR("find total cnt:%u. Malloc Fail", count);
    return -3;
  }
  std::memset(arr, 0, sizeof(uint32_t) + sizeof(SS_PB_EVENT_INFO_S) * count);
  uint32_t n = 0;
  uint32_t day_end = 0;
  for (const auto& e : entries) {
    if (!e.is_dir || n >= count) continue;
    uint32_t start = 0;
    int32_t length = 0;
    if (!parse_event_name(e.name.c_str(), &start, &length)) continue;
    // A zero length in the name is replaced by the highest slice number: with slices up to 0042
    // the event ends at start + 42. If that is 0 too, the event is left out.
    if (length == 0) {
      uint32_t max = 0;
      if (max_slice_of(path, e.name.c_str(), &max) == 0) length = static_cast<int32_t>(max);
      if (length == 0) continue;
    }
    if (length < 0) {
      PR_ERR("file[%s] invTime[%d] err\n", e.name.c_str(), length);
      continue;
    }
    PR_TRACE("startTime[%u] invTime[%d]", start, length);
    uint32_t type = 0;
    const std::string info = std::string(path) + "/" + e.name + "/.info";
    __get_info(info.c_str(), nullptr, &type, nullptr);
    const uint32_t end = start + static_cast<uint32_t>(length);
    const SS_PB_EVENT_INFO_S ev{type, start, end};
    // Event n goes to byte 4 + 12 x n, so the third lands at 28; using n rather than the entry
    // index leaves no gaps for skipped directories.
    std::memcpy(reinterpret_cast<uint8_t*>(arr) + sizeof(uint32_t) + sizeof ev * n, &ev, sizeof ev);
    // Keeps the latest end seen, so the result does not depend on the order of the listing.
    if (n == 0 || end > day_end) day_end = end;
    ++n;
  }
  arr->file_count = n;
  pb_day_end(pb_idx) = day_end;
  PR_DEBUG("Get Success. Final Cnt:%u", n);
  *result = arr;
  return 0;
}

extern "C" int vexo_ipc_pb_query_free_ts_arr(SS_QUERY_DAY_TS_ARR_S* result) {
  if (!result) {
    PR_ERR("Input Is NULL");
    return -2;
  }
  std::free(result);
  return 0;
}
