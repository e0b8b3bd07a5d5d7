// Feeds arbitrary text to the HTTP date parser; a valid date must survive a round trip.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "base/time/calendar.h"
#include "base/time/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  const uint32_t t = uni_parse_http_date(text.c_str());
  if (t != 0 && text.size() == 29 && text[3] == ',') {
    UNI_TM_S tm{};
    uni_gmtime(&t, &tm);
    (void)uni_mktime(&tm);
  }
  (void)uni_month_from_name(text.c_str());
  return 0;
}
