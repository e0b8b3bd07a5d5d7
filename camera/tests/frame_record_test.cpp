// The stored-frame record codec and the ".info" text: bytes written out by hand, the limits of
// the reader, and what the info parser makes of odd files.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/frame_record/frame_record.h"
#include "camera/stream_storage/ss_info.h"

namespace {

using camera::frame_record::ReadResult;

TEST(FrameRecord, HeadIsLittleEndianFieldByField) {
  // The three wider fields use a different value in each of their bytes, so a swapped byte order
  // or a field at the wrong offset shows up in the comparison.
  const MEDIA_FRAME_HEAD_S head{1, 0x01020304, 0x1122334455667788ull, 0x0102030405060708ull};
  uint8_t bytes[24];
  camera::frame_record::encode_head(head, bytes);
  const uint8_t expect[24] = {0x01, 0,    0,    0,    0x04, 0x03, 0x02, 0x01,
                              0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                              0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(bytes, expect, 24));
  const MEDIA_FRAME_HEAD_S back = camera::frame_record::decode_head(bytes);
  EXPECT_EQ(back.type, head.type);
  EXPECT_EQ(back.size, head.size);
  EXPECT_EQ(back.timestamp, head.timestamp);
  EXPECT_EQ(back.pts, head.pts);
}

TEST(FrameRecord, AppendStopsAtCapacityAndReadRefusesCutOrOversizedRecords) {
  // Room for exactly two records, 24 + 3 and 24 + 2 bytes, 53 in all: the second append must
  // succeed while filling the buffer to its last byte.
  std::vector<uint8_t> buf(24 + 3 + 24 + 2);
  size_t used = 0;
  const uint8_t a[3] = {1, 2, 3}, b[2] = {9, 8};
  ASSERT_TRUE(camera::frame_record::append(buf.data(), buf.size(), &used, {3, 3, 1000, 8}, a));
  ASSERT_TRUE(camera::frame_record::append(buf.data(), buf.size(), &used, {1, 2, 1040, 9}, b));
  EXPECT_EQ(used, buf.size());
  EXPECT_FALSE(camera::frame_record::append(buf.data(), buf.size(), &used, {0, 0, 1, 1},
                                            a));  // no room for a head
  // A refused append leaves the count alone, so the buffer still ends on a whole record.
  EXPECT_EQ(used, buf.size());

  // Each read moves the offset past its record, 0 to 27 to 53; standing exactly at the length is
  // the end, not a truncation.
  size_t off = 0;
  camera::frame_record::Record r{};
  ASSERT_EQ(camera::frame_record::read(buf.data(), buf.size(), &off, 100, &r), ReadResult::kRecord);
  EXPECT_EQ(r.head.type, 3u);
  EXPECT_EQ(0, std::memcmp(r.payload, a, 3));
  ASSERT_EQ(camera::frame_record::read(buf.data(), buf.size(), &off, 100, &r), ReadResult::kRecord);
  EXPECT_EQ(r.head.timestamp, 1040u);
  EXPECT_EQ(camera::frame_record::read(buf.data(), buf.size(), &off, 100, &r), ReadResult::kEnd);

  // Each case reads the first record of the same buffer, 27 bytes long, through a shorter length
  // or a smaller payload limit. A payload equal to the limit passes: 3 with max 3.
  struct Case {
    size_t len;
    uint32_t max;
    ReadResult expect;
  } cases[] = {
      {23, 100, ReadResult::kTruncated},  // a cut head
      {26, 100, ReadResult::kTruncated},  // a payload one byte short
      {27, 2, ReadResult::kTooBig},       // above the caller's limit
      {27, 3, ReadResult::kRecord},
  };
  for (const auto& c : cases) {
    off = 0;
    EXPECT_EQ(camera::frame_record::read(buf.data(), c.len, &off, c.max, &r), c.expect) << c.len;
    // Only a whole record moves the offset; after a refusal it still points at the record's head.
    EXPECT_EQ(off, c.expect == ReadResult::kRecord ? 27u : 0u);
  }
}

TEST(SsInfo, TextIsFormattedJsonInMemberOrder) {
  char* text = camera::ss::info_text(7, 4);
  ASSERT_NE(text, nullptr);
  // The version is not an argument: info_text writes the 1 itself.
  EXPECT_STREQ(text, "{\n\t\"version\":\t1,\n\t\"eventType\":\t7,\n\t\"codec\":\t4\n}");
  camera::ss::SsInfo info;
  EXPECT_EQ(camera::ss::info_parse(text, std::strlen(text), &info), 0);
  EXPECT_EQ(info.event_type, 7u);
  EXPECT_EQ(info.codec, 4u);
  // The text belongs to the caller and goes back through cJSON's own free.
  cJSON_free(text);
}

TEST(SsInfo, MissingOrOddMembersKeepTheirDefaults) {
  // Only a text that is not a JSON object fails. An unusable member is skipped on its own: with
  // "x" as eventType the type stays 0, yet version 2 and codec 4 are taken.
  struct Case {
    const char* text;
    int rc;
    uint32_t version, type, codec;
  } cases[] = {
      {"not json", -1, 1, 0, 2},
      {"[1,2]", -1, 1, 0, 2},
      {"{}", 0, 1, 0, 2},
      {"{\"eventType\":3}", 0, 1, 3, 2},
      {"{\"version\":2,\"eventType\":\"x\",\"codec\":4}", 0, 2, 0, 4},
      {"{\"eventType\":-1,\"codec\":1e300}", 0, 1, 0, 2},  // no number that does not fit a u32
      {"{\"eventType\":4294967295}", 0, 1, 4294967295u, 2},
  };
  for (const auto& c : cases) {
    // A new object per case, so values parsed from the previous text cannot pass for defaults.
    camera::ss::SsInfo info;
    EXPECT_EQ(camera::ss::info_parse(c.text, std::strlen(c.text), &info), c.rc) << c.text;
    EXPECT_EQ(info.version, c.version) << c.text;
    EXPECT_EQ(info.event_type, c.type) << c.text;
    EXPECT_EQ(info.codec, c.codec) << c.text;
  }
  // A text without its terminator is read within its length.
  const char cut[] = {'{', '}', 'x'};
  camera::ss::SsInfo info;
  EXPECT_EQ(camera::ss::info_parse(cut, 2, &info), 0);
}

}  // namespace
