// HTTP dates: the three forms, exact shapes, and a round trip through the C library's formatter.
#include "base/time/http_date.h"

#include <gtest/gtest.h>
#include <time.h>

#include <random>

namespace {

TEST(HttpDate, ThreeFormsOfOneMoment) {
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},  // an unknown month is refused
      {"Sun, 06 Nov 1994 08:49:37 GMT ", 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08-49:37 GMT", 0},
      {"Tuesday, 01-Jan-19 00:00:00 GMT", 1546300800},  // 19 means 2019
      {"Friday, 05-Mar-99 01:02:03 GMT", 920595723},
      {"Friday, 02-Jan-20 00:00:00 GMT",
       86400},  // 20 means 1920: before 1970 only the day in the year counts
      {"Sun Nov 6  08:49:37 1994", 0},
      {"Sun", 0},
      {"", 0},
      {"Monday 06-Nov-94", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, uni_parse_http_date(c.text)) << c.text;
  EXPECT_EQ(0u, uni_parse_http_date(nullptr));
  EXPECT_EQ(0, uni_month_from_name("Jan"));
  EXPECT_EQ(11, uni_month_from_name("Dec"));
  EXPECT_EQ(12, uni_month_from_name("jan"));
}

TEST(HttpDate, RoundTripWithStrftime) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    const time_t t = static_cast<time_t>(rng() % 4102444800u);  // up to 2100
    tm g{};
    gmtime_r(&t, &g);
    char fix[64], asc[64];
    strftime(fix, sizeof(fix), "%a, %d %b %Y %H:%M:%S GMT", &g);
    strftime(asc, sizeof(asc), "%a %b %e %H:%M:%S %Y", &g);
    EXPECT_EQ(static_cast<uint32_t>(t), uni_parse_http_date(fix)) << fix;
    EXPECT_EQ(static_cast<uint32_t>(t), uni_parse_http_date(asc)) << asc;
  }
}

}  // namespace
