/*
 * Checks the 16, 32 and 64-bit readers and writers of both byte orders against bytes written out
 * by hand. The readers are evaluated at compile time, so a wrong one stops the build. The test
 * then runs each writer at an odd offset and reads the value back.
 */
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// One value, the bytes it is in each order, written out by hand.
constexpr uint8_t kBe[8] = {0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87, 0xF8};
constexpr uint8_t kLe[8] = {0xF8, 0x87, 0x06, 0x85, 0x04, 0x83, 0x02, 0x81};

static_assert(plat::get_be16(kBe) == 0x8102);
static_assert(plat::get_be32(kBe) == 0x81028304u);
static_assert(plat::get_be64(kBe) == 0x81028304850687F8ull);
// Narrow little-endian reads take the low end of the value: F8 87 gives 0x87F8, while the
// big-endian read above gets its top, 0x8102.
static_assert(plat::get_le16(kLe) == 0x87F8);
static_assert(plat::get_le32(kLe) == 0x850687F8u);
static_assert(plat::get_le64(kLe) == 0x81028304850687F8ull);

}  // namespace

TEST(ByteOrder, WritesWhatItReadsAtUnalignedOffsets) {
  constexpr uint64_t v = 0x81028304850687F8ull;
  struct Case {
    const char* name;
    // One signature serves every width: the lambdas narrow x to its low bits, so be16 stores 87
    // F8.
    void (*put)(uint8_t*, uint64_t);
    uint64_t (*get)(const uint8_t*);
    int width;
    std::array<uint8_t, 8> want;
  };
  const Case cases[] = {
      {"be16",
       [](uint8_t* p, uint64_t x) { plat::put_be16(p, uint16_t(x)); },
       [](const uint8_t* p) -> uint64_t { return plat::get_be16(p); },
       2,
       {0x87, 0xF8}},
      {"be32",
       [](uint8_t* p, uint64_t x) { plat::put_be32(p, uint32_t(x)); },
       [](const uint8_t* p) -> uint64_t { return plat::get_be32(p); },
       4,
       {0x85, 0x06, 0x87, 0xF8}},
      {"be64",
       [](uint8_t* p, uint64_t x) { plat::put_be64(p, x); },
       [](const uint8_t* p) -> uint64_t { return plat::get_be64(p); },
       8,
       {0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87, 0xF8}},
      {"le16",
       [](uint8_t* p, uint64_t x) { plat::put_le16(p, uint16_t(x)); },
       [](const uint8_t* p) -> uint64_t { return plat::get_le16(p); },
       2,
       {0xF8, 0x87}},
      {"le32",
       [](uint8_t* p, uint64_t x) { plat::put_le32(p, uint32_t(x)); },
       [](const uint8_t* p) -> uint64_t { return plat::get_le32(p); },
       4,
       {0xF8, 0x87, 0x06, 0x85}},
      {"le64",
       [](uint8_t* p, uint64_t x) { plat::put_le64(p, x); },
       [](const uint8_t* p) -> uint64_t { return plat::get_le64(p); },
       8,
       {0xF8, 0x87, 0x06, 0x85, 0x04, 0x83, 0x02, 0x81}},
  };
  for (const auto& c : cases) {
    // Room for a zero byte on each side of the widest write, so a writer that strays by one is
    // caught.
    uint8_t buf[11] = {};
    c.put(buf + 1, v);  // odd offset: nothing may assume alignment
    EXPECT_EQ(0, memcmp(buf + 1, c.want.data(), size_t(c.width))) << c.name;
    EXPECT_EQ(0, buf[0]) << c.name;
    EXPECT_EQ(0, buf[1 + c.width]) << c.name;
    // Shifting a 64-bit value by 64 is undefined, so width 8 gets its mask directly; width 2 gives
    // 0xFFFF.
    const uint64_t mask = c.width == 8 ? ~0ull : (1ull << (8 * c.width)) - 1;
    EXPECT_EQ(v & mask, c.get(buf + 1)) << c.name;
  }
}
