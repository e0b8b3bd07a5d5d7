// Typed records: the serialiser's text, its bounds, and save/restore through the real store.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "base/kvs/kvs.h"
#include "cloud/records/gw_records.h"
#include "platform/tests/scratch_dir.h"

namespace {

// Returns exactly the bytes the serialiser reports, length included, so a stray NUL would show up
// in a comparison. The serialiser allocates the buffer and the caller frees it.
std::string serialize(const DB_FIELD_S* f, uint32_t n) {
  char* t = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(0, __qz_serialize(f, n, &t, &len));
  std::string s(t, len);
  free(t);
  return s;
}

TEST(FieldCodec, TextFormatAndRoundTripAtTypeBounds) {
  int8_t i8 = -128;
  uint8_t u8 = 255;
  int16_t i16 = -32768;
  uint16_t u16 = 65535;
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // spelled as one negated int literal.
  int32_t i32 = -2147483647 - 1;
  uint32_t b = 1;
  char s[8] = "ab";
  // The zero in the middle shows that the length, not a terminator, decides how much is encoded:
  // FF 00 7F becomes "/wB/" in base64.
  uint8_t bytes[3] = {0xFF, 0x00, 0x7F};
  // Each entry points at a local above, so the same table serves for writing the text and for
  // reading it back into those variables.
  DB_FIELD_S f[] = {{"a", DB_INT8, &i8, 1},    {"b", DB_UINT8, &u8, 1},  {"c", DB_INT16, &i16, 2},
                    {"d", DB_UINT16, &u16, 2}, {"e", DB_INT32, &i32, 4}, {"f", DB_BOOL, &b, 4},
                    {"g", DB_STRING, s, 8},    {"h", DB_BYTES, bytes, 3}};
  std::string text = serialize(f, 8);
  // The last comma becomes a blank; no NUL is part of the value.
  EXPECT_EQ(
      R"({"a":-128,"b":255,"c":-32768,"d":65535,"e":-2147483648,"f":true,"g":"ab","h":"/wB/" })",
      text);
  // Cleared first, so the values checked below can only come from the parsed text.
  i8 = 0, u8 = 0, i16 = 0, u16 = 0, i32 = 0, b = 0;
  std::memset(s, 0, sizeof(s));
  std::memset(bytes, 0, sizeof(bytes));
  ASSERT_EQ(0, __qz_deserialize(text.data(), static_cast<uint32_t>(text.size()), f, 8));
  EXPECT_EQ(-128, i8);
  EXPECT_EQ(255, u8);
  EXPECT_EQ(-32768, i16);
  EXPECT_EQ(65535, u16);
  EXPECT_EQ(-2147483647 - 1, i32);
  EXPECT_EQ(1u, b);
  EXPECT_STREQ("ab", s);
  EXPECT_EQ(0xFF, bytes[0]);
  EXPECT_EQ(0x7F, bytes[2]);
  // With no fields there is no trailing comma to turn into a blank, hence a bare "{}". The array
  // has one element only because C++ has no zero-length arrays.
  DB_FIELD_S none[1];
  EXPECT_EQ("{}", serialize(none, 0));
}

TEST(FieldCodec, RestoreRefusals) {
  uint8_t u8 = 7;
  char s[4] = "xy";
  uint8_t bytes[2] = {1, 2};
  // The sizes set the limits tried below: "abcd" needs five bytes with its NUL but s has four, and
  // "AQID" decodes to three bytes where two fit. The members before the bad one are valid, so the
  // code returned belongs to the bad one.
  DB_FIELD_S f[] = {{"u", DB_UINT8, &u8, 1}, {"s", DB_STRING, s, 4}, {"b", DB_BYTES, bytes, 2}};
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {R"({"u":256})", -1},                    // out of range
      {R"({"u":"1"})", -803},                  // wrong JSON type
      {R"({"u":1,"s":"abcd"})", -1},           // string longer than its field
      {R"({"u":1,"s":"ab","b":"AQID"})", -1},  // bytes longer than the field
      {R"(not json)", -802},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, __qz_deserialize(c.text, static_cast<uint32_t>(std::strlen(c.text)), f, 3))
        << c.text;
  // null and absent members clear their fields; lookup ignores letter case.
  const char t[] = R"({"U":5,"s":null})";
  // "U" fills the field named "u", the null empties s, and the missing "b" zeroes the bytes.
  ASSERT_EQ(0, __qz_deserialize(t, sizeof(t) - 1, f, 3));
  EXPECT_EQ(5, u8);
  EXPECT_STREQ("", s);
  EXPECT_EQ(0, bytes[0]);
}

// An independent parser reads the text back. An unescaped quote would end the value early, and a
// bare \y is not a valid JSON escape.
TEST(FieldCodec, QuotesAndBackslashesStayParsable) {
  char url[64] = R"(https://h/p?a="x"\y)";
  DB_FIELD_S f[] = {{"u", DB_STRING, url, 64}};
  std::string text = serialize(f, 1);
  cJSON* j = cJSON_Parse(text.c_str());
  ASSERT_NE(nullptr, j);
  EXPECT_STREQ(R"(https://h/p?a="x"\y)", cJSON_GetObjectItem(j, "u")->valuestring);
  cJSON_Delete(j);
}

