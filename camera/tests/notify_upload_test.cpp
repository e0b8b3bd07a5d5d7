// The notification uploads' own rules, without a cloud: URL encoding, the presigned URLs against
// signatures computed independently (Python's hashlib and hmac over the published algorithms),
// fresh keys, and a message that never takes more items than it was made for.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "camera/notify/notify.h"
#include "camera/notify/notify_upload.h"
#include "cloud/upload/cloud_storage.h"

namespace {

// Checks the notification upload helpers from the bottom up, with no network. The encoder is
// tested first because the presigned URLs carry its output in their query strings. One
// configuration builder then feeds three providers at one fixed time, so each expected URL is a
// constant. The last two tests cover the random item keys and the fixed-capacity message those
// items are packed into.
TEST(NotifyUpload, UrlEncodingKeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* in;
    uint32_t max;
    int result;
    const char* out;
  } cases[] = {
      {"a b/c", 100, 0, "a%20b%2Fc"},
      {"AZaz09_.-~", 100, 0, "AZaz09_.-~"},
      {"+=?&%\xff", 100, 0, "%2B%3D%3F%26%25%FF"},
      {"", 100, 0, ""},
      {"abc/def", 4, -1, "abc%2F"},  // cut after max characters
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A byte can grow to three characters (%XX), plus the terminator. The X fill makes a missing
    // terminator fail the comparison, even for the empty input.
    std::string out(3 * strlen(c.in) + 1, 'X');  // exactly what the rule asks the caller for
    // The limit counts input characters, not output: with 4, "abc/" is read and six characters
    // come out, terminated although the result is -1.
    EXPECT_EQ(__url_encode(out.data(), c.in, c.max), c.result);
    EXPECT_STREQ(out.c_str(), c.out);
  }
}

// The token holds a space, slash, plus and equals sign so that a missed encoding shows in the URL.
// The object key brings its own leading slash.
CLOUD_STORAGE_CFG_S vector_cfg(const char* provider) {
  CLOUD_STORAGE_CFG_S c{};
  strcpy(c.provider, provider);
  strcpy(c.ak, "AKID");
  strcpy(c.sk, "se/cr+et");
  strcpy(c.region, "eu-west-1");
  strcpy(c.bucket, "bkt");
  strcpy(c.endpoint, "store.test");
  strcpy(c.token, "to ken/+=");
  strcpy(c.obj_key, "/detect/1700000000.jpeg");
  return c;
}

TEST(NotifyUpload, PresignedUrlsCarryTheStoresSignatures) {
  const uint32_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  CLOUD_STORAGE_CFG_S s3 = vector_cfg("s3");
  UNI_TM_S tm{};
  uni_gmtime(&t, &tm);
  // 64 hex digits and the terminator.
  char sig[65];
  ASSERT_EQ(__s3_presigned_url_build(&tm, &s3, "GET", "1.0", sig), 0);
  EXPECT_STREQ(sig, "05dd17a8109eb8766ef5bb6cf5c0a9e5742735a3360951d77afea2891cf08ffa");
  EXPECT_EQ(notify_presigned_url(&s3, t),
            "https://bkt.store.test/detect/1700000000.jpeg?X-Amz-Security-Token=to%20ken%2F%2B%3D"
            "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%2F20231114%2Feu-west-1%2Fs3"
            "%2Faws4_request&X-Amz-Date=20231114T221320Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host"
            "&bucket=bkt&v=1.0&X-Amz-Signature=" +
                std::string(sig));

  CLOUD_STORAGE_CFG_S oss = vector_cfg("oss");
  // Expiry is absolute here, 1700000000 + 60, where the s3 URL gives a start date and a duration
  // of 60.
  EXPECT_EQ(notify_presigned_url(&oss, t),
            "https://bkt.store.test/detect/1700000000.jpeg?Expires=1700000060&OSSAccessKeyId=AKID"
            "&Signature=gyqo8Qg%2Bkhb2k8PfewS3WuRVBBE%3D&v=1.0&bucket=bkt"
            "&security-token=to%20ken%2F%2B%3D");

  // The account name is joined directly to the endpoint, hence its leading dot, and the bucket
  // moves into the path. The token already is a query string, so it goes in unencoded.
  CLOUD_STORAGE_CFG_S az = vector_cfg("azure");
  strcpy(az.ak, "acct");
  strcpy(az.endpoint, ".blob.store.test");
  strcpy(az.token, "?sv=2021-08-06&sig=abc");
  EXPECT_EQ(notify_presigned_url(&az, t),
            "https://acct.blob.store.test/bkt/detect/1700000000.jpeg?sv=2021-08-06&sig=abc&v=1.0"
            "&bucket=bkt&typath=/detect/1700000000.jpeg");

  // A token of 2047 characters that all need encoding makes a URL three times as long, whole.
  strcpy(s3.token, std::string(2047, '/').c_str());
  std::string url = notify_presigned_url(&s3, t);
  std::string encoded;
  for (int i = 0; i < 2047; ++i) encoded += "%2F";
  // The closing ampersand proves that the token was not cut short.
  EXPECT_NE(url.find("X-Amz-Security-Token=" + encoded + "&"), std::string::npos);
  // 17 is the length of "&X-Amz-Signature=", so exactly the 64 digits must follow.
  EXPECT_EQ(url.size() - url.find("&X-Amz-Signature=") - 17, 64u);
}

TEST(NotifyUpload, FreshKeysAreSixteenHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // No room for a terminator, so the string below is built with an explicit length.
    char k[16];
    __gen_random_key16(k);
    std::string key(k, 16);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{16}"))) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);  // keys made within the same second differ
}

TEST(NotifyUpload, AMessageTakesNoMoreItemsThanItWasMadeFor) {
  NOTIFICATION_MESSAGE_S* m = nullptr;
  EXPECT_EQ(notification_message_malloc(2, &m), 68u + 2 * 289u);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(__message_pack("0123456789abcdef", m), 0);
  // A null key still uses up an item and leaves its key empty.
  EXPECT_EQ(__message_pack(nullptr, m), 0);
  // Both items are taken, so this is refused and the count stays 2.
  EXPECT_EQ(__message_pack(nullptr, m), -1);
  EXPECT_EQ(m->count, 2u);
  EXPECT_STREQ(m->items[0].key, "0123456789abcdef");
  EXPECT_STREQ(m->items[1].key, "");
  EXPECT_EQ(notification_message_free(m), 0);
  EXPECT_EQ(notification_message_free(nullptr), -1);
  EXPECT_EQ(__message_pack(nullptr, nullptr), -1);
  EXPECT_EQ(notification_message_upload(115, nullptr, 5), -1);
}

}  // namespace
