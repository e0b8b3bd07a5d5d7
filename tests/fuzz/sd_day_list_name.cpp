// Fuzzes the names of the card's layout: a day directory, a recording or snapshot name, and a
// recording's day-list entry (its times on a date from the input).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/sdcard/record_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int year = 1960 + data[0] % 60, month = data[1] % 14, day = data[2] % 33;
  const int32_t offset = (static_cast<int32_t>(data[3]) - 128) * 900;
  const std::string name(reinterpret_cast<const char*>(data + 4), size - 4);
  int ymd;
  if (SdParseDayDir(name.c_str(), &ymd) == 0 && (ymd % 100 < 1 || ymd % 100 > 31)) __builtin_trap();
  SD_NAME_TIMES_S t;
  for (const char* ext : {".mp4", ".BMP", ".jpg"})
    if (SdParseFileName(name.c_str(), ext, &t) == 0 && (t.start < 0 || t.start >= 86400))
      __builtin_trap();
  RECORD_DAY_ENTRY_S e;
  if (SdDayListEntry(name.c_str(), year, month, day, offset, &e) == 0 &&
      (e.end <= e.start || e.end - e.start > 119))
    __builtin_trap();
  return 0;
}
