// Parser of the three HTTP date forms (IMF-fixdate, rfc850-date, asctime-date).
#include "base/time/http_date.h"

#include <string.h>

#include "base/time/calendar.h"

namespace {

// Turns the text of an HTTP date into POSIX seconds by reading fixed character positions.
// uni_parse_http_date picks the form from the fourth character and the length, the chosen parser
// fills a UNI_TM_S, and uni_mktime adds the fields up. A mismatch gives 0, which is also the value
// of 1 January 1970 00:00:00, so a caller cannot tell these apart. The weekday name is not checked
// against the date.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kFixdateLen = 29;     // "Sun, 06 Nov 1994 08:49:37 GMT"
constexpr size_t kAsctimeLen = 24;     // "Sun Nov  6 08:49:37 1994"
constexpr size_t kRfc850RestLen = 22;  // "06-Nov-94 08:49:37 GMT" after the weekday
constexpr size_t kRfc850MinLen = 10;

// Accepts digits only, with no sign or padding, and writes *out only when all n characters pass.
bool digits(const char* s, size_t n, int32_t* out) {
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "hh:mm:ss" at s.
bool clock_fields(const char* s, UNI_TM_S* tm) {
  return s[2] == ':' && s[5] == ':' && digits(s, 2, &tm->tm_hour) &&
         digits(s + 3, 2, &tm->tm_min) && digits(s + 6, 2, &tm->tm_sec);
}

bool month_field(const char* s, UNI_TM_S* tm) {
  tm->tm_mon = uni_month_from_name(s);
  return tm->tm_mon < 12;  // an unknown name is refused, never taken as a thirteenth month
}

uint32_t parse_fixdate(const char* s) {
  UNI_TM_S tm{};
  int32_t year = 0;
  if (s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[25] != ' ') return 0;
  if (!digits(s + 5, 2, &tm.tm_mday) || !month_field(s + 8, &tm) || !digits(s + 12, 4, &year))
    return 0;
  if (!clock_fields(s + 17, &tm) || memcmp(s + 26, "GMT", 3) != 0) return 0;
  tm.tm_year = year - 1900;
  return uni_mktime(&tm);
}

uint32_t parse_asctime(const char* s) {
  UNI_TM_S tm{};
  int32_t year = 0;
  if (s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return 0;
  if (!month_field(s + 4, &tm)) return 0;
  // A day below 10 is padded with a space, as in "Nov  6", so only the second column holds a
  // digit.
  if (s[8] == ' ') {
    if (!digits(s + 9, 1, &tm.tm_mday)) return 0;
  } else if (!digits(s + 8, 2, &tm.tm_mday)) {
    return 0;
  }
  if (!clock_fields(s + 11, &tm) || !digits(s + 20, 4, &year)) return 0;
  tm.tm_year = year - 1900;
  return uni_mktime(&tm);
}

uint32_t parse_rfc850(const char* s) {
  // Full weekday names differ in length, so the fixed offsets count from the character after the
  // first space.
  const char* sp = strchr(s, ' ');
  if (!sp) return 0;
  const char* r = sp + 1;
  // The exact length must be known before r is indexed, since the positions below reach up to
  // r[21].
  if (strlen(r) != kRfc850RestLen) return 0;
  UNI_TM_S tm{};
  int32_t yy = 0;
  if (r[2] != '-' || r[6] != '-' || r[9] != ' ' || r[18] != ' ') return 0;
  if (!digits(r, 2, &tm.tm_mday) || !month_field(r + 3, &tm) || !digits(r + 7, 2, &yy)) return 0;
  if (!clock_fields(r + 10, &tm) || memcmp(r + 19, "GMT", 3) != 0) return 0;
  tm.tm_year = yy < 20 ? yy + 100 : yy;
  return uni_mktime(&tm);
}

}  // namespace

extern "C" int32_t uni_month_from_name(const char* text) {
  if (!text) return 12;
  for (int32_t i = 0; i < 12; ++i) {
    // strncmp stops at a terminator, so a text shorter than three characters simply fails to
    // match.
    if (strncmp(text, kMonths[i], 3) == 0) return i;
  }
  return 12;
}

extern "C" uint32_t uni_parse_http_date(const char* text) {
  if (!text) return 0;
  const size_t len = strlen(text);
  // Guarantees that text[3] lies inside the string; a full weekday name has a letter there, the
  // short forms a comma or a space.
  if (len < 4) return 0;
  if (text[3] == ',') return len == kFixdateLen ? parse_fixdate(text) : 0;
  if (text[3] == ' ') return len == kAsctimeLen ? parse_asctime(text) : 0;
  if (len > kRfc850MinLen) return parse_rfc850(text);
  return 0;
}
