// Signed API codec against vectors worked out independently (hashlib + AES-ECB).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "cloud/api/signed_post.h"

namespace {

const char kSignedCodecKey[] = "0123456789abcdef";
// An array, not a pointer, so that sizeof(kReply) - 1 is the text length. The encoder must produce
// this text, the decoder must accept it, and the tampering cases edit copies of it.
const char kReply[] =
    R"({"result":"6g3iFKnVYbej08Ncydu8tnbGuHQDRMrfim2akJQxBGu0X5se3TmLIQ7UaA/X5K55P6c9mOxy6OYMX3hKFliKZi3R8BLOzoMCGogyv2ZmMxY=","t":1700000001,"sign":"3acbcaf3258479b1","e":true})";

TEST(SignedCodec, GoldenRequest) {
  CLOUD_QUERY_S q{"vexo.device.timer.count", "4.0", nullptr, "devid0001", nullptr, 1700000000};
  std::string query;
  ASSERT_EQ(0, cloud_sign_query(&q, kSignedCodecKey, &query));
  // Parameters stand in name order with sign after them, et=1 comes from the codec, and the uuid
  // and other left null are absent.
  EXPECT_EQ(
      "a=vexo.device.timer.count&devId=devid0001&et=1&t=1700000000&v=4.0&sign="
      "752657eca8537c7db6575deecda490a0",
      query);
  std::string form;
  ASSERT_EQ(0, cloud_encrypt_form(R"({"devId":"devid0001","lastFetchTime":"0"})", 1700000000,
                                  kSignedCodecKey, &form));
  // The time goes into the body as a "t" member: 41 characters plus 15 make 56, which takes four
  // 16-byte blocks, or 128 hex digits.
  EXPECT_EQ(
      "data="
      "73B8519C986CCF8EF51DFDC74A44794A2DAF6E696385FEEBB035F0F103DB74420083175A37DE02ED7DFB1ABCE7A3"
      "DB45D57"
      "087D86CEB16BCAB8490F3969897C2",
      form);
}

TEST(SignedCodec, QueryParametersPresentOnlyWhenGiven) {
  // No version: no "v", and it is not signed either; uuid and other keep their sorted places.
  CLOUD_QUERY_S q{"kora.online.debug.log", nullptr, "uu1", nullptr, R"({"token":"ab"})", 5};
  std::string query;
  ASSERT_EQ(0, cloud_sign_query(&q, "k", &query));
  // Position 0 means the query starts with this text; the sign value itself is left open. The JSON
  // in other goes in as it is, without URL escaping.
  EXPECT_EQ(0u,
            query.find(R"(a=kora.online.debug.log&et=1&other={"token":"ab"}&t=5&uuid=uu1&sign=)"));
  EXPECT_EQ(std::string::npos, query.find("v="));
}

TEST(SignedCodec, BodyTimeMemberAndKeyPadding) {
  std::string a, b;
  // "{}" must become {"t":..}, not {,"t":..}: same cipher text as no body at all.
  ASSERT_EQ(0, cloud_encrypt_form("{}", 7, kSignedCodecKey, &a));
  ASSERT_EQ(0, cloud_encrypt_form(nullptr, 7, kSignedCodecKey, &b));
  EXPECT_EQ(a, b);
  // Keys longer than 16 bytes encrypt with their first 16; shorter ones are zero-padded.
  std::string c, d;
  ASSERT_EQ(0, cloud_encrypt_form(nullptr, 7, "0123456789abcdefXYZ", &c));
  EXPECT_EQ(a, c);
  ASSERT_EQ(0, cloud_encrypt_form(nullptr, 7, "short", &d));
  EXPECT_NE(a, d);
  // A body that is not an object has no place for the time member and is refused.
  EXPECT_EQ(-2, cloud_encrypt_form("no object", 7, kSignedCodecKey, &d));
}

// Later tests build their replies with this encoder, so it is pinned to fixed text here; otherwise
// an error shared by encoder and decoder would cancel out unseen.
TEST(SignedCodec, EncoderMatchesGoldenReply) {
  std::string r;
  ASSERT_EQ(
      0, cloud_encode_reply(
             R"({"t":1700000001,"success":true,"result":{"count":0,"lastFetchTime":1700000000}})",
             1700000001, kSignedCodecKey, &r));
  EXPECT_EQ(kReply, r);
}

TEST(SignedCodec, GoldenReplyDecodes) {
  cJSON* result = nullptr;
  uint32_t t = 0;
  int has_t = 0;
  ASSERT_EQ(
      0, cloud_decode_reply(kReply, sizeof(kReply) - 1, kSignedCodecKey, 1, &result, &t, &has_t));
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(0, cJSON_GetObjectItem(result, "count")->valueint);
  EXPECT_EQ(1, has_t);
  EXPECT_EQ(1700000001u, t);
  cJSON_Delete(result);
}

TEST(SignedCodec, TamperedRepliesRefusedWithoutTakingTime) {
  // -1 is a sign that does not match, -803 a sign or time that is missing or unusable. Each from
  // text must occur in kReply, or find gives npos and replace throws.
  struct Case {
    std::string from, to;
    int want;
  } cases[] = {
      {"3acbcaf3258479b1", "3ACBCAF3258479B1", -1},  // sign compared case-sensitively
      {"3acbcaf3258479b1", "3acbcaf3258479b2", -1},
      {"\"t\":1700000001", "\"t\":1700000002", -1},  // time is covered by the sign
      {"\"sign\":\"3acbcaf3258479b1\",", "", -803},
      {"\"t\":1700000001,", "", -803},
      {"\"t\":1700000001", "\"t\":1E700", -803},  // no 64-bit time (and no undefined cast)
  };
  for (const auto& c : cases) {
    std::string r = kReply;
    r.replace(r.find(c.from), c.from.size(), c.to);
    int has_t = 0;
    uint32_t t = 0;
    cJSON* res = nullptr;
    EXPECT_EQ(c.want, cloud_decode_reply(r.data(), r.size(), kSignedCodecKey, 1, &res, &t, &has_t))
        << c.to;
    EXPECT_EQ(0, has_t);
    EXPECT_EQ(nullptr, res);
  }
}

TEST(SignedCodec, UnsignedRepliesOnlyOverVerifiedTls) {
  const char r[] = R"({"e":false,"t":99,"success":true,"result":{"x":1}})";
  cJSON* res = nullptr;
  // Starts at 1 so that the check below proves the decoder clears it.
  int has_t = 1;
  // The fourth argument says whether the reply came over verified TLS; the same text is refused
  // with 0 and taken with 1.
  EXPECT_EQ(-1, cloud_decode_reply(r, sizeof(r) - 1, kSignedCodecKey, 0, &res, nullptr, &has_t));
  EXPECT_EQ(0, cloud_decode_reply(r, sizeof(r) - 1, kSignedCodecKey, 1, &res, nullptr, &has_t));
  EXPECT_EQ(0, has_t);  // no time from an unsigned reply
  ASSERT_NE(nullptr, res);
  cJSON_Delete(res);
  // An unknown code from an unsigned reply must not read as "unknown error" (which unactivates).
  const char u[] = R"({"e":false,"success":false,"errorCode":"SOMETHING"})";
  // A signed reply with an unknown code gives -933 instead, as the error code table shows.
  EXPECT_EQ(-1, cloud_decode_reply(u, sizeof(u) - 1, kSignedCodecKey, 1, &res, nullptr, nullptr));
}

// Members are looked up whatever their letter case, outside and inside the signed reply, as in
// every other JSON the device reads.
TEST(SignedCodec, MemberNamesInAnyLetterCase) {
  std::string r;
  ASSERT_EQ(0, cloud_encode_reply(R"({"T":1700000001,"Success":true,"RESULT":{"count":3}})",
                                  1700000001, kSignedCodecKey, &r));
  // Only the outer names can be changed after encoding, as the inner ones are encrypted and got
  // their odd case above. The sign still holds, so it does not depend on how these names are
  // spelled.
  for (auto [from, to] : {std::pair{"\"result\":", "\"Result\":"}, std::pair{"\"t\":", "\"T\":"},
                          std::pair{"\"sign\":", "\"SIGN\":"}, std::pair{"\"e\":", "\"E\":"}})
    r.replace(r.find(from), std::strlen(from), to);
  cJSON* res = nullptr;
  uint32_t t = 0;
  int has_t = 0;
  ASSERT_EQ(0, cloud_decode_reply(r.data(), r.size(), kSignedCodecKey, 1, &res, &t, &has_t)) << r;
  EXPECT_EQ(3, cJSON_GetObjectItem(res, "count")->valueint);
  EXPECT_EQ(1, has_t);
  EXPECT_EQ(1700000001u, t);
  cJSON_Delete(res);
  const char refused[] = R"({"E":false,"SUCCESS":false,"ErrorCode":"DEVICE_ALREADY_BIND"})";
  EXPECT_EQ(-949, cloud_decode_reply(refused, sizeof(refused) - 1, kSignedCodecKey, 1, &res,
                                     nullptr, nullptr));
  // res still held the tree deleted above, so the decoder must null it on a refusal, or a caller
  // could free it twice.
  EXPECT_EQ(nullptr, res);
}

TEST(SignedCodec, ErrorCodeTable) {
  // EXPIRE depends on errorMsg: -947 with the message "gone", -803 with none. A code the table
  // does not know falls to -933.
  struct Case {
    const char* code;
    const char* msg;
    int want;
  } cases[] = {
      {"DEV_ID_ILLEGAL", nullptr, -946},
      {"device_has_reset_factory", nullptr, -947},
      {"EXPIRE", "gone", -947},
      {"EXPIRE", nullptr, -803},
      {"GATEWAY_NOT_EXISTS", nullptr, -927},
      {"DEVICE_ALREADY_BIND", nullptr, -949},
      {"REMOTE_API_RUN_UNKNOW_FAILED", nullptr, -2006},
      {"DEVICE_REMOVED", nullptr, -2007},
      {"API_OR_API_VERSION_WRONG", nullptr, -948},
      {"signature error", nullptr, -2008},
      {"DEVICE_IS_NOT_WRONG", nullptr, -2009},
      {"WORK_NO_ALREADY_EXIST", nullptr, -2010},
      {"SOMETHING_NEW", nullptr, -933},
  };
  for (const auto& c : cases) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "success", 0);
    cJSON_AddStringToObject(o, "errorCode", c.code);
    if (c.msg) cJSON_AddStringToObject(o, "errorMsg", c.msg);
    char* txt = cJSON_PrintUnformatted(o);
    std::string reply;
    ASSERT_EQ(0, cloud_encode_reply(txt, 1, kSignedCodecKey, &reply));
    // The reply is signed, so it is accepted with the TLS flag at 0, and null outputs are allowed.
    EXPECT_EQ(c.want, cloud_decode_reply(reply.data(), reply.size(), kSignedCodecKey, 0, nullptr,
                                         nullptr, nullptr))
        << c.code;
    cJSON_free(txt);
    cJSON_Delete(o);
  }
  EXPECT_EQ(-2002, __httpc_parse_storage_err_code("order_expired"));
  // Storage codes have a lookup of their own, with the same -933 for an unknown one.
  EXPECT_EQ(-933, __httpc_parse_storage_err_code("x"));
}

}  // namespace
