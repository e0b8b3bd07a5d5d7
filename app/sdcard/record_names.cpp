/*
 * Turns file and directory names into dates and times, and a recording's name into a day-list
 * entry. The parsers check length and digits before any range, so a wrongly shaped name is refused
 * rather than read in part. SdDayListEntry builds on SdParseFileName, adds the date it is given
 * and lets AppWallFromTm turn both ends into seconds before shifting them to UTC.
 */
#include "app/sdcard/record_names.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "core/clock/app_clock.h"

namespace {

constexpr int kMaxSpan = 119;  // seconds; a longer recording is not one of the recorder's

bool digits(std::string_view s, int* value) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The callers pass at most four digits, so v cannot overflow.
    v = v * 10 + (c - '0');
  }
  *value = v;
  return !s.empty();
}

// "HHMMSS" as seconds of the day, -1 when it is not a time.
int time_of_day(std::string_view s) {
  int h, m, sec;
  if (s.size() != 6 || !digits(s.substr(0, 2), &h) || !digits(s.substr(2, 2), &m) ||
      !digits(s.substr(4, 2), &sec) || h > 23 || m > 59 || sec > 59)
    return -1;
  return h * 3600 + m * 60 + sec;
}

bool ends_with_nocase(std::string_view s, std::string_view end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - end.size() + i])) !=
        std::tolower(static_cast<unsigned char>(end[i])))
      return false;
  return true;
}

}  // namespace

int SdParseDayDir(const char* name, int* ymd) {
  if (!name || !ymd) return -1;
  std::string_view n(name);
  int y, m, d;
  if (n.size() != 8 || !digits(n.substr(0, 4), &y) || !digits(n.substr(4, 2), &m) ||
      !digits(n.substr(6, 2), &d) || m < 1 || m > 12 || d < 1 || d > 31)
    return -1;
  *ymd = y * 10000 + m * 100 + d;
  return 0;
}

// The output may already be written when -1 is returned, so its fields count only after 0.
int SdParseFileName(const char* name, const char* ext, SD_NAME_TIMES_S* out) {
  if (!name || !ext || !out) return -1;
  std::string_view n(name), e(ext);
  if (e.empty() || !ends_with_nocase(n, e)) return -1;
  std::string_view stem = n.substr(0, n.size() - e.size());
  if (stem.size() == 6) {
    out->start = time_of_day(stem);
    out->end = -1;
    return out->start < 0 ? -1 : 0;
  }
  if (stem.size() != 13 || stem[6] != '_') return -1;
  out->start = time_of_day(stem.substr(0, 6));
  out->end = time_of_day(stem.substr(7, 6));
  return out->start < 0 || out->end < 0 ? -1 : 0;
}

int SdDayListEntry(const char* name, int year, int month, int day, int32_t local_offset,
                   RECORD_DAY_ENTRY_S* out) {
  SD_NAME_TIMES_S t;
  if (!out || SdParseFileName(name, ".mp4", &t) != 0 || t.end < 0 || year < 1970 || year > 9999 ||
      month < 1 || month > 12 || day < 1 || day > 31)
    return -1;
  auto local = [&](int secs, struct tm* tm) {
    std::memset(tm, 0, sizeof *tm);
    tm->tm_year = year - 1900;
    tm->tm_mon = month - 1;
    tm->tm_mday = day;
    tm->tm_hour = secs / 3600;
    tm->tm_min = secs / 60 % 60;
    tm->tm_sec = secs % 60;
    tm->tm_isdst = -1;
    return AppWallFromTm(tm);
  };
  std::memset(out, 0, sizeof *out);
  const time_t start = local(t.start, &out->start_tm);
  // A recording that ran over midnight ends on the next day; its file is in its start's folder.
  const time_t end = local(t.end < t.start ? t.end + 24 * 3600 : t.end, &out->end_tm);
  if (start <= 0 || end <= 0 || start >= end || end - start > kMaxSpan) return -1;
  const int64_t utc_start = static_cast<int64_t>(start) - local_offset;
  const int64_t utc_end = static_cast<int64_t>(end) - local_offset;
  // Both ends have to fit the entry's unsigned 32-bit fields; as start lies before end, testing
  // start against 0 and end against the maximum covers both.
  if (utc_start < 0 || utc_end > UINT32_MAX) return -1;
  out->start = static_cast<uint32_t>(utc_start);
  out->end = static_cast<uint32_t>(utc_end);
  return 0;
}
