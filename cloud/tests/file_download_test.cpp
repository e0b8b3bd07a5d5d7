// Firmware file download against the double's file server: ranges, resume, faults, digest.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/http/http_driver.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"

namespace {

// Collects what the downloader hands over, so a test can compare size and content with a clean
// download. With keep_some set, the callback also leaves bytes unconsumed.
struct Sink {
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets;
  bool keep_some = false;
};

// Takes all of buf, or all but 7 bytes when keep_some is set, and reports the rest through remain.
// A 1024-byte block gives use 1017 and remain 7. The block that brings the total to 100000 is
// taken whole, so nothing is left pending at the end.
int sink_cb(void* ctx, uint32_t, uint32_t offset, uint8_t* buf, uint32_t len, uint32_t* remain) {
  auto* s = static_cast<Sink*>(ctx);
  if (offset == 0) s->data.clear();  // a restart from the first byte
  s->offsets.push_back(offset);
  // Optionally leave a tail unconsumed: it must come back first on the next call.
  uint32_t use = s->keep_some && len > 7 && s->data.size() + len < 100000 ? len - 7 : len;
  // Appends without looking at offset, so a repeated or lost stretch shows up as a wrong size or
  // content.
  s->data.insert(s->data.end(), buf, buf + use);
  *remain = len - use;
  return 0;
}

std::string hex_upper(const uint8_t* d, size_t n) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// One double serves the whole suite, so its port and firmware file stay the same while each test
// sets its own faults.
class FileDownload : public ::testing::Test {
 protected:
  static CloudDouble* dbl;
  static std::string sha256;
  static void SetUpTestSuite() {
    dbl = new CloudDouble;
    ASSERT_TRUE(dbl->start());
    ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(dbl->ca_der.c_str()));
    http_set_retry_pause_ms(10);
    // The size 100000 is repeated in sink_cb, in fetch and in the expected ranges (last byte
    // 99999); change them together.
    cJSON* r = cJSON_Parse(
        dbl->control("/firmware", R"({"name":"fw.bin","size":100000,"offer":false})").c_str());
    // Copied into a std::string because valuestring belongs to the tree deleted next.
    sha256 = cJSON_GetObjectItem(r, "sha256")->valuestring;
    cJSON_Delete(r);
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  // Faults and the request log live in the double across tests; without this, the exact request
  // counts below would include earlier downloads.
  void SetUp() override { dbl->control("/clear", "{}"); }
  std::string url() const {
    return "https://localhost:" + std::to_string(dbl->https_port) + "/fw/fw.bin";
  }
  // Downloads into a sink; returns the result and checks the digest against a clean copy.
  int fetch(Sink* s, uint8_t digest[32]) {
    const char key[] = "0123456789abcdef";
    return http_get_file(url().c_str(), 15360, sink_cb, s, 100000,
                         reinterpret_cast<const uint8_t*>(key), 16, digest);
  }
  // The caller owns the returned tree and must delete it.
  static cJSON* files() { return dbl->get("/files"); }
};
CloudDouble* FileDownload::dbl = nullptr;
std::string FileDownload::sha256;

// The resume must count bytes received, not bytes consumed: at the cut the sink may still be
// holding back 7, yet the second range starts at 40000, not 39993.
TEST_F(FileDownload, ResumesAfterCutAtTheReceivedOffset) {
  dbl->control("/file_fault", R"({"mode":"cut","after":40000})");
  Sink s;
  s.keep_some = true;
  uint8_t d1[32], d2[32];
  ASSERT_EQ(0, fetch(&s, d1));
  EXPECT_EQ(100000u, s.data.size());  // the handler got every byte once, pending ones included
  cJSON* log = files();
  ASSERT_EQ(2, cJSON_GetArraySize(log));
  EXPECT_STREQ("bytes=0-99999",
               cJSON_GetObjectItem(cJSON_GetArrayItem(log, 0), "range")->valuestring);
  EXPECT_STREQ("bytes=40000-99999",
               cJSON_GetObjectItem(cJSON_GetArrayItem(log, 1), "range")->valuestring);
  cJSON_Delete(log);
  Sink clean;
  ASSERT_EQ(0, fetch(&clean, d2));
  EXPECT_EQ(0, std::memcmp(d1, d2, 32));
}

// The second request must carry no range at all, and the sink must hold one copy of the file.
TEST_F(FileDownload, NoRangeSupportFetchesTheWholeFileOnce) {
  dbl->control("/file_fault", R"({"mode":"no_ranges"})");
  Sink s;
  uint8_t d[32];
  ASSERT_EQ(0, fetch(&s, d));
  EXPECT_EQ(100000u, s.data.size());
  cJSON* log = files();
  ASSERT_EQ(2, cJSON_GetArraySize(log));
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(cJSON_GetArrayItem(log, 1), "range")));
  cJSON_Delete(log);
}

