// Parser of the three HTTP date forms (IMF-fixdate, rfc850-date, asctime-date).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// POSIX seconds of an HTTP date; 0 when the text does not match.
uint32_t uni_parse_http_date(const char* text);
// 0 to 11 for "Jan" to "Dec" (first three characters, case-sensitive), 12 otherwise.
int32_t uni_month_from_name(const char* text);

#ifdef __cplusplus
}
#endif
