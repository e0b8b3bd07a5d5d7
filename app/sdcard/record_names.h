// The names of the card's layout: day directories "YYYYMMDD" under "DVR" and "DCIM",
// recordings "HHMMSS_HHMMSS.mp4" (local start and end; "HHMMSS.mp4" while never closed) and
// snapshots "HHMMSS.BMP".
#pragma once
#include <cstdint>
#include <ctime>

// "YYYYMMDD" with a month 1..12 and a day 1..31: 0 with year x 10000 + month x 100 + day.
int SdParseDayDir(const char* name, int* ymd);

typedef struct {
  int start;  // seconds of the day
  int end;    // seconds of the day; -1 when the name carries no end time
} SD_NAME_TIMES_S;
// "HHMMSS_HHMMSS<ext>" or "HHMMSS<ext>", the extension matched without regard to case: 0 with
// the times, -1 for a name outside the layout.
int SdParseFileName(const char* name, const char* ext, SD_NAME_TIMES_S* out);

// One recording of a day list.
typedef struct {
  int32_t index;       // position in the list
  uint32_t start;      // UTC seconds: the local start minus the local-time offset
  uint32_t end;        // the same for the end
  struct tm start_tm;  // broken-down local start
  struct tm end_tm;    // broken-down local end
} RECORD_DAY_ENTRY_S;

// The day-list entry of a recording named `name` in the day directory of the local date
// year-month-day: 0, or -1 when it is not a closed recording, its end is not after its start or
// it spans 120 s or more.
int SdDayListEntry(const char* name, int year, int month, int day, int32_t local_offset,
                   RECORD_DAY_ENTRY_S* out);