// Opens the real store once for the suite, in a scratch directory of its own, and empties it
// before each test. The tests can therefore run in any order.
class RecordStore : public ::testing::Test {
 protected:
  static std::string dir;
  static void SetUpTestSuite() {
    dir = gwtest::scratch_dir("gw-records") + "/";
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(0, ws_db_init(dir.c_str(), key, 16));
  }
  // The checks for absent records (-901) rely on starting from an empty store.
  void SetUp() override { kvs_format(); }
};
std::string RecordStore::dir;

TEST_F(RecordStore, RecordsSurviveAndKeepTheirOrder) {
  GW_WSM_S w{};
  w.nc_tp = 3;
  std::strcpy(w.ssid, "my \"home\" net");
  std::strcpy(w.passwd, "p\\ss");
  w.stat = 2;
  std::strcpy(w.token, "abcd1234");
  std::strcpy(w.region, "AY");
  std::strcpy(w.reg_key, "wxyz");
  ASSERT_EQ(0, wd_gw_wsm_write(&w));
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // The raw value is read beside the typed reader to check the stored text itself. It is copied by
  // length, then handed back with kvs_free_data.
  ASSERT_EQ(0, kvs_read("gw_wsm", &data, &len));
  std::string text(reinterpret_cast<char*>(data), len);
  kvs_free_data(data);
  // Position 0 pins nc_tp as the first member and ssid as the second. The match stops at the
  // opening quote, leaving the stored form of the SSID open.
  EXPECT_EQ(0u, text.find(R"({"nc_tp":3,"ssid":")"));
  EXPECT_NE(std::string::npos,
            text.find(R"("md":0,"random":0,"wfb64":1,"stat":2,"token":"abcd1234")"));
  GW_WSM_S r{};
  ASSERT_EQ(0, wd_gw_wsm_read(&r));
  EXPECT_STREQ(w.ssid, r.ssid);
  EXPECT_STREQ(w.passwd, r.passwd);
  EXPECT_EQ(2, r.stat);

  GW_ACTV_IF_S a{};
  std::strcpy(a.key, "0123456789abcdef");
  std::strcpy(a.hs_url, "https://h/d.json?x=\"1\"");
  std::strcpy(a.time_z, "+01:00");
  ASSERT_EQ(0, wd_gw_actv_if_write(&a));
  GW_ACTV_IF_S ra{};
  ASSERT_EQ(0, wd_gw_actv_if_read(&ra));
  EXPECT_STREQ(a.hs_url, ra.hs_url);
  EXPECT_STREQ(a.key, ra.key);

  GW_DESC_IF_S d{};
  std::strcpy(d.sw_ver, "1.2.3");
  std::strcpy(d.product_key, "pk");
  d.sync = 1;
  ASSERT_EQ(0, wd_gw_desc_if_write(&d));
  GW_DESC_IF_S rd{};
  ASSERT_EQ(0, wd_gw_desc_if_read(&rd));
  EXPECT_STREQ("1.2.3", rd.sw_ver);
  EXPECT_EQ(1u, rd.sync);
}

TEST_F(RecordStore, LegacyWorkStateWithoutBase64) {
  // There is no wfb64 member here, unlike in a record written now, so the SSID and password must
  // come back exactly as stored.
  const char legacy[] =
      R"({"nc_tp":6,"ssid":"plainnet","passwd":"plainpw","md":0,"random":0,"stat":2,"token":"t" })";
  ASSERT_EQ(0, kvs_write("gw_wsm", reinterpret_cast<const uint8_t*>(legacy), sizeof(legacy) - 1));
  GW_WSM_S r{};
  ASSERT_EQ(0, wd_gw_wsm_read(&r));
  EXPECT_STREQ("plainnet", r.ssid);
  EXPECT_STREQ("plainpw", r.passwd);
}

TEST_F(RecordStore, IdentityBoundsAndAbsence) {
  GW_BASE_IF_S b{};
  EXPECT_EQ(-901, wd_gw_base_if_read(&b));
  // Written as raw text to get an over-long uuid of 26 characters into the store. The read must
  // refuse it with -1, distinct from the -901 of a missing record.
  const char long_uuid[] = R"({"uuid":"12345678901234567890123456","auth_key":"k" })";
  ASSERT_EQ(0,
            kvs_write("gw_bi", reinterpret_cast<const uint8_t*>(long_uuid), sizeof(long_uuid) - 1));
  EXPECT_EQ(-1, wd_gw_base_if_read(&b));
}

TEST_F(RecordStore, SubDeviceIteration) {
  DEV_DESC_IF_S d{};
  for (const char* id : {"dev1", "dev2"}) {
    std::strcpy(d.id, id);
    ASSERT_EQ(0, wd_dev_if_write(&d));
  }
  // The read call moves this cursor on: two calls give dev1 and dev2 in the order written, and the
  // third returns -901 as the end of the list.
  uint32_t idx = 0;
  DEV_DESC_IF_S r{};
  ASSERT_EQ(0, wd_dev_if_read(&idx, &r));
  EXPECT_STREQ("dev1", r.id);
  ASSERT_EQ(0, wd_dev_if_read(&idx, &r));
  EXPECT_STREQ("dev2", r.id);
  EXPECT_EQ(-901, wd_dev_if_read(&idx, &r));
  ASSERT_EQ(0, wd_dev_if_delete_all());
  // Back to the start, since a cursor already past the end would give -901 even if the deletion
  // had removed nothing.
  idx = 0;
  EXPECT_EQ(-901, wd_dev_if_read(&idx, &r));
}

}  // namespace