// The first answer stops at 30000 and the resumed one brings the whole file. Unless delivery
// restarts at offset 0, which empties the sink, it would end with 130000 bytes.
TEST_F(FileDownload, WholeFileAnswerToAResumeStartsAgainFromZero) {
  dbl->control("/file_fault", R"({"mode":"cut","after":30000})");
  dbl->control("/file_fault", R"({"mode":"full_on_resume"})");
  Sink s;
  uint8_t d[32], clean_d[32];
  ASSERT_EQ(0, fetch(&s, d));
  EXPECT_EQ(100000u, s.data.size());
  Sink clean;
  ASSERT_EQ(0, fetch(&clean, clean_d));
  EXPECT_EQ(0, std::memcmp(d, clean_d, 32));  // the digest is over the file, not file + tail
  EXPECT_EQ(s.data, clean.data);
}

TEST_F(FileDownload, ErrorStatusBodyIsNeverImageData) {
  // A count of 25 outlasts the twenty attempts, so no retry can reach a good answer.
  dbl->control("/file_fault", R"({"mode":"status","status":404,"count":25})");
  Sink s;
  uint8_t d[32];
  EXPECT_NE(0, fetch(&s, d));
  EXPECT_TRUE(s.data.empty());
  dbl->control("/clear", "{}");
  // A picture download refuses it the same way.
  dbl->control("/file_fault", R"({"mode":"status","status":500,"count":2})");
  uint8_t buf[1024];
  HTTP_PIC_S pic{0, buf, sizeof(buf), 0};
  EXPECT_NE(0, http_get_pic(url().c_str(), &pic));
}

TEST_F(FileDownload, GivesUpAfterTwentyAttempts) {
  // Thirty faults exceed the limit of twenty, so the download ends by giving up, not because the
  // faults ran out.
  dbl->control("/file_fault", R"({"mode":"cut","after":0,"count":30})");
  Sink s;
  uint8_t d[32];
  EXPECT_NE(0, fetch(&s, d));
  cJSON* log = files();
  EXPECT_EQ(20, cJSON_GetArraySize(log));
  cJSON_Delete(log);
}

TEST_F(FileDownload, OverstatedLengthEndsOnceTheFileIsIn) {
  dbl->control("/file_fault", R"({"mode":"wrong_length","count":30})");
  Sink s, clean;
  uint8_t d[32], cd[32];
  EXPECT_EQ(0, fetch(&s, d));
  cJSON* log = files();
  // A second entry would mean the downloader asked again for bytes the file does not have.
  EXPECT_EQ(1, cJSON_GetArraySize(log));
  cJSON_Delete(log);
  // Drops the faults still queued, so the comparison download gets a correct length.
  dbl->control("/clear", "{}");
  ASSERT_EQ(0, fetch(&clean, cd));
  EXPECT_EQ(0, std::memcmp(d, cd, 32));
}

TEST_F(FileDownload, DigestIsHmacOfTheUpperHexSha) {
  Sink s;
  uint8_t d[32];
  ASSERT_EQ(0, fetch(&s, d));
  // The file's SHA-256 as the double (Python) computed it, written in upper-case hex.
  std::string upper = sha256;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  uint8_t want[32];
  const char key[] = "0123456789abcdef";
  // The HMAC message is the 64-character hex text, not the 32 raw hash bytes, and the key must
  // match the one in fetch.
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                  reinterpret_cast<const uint8_t*>(key), 16,
                  reinterpret_cast<const uint8_t*>(upper.data()), upper.size(), want);
  EXPECT_EQ(hex_upper(want, 32), hex_upper(d, 32));
}

}  // namespace
