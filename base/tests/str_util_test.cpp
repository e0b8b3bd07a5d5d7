// String helpers of the base layer against tables of inputs.
#include "base/mem/str_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem/mem_pool.h"

namespace {

// Checks the text and byte helpers against literal inputs and expected results; the tests share no
// state and can run in any order. Several expectations pin down what happens at the edges: text
// shorter than the stated length, null pointers, odd digit counts and searches that find nothing.
TEST(StrUtil, CaseInsensitiveCompareOfALengthBoundText) {
  struct Case {
    const char* a;
    const char* b;
    uint32_t n;
    int32_t want;
  } cases[] = {
      {"Topic", "topic/x", 5, 0},  // a received topic is only n characters long
      {"ab", "ab", 5, -1},         // a ends before n
      {"abc", "abd", 3, 'c' - 'd'}, {"ABC", "abc", 3, 0}, {"abc", "xyz", 0, 0},
  };
  for (const auto& c : cases) {
    const std::string a(c.a), b(c.b);  // distinct buffers: the same pointer compares equal at once
    EXPECT_EQ(c.want, uni_strncasecmp(a.c_str(), b.c_str(), c.n)) << c.a << " " << c.b;
  }
  const char* same = "x";
  EXPECT_EQ(0, uni_strncasecmp(same, same, 9));
  EXPECT_EQ(-1, uni_strcmp("a", "b"));
  EXPECT_EQ(1, uni_strcmp("b", "a"));
  EXPECT_EQ(0, uni_strcmp("a", "a"));
}

TEST(StrUtil, HexBothWays) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  // Two bytes give four digits, and the fifth place holds the terminator.
  char hex[5];
  uni_bin_to_hex(hex, bytes, 2);
  EXPECT_STREQ("0AFF", hex);
  uint8_t back[2] = {};
  uni_hex_to_bin(back, "0aFf7", 5);  // the odd last digit is ignored
  EXPECT_EQ(0x0A, back[0]);
  EXPECT_EQ(0xFF, back[1]);
  EXPECT_EQ(0, uni_hex_char_value('g'));
}

TEST(StrUtil, FindCharBackward) {
  EXPECT_EQ(3, uni_find_char_backward("a/b/c", 0, '/'));
  // The number counts characters skipped from the end: skipping 2 of "a/b/c" starts the search at
  // index 2 and finds the slash at 1.
  EXPECT_EQ(1, uni_find_char_backward("a/b/c", 2, '/'));
  EXPECT_EQ(-2, uni_find_char_backward("abc", 0, '/'));
  EXPECT_EQ(-1, uni_find_char_backward("abc", 3, 'a'));
  EXPECT_EQ(-1, uni_find_char_backward(nullptr, 0, 'a'));
}

TEST(StrUtil, VersionTexts) {
  // Together the two lists fix the limits: a part of 8 digits passes and one of 9 fails, six parts
  // pass and seven fail.
  for (const char* ok : {"1.2.3", "12345678.1", "1", "1.2.3.4.5.6"})
    EXPECT_EQ(1, uni_is_valid_version(ok)) << ok;
  for (const char* bad :
       {"1..2", ".1", "1.", "123456789.1", "1.2.3.4.5.6.7", "", "1.a", "1234567890.1234567890"})
    EXPECT_EQ(0, uni_is_valid_version(bad)) << bad;
  EXPECT_EQ(0, uni_is_valid_version(nullptr));
}

TEST(StrUtil, SortAndDuplicate) {
  uint8_t b[] = {3, 200, 1, 7};
  // 200 is above 127, so a comparison of signed bytes would wrongly sort it first.
  uni_sort_bytes(1, b, 4);
  EXPECT_EQ((std::vector<uint8_t>{1, 3, 7, 200}), std::vector<uint8_t>(b, b + 4));
  uni_sort_bytes(0, b, 4);
  EXPECT_EQ((std::vector<uint8_t>{200, 7, 3, 1}), std::vector<uint8_t>(b, b + 4));
  char* d = uni_strdup("copy");
  EXPECT_STREQ("copy", d);
  Free(d);
  EXPECT_EQ(nullptr, uni_strdup(nullptr));
}

}  // namespace
