// Face storage driven through its entry points: feature files checked with openssl, ids that
// would leave the store directory, and the reports and acquaintance sync against the cloud
// double (pictures stored encrypted and opened there, samples served by its object store).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "camera/ai_face/ai_face.h"
#include "cloud/records/gw_records.h"
#include "log_capture.h"
#include "notify_fixture.h"
#include "ss_test_env.h"
#include "tiny_jpeg.h"

using namespace notifyfix;

namespace {

// The length is not a multiple of the 16-byte AES block, so the padding matters: 40 bytes of
// features become a 48-byte file.
constexpr int kFeatureLen = 40;
// Sixteen characters, one for each byte of an AES-128 key, so the openssl check can use them
// directly as the key.
const char* kLocalKey = "a1b2c3d4e5f6a7b8";

// cJSON hands back a heap string, so it is copied before it is freed; a failed print gives an
// empty string.
std::string text(const cJSON* j) {
  char* t = cJSON_PrintUnformatted(j);
  std::string s = t ? t : "";
  cJSON_free(t);
  return s;
}

// Each seed shifts every position by 13, so two seeds never agree at the same index: seed 1 gives
// 13 to 52, seed 2 gives 26 to 65.
std::vector<uint8_t> features(uint8_t seed) {
  std::vector<uint8_t> f(kFeatureLen);
  for (int i = 0; i < kFeatureLen; ++i) f[i] = static_cast<uint8_t>(seed * 13 + i);
  return f;
}

class AiFaceTest : public NotifyTest {
 protected:
  // The activation record that carries the local key goes through the key-value database, so the
  // database must be open in this test's own directory before the record is written.
  void SetUp() override {
    NotifyTest::SetUp();
    // mkdtemp writes the final name into its argument, so the template must be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/gw_ai_face_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    static const uint8_t kKvKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    ws_db_uninit();
    ASSERT_EQ(ws_db_init((dir_ + "/").c_str(), kKvKey, sizeof kKvKey), 0);
    GW_ACTV_IF_S a{};
    std::snprintf(a.lckey, sizeof a.lckey, "%s", kLocalKey);
    ASSERT_EQ(wd_gw_actv_if_write(&a), 0);
    // Only the path is chosen here; the directory itself is not created.
    store_ = dir_ + "/faces";
    ai_face_reset_for_tests();
  }
  // Undone in the reverse order of SetUp: the face state goes before the database, and the
  // database closes before its directory is removed. The sync hook is cleared because a test may
  // have registered one that would outlive it.
  void TearDown() override {
    ai_face_reset_for_tests();
    vexo_ipc_set_local_ai_data_sync_cb(nullptr);
    ws_db_uninit();
    std::filesystem::remove_all(dir_);
    NotifyTest::TearDown();
  }
  std::string dir_, store_;
};

TEST_F(AiFaceTest, FeatureFilesAreTheFeaturesUnderTheLocalKeyInEcb) {
  // Capturing starts before the first call, so the key check at the end covers init, add, read and
  // delete alike.
  LogCapture logs;
  ASSERT_EQ(vexo_ipc_ai_face_db_init(store_.c_str(), kFeatureLen), 0);
  // The getter takes no buffer size, so the array must hold the longest directory that init
  // accepts; a directory of 121 characters is refused.
  char path[128];
  ASSERT_EQ(vexo_ipc_ai_face_get_db_path(path), 0);
  EXPECT_EQ(std::string(path), store_);
  const auto f = features(1);
  ASSERT_EQ(vexo_ipc_ai_face_db_add("123456789012345", f.data()), 0);  // 15 characters
  // An independent reading of the file: AES-128-ECB with PKCS#7 under the local key.
  std::string hex;
  for (const char* c = kLocalKey; *c; ++c) {
    char b[3];
    // Without the cast a byte above 0x7f could be sign-extended and print as eight digits, which
    // would cut the key text wrong.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*c));
    hex += b;
  }
  int status = -1;
  // ECB takes no IV, so the key alone is enough. openssl exits with an error on bad padding, which
  // is why the status is checked as well as the text.
  const std::string plain = sstest::run(
      "openssl enc -d -aes-128-ecb -K " + hex + " -in " + store_ + "/123456789012345", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(plain, std::string(f.begin(), f.end()));

  std::vector<uint8_t> out(kFeatureLen);
  ASSERT_EQ(vexo_ipc_ai_face_db_read("123456789012345", out.data()), 0);
  EXPECT_EQ(out, f);
  const auto g = features(2);  // a second add replaces the features
  ASSERT_EQ(vexo_ipc_ai_face_db_add("123456789012345", g.data()), 0);
  ASSERT_EQ(vexo_ipc_ai_face_db_read("123456789012345", out.data()), 0);
  EXPECT_EQ(out, g);
  EXPECT_EQ(vexo_ipc_ai_face_db_delete("123456789012345"), 0);
  EXPECT_EQ(vexo_ipc_ai_face_db_read("123456789012345", out.data()), -7);
  EXPECT_EQ(vexo_ipc_ai_face_db_delete("123456789012345"), 0);  // no such face: still 0
  EXPECT_EQ(logs.find(kLocalKey), "");
}

TEST_F(AiFaceTest, IdsThatLeaveTheStoreAndCallsBeforeInitAreRefused) {
  const auto f = features(1);
  std::vector<uint8_t> out(kFeatureLen);
  char path[128];
  // The four calls before init must come first, since the store stays initialised once an init has
  // succeeded.
  EXPECT_EQ(vexo_ipc_ai_face_db_add("1", f.data()), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_EQ(vexo_ipc_ai_face_db_read("1", out.data()), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_EQ(vexo_ipc_ai_face_db_delete("1"), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_EQ(vexo_ipc_ai_face_get_db_path(path), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_EQ(vexo_ipc_ai_face_db_init(nullptr, kFeatureLen), -1);
  EXPECT_EQ(vexo_ipc_ai_face_db_init(store_.c_str(), 0), -1);
  EXPECT_EQ(vexo_ipc_ai_face_db_init(std::string(121, 'd').c_str(), kFeatureLen), -1);
  ASSERT_EQ(vexo_ipc_ai_face_db_init(store_.c_str(), kFeatureLen), 0);

  // A victim beside the store that "../victim" would reach.
  std::ofstream(dir_ + "/victim") << "keep";
  // Sixteen characters is one more than the longest id accepted in the test above. A leading dot
  // is refused even without a slash, which also keeps ids apart from the dot-named temporary file
  // that a write uses.
  for (const char* id : {"", "1234567890123456", "../victim", "a/b", ".hidden", "..", "."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(vexo_ipc_ai_face_db_add(id, f.data()), -1);
    EXPECT_EQ(vexo_ipc_ai_face_db_read(id, out.data()), -1);
    EXPECT_EQ(vexo_ipc_ai_face_db_delete(id), -1);
  }
  EXPECT_EQ(vexo_ipc_ai_face_db_add(nullptr, f.data()), -1);
  EXPECT_EQ(vexo_ipc_ai_face_db_add("1", nullptr), -1);
  EXPECT_EQ(vexo_ipc_ai_face_db_read("1", nullptr), -1);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/victim"));
  // Existing is not enough: an add that got through would have replaced the 4 bytes with a 48-byte
  // encrypted file.
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/victim"), 4u);
  // The lambda is called at once and lists what the refused adds left behind. directory_iterator
  // also reports dot files, so a leftover temporary file would fail this too.
  EXPECT_EQ(std::vector<std::string>{}, [&] {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(store_))
      names.push_back(e.path().filename());
    return names;
  }());
}

TEST_F(AiFaceTest, BadFeatureFilesGiveErrorsAndAFailedWriteKeepsTheOldFeatures) {
  ASSERT_EQ(vexo_ipc_ai_face_db_init(store_.c_str(), kFeatureLen), 0);
  const auto f = features(3);
  ASSERT_EQ(vexo_ipc_ai_face_db_add("7", f.data()), 0);
  // Written for a shorter feature length: decrypts, but to the wrong length.
  ASSERT_EQ(vexo_ipc_ai_face_db_init(store_.c_str(), kFeatureLen - 8), 0);
  // Only the first 32 of the 40 bytes are stored. PKCS#7 adds a whole block to an exact multiple,
  // so this file is 48 bytes, just like one of 40 features; its size cannot give it away, only the
  // length after decryption.
  ASSERT_EQ(vexo_ipc_ai_face_db_add("8", f.data()), 0);
  ASSERT_EQ(vexo_ipc_ai_face_db_init(store_.c_str(), kFeatureLen), 0);
  // 0xEE occurs in none of the features used here, so even a partial write to the output by a
  // failing read would show.
  std::vector<uint8_t> out(kFeatureLen, 0xEE);
  const auto untouched = out;
  EXPECT_EQ(vexo_ipc_ai_face_db_read("8", out.data()), OPRT_LOCAL_AI_FACE_LEN_ERR);
  EXPECT_EQ(out, untouched);
  // Not whole blocks, empty, and too long for a feature file.
  const std::map<std::string, std::string> bad = {
      {"9", std::string(33, 'x')}, {"10", ""}, {"11", std::string(4096, 'y')}};
  for (const auto& [id, bytes] : bad) {
    SCOPED_TRACE(id);
    std::ofstream(store_ + "/" + id, std::ios::binary) << bytes;
    // The three files are bad in different ways, so only a negative result is required: 33 bytes
    // is two blocks and one byte, while 4096 is exactly 256 blocks and passes a check for whole
    // blocks.
    EXPECT_LT(vexo_ipc_ai_face_db_read(id.c_str(), out.data()), 0);
    EXPECT_EQ(out, untouched);
  }
  // The write goes beside the file first: when it cannot, the stored features stay.
  std::filesystem::create_directory(store_ + "/.7.tmp");
  // A directory now holds the temporary file's name, so opening that name for writing fails and
  // the add ends before it reaches the real file.
  EXPECT_EQ(vexo_ipc_ai_face_db_add("7", features(4).data()), -7);
  ASSERT_EQ(vexo_ipc_ai_face_db_read("7", out.data()), 0);
  EXPECT_EQ(out, f);
}

std::string b64(const uint8_t* data, size_t n) {
  // Four characters for every three bytes begun, plus the terminator: 4 bytes of input need 4 * 2
  // + 1 = 9.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  base64_encode(data, out.data(), static_cast<int>(n));
  // Going through c_str() ends the result at the terminator; returning the string itself would
  // keep the spare zero byte and spoil the JSON built from it.
  return out.c_str();
}

// Holds its own copy of the picture, so a test can compare it after the callback has returned.
struct Synced {
  uint32_t id;
  std::vector<uint8_t> jpeg;
};
// The hooks are lambdas without captures, so they record into globals; each test clears the one it
// uses before registering its hook.
std::vector<Synced> g_synced;
std::vector<std::string> g_sync_actions;

TEST_F(AiFaceTest, ReportsUploadBothPicturesAndANewFaceGetsTheCloudsId) {
  // The two numbers differ so that the checks can tell which one a report carries: 12 arrives as
  // the known face's id, 77 as the stranger's score.
  AI_FACE_DETECT_S det{77, 12, kTinyJpeg, sizeof kTinyJpeg, kTinyJpeg, sizeof kTinyJpeg};
  uint32_t id = 0;
  EXPECT_EQ(vexo_ipc_ai_face_signed_report(&det), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_EQ(vexo_ipc_ai_face_new_report(&det, &id), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_EQ(vexo_ipc_ai_face_update_cloud_face(), OPRT_LOCAL_AI_FACE_NOT_INIT);
  g_sync_actions.clear();
  ASSERT_EQ(vexo_ipc_ai_face_detect_storage_init(
                [](const char* action, char* ids) {
                  // The hook owns the id list and frees it. The list is appended to the action, so
                  // the plain "update" expected below also shows that no ids were passed.
                  g_sync_actions.emplace_back(std::string(action) + (ids ? ids : ""));
                  cJSON_free(ids);
                },
                nullptr),
            0);
  // Protocol 304 now reaches the application's hook.
  cJSON* m = cJSON_Parse(R"({"data":{"action":"update"}})");
  EXPECT_EQ(vexo_ipc_local_ai_data_sync_parse(m), 0);
  cJSON_Delete(m);
  EXPECT_EQ(g_sync_actions, std::vector<std::string>{"update"});

  // Clears reports left in the cloud double, since the checks below rely on the count and on the
  // order of sending.
  dbl->post("/visitor/reports", R"({"clear":true})");
  LogCapture logs;
  ASSERT_EQ(vexo_ipc_ai_face_signed_report(&det), 0);
  ASSERT_EQ(vexo_ipc_ai_face_new_report(&det, &id), 0);
  // Made before the reports are fetched, so the count of two also shows that this refused call
  // reported nothing.
  EXPECT_EQ(vexo_ipc_ai_face_new_report(&det, nullptr), -1);
  cJSON* r = cJSON_Parse(dbl->post("/visitor/reports", "{}").c_str());
  cJSON* reports = cJSON_GetObjectItem(r, "reports");
  ASSERT_EQ(cJSON_GetArraySize(reports), 2) << text(r);
  const cJSON* known = cJSON_GetArrayItem(reports, 0);
  const cJSON* stranger = cJSON_GetArrayItem(reports, 1);
  EXPECT_EQ(str(known, "kind"), "1");
  EXPECT_EQ(str(known, "body.faceId"), "12");
  // rfind with position 0 tests for a prefix; the rest of the object name is left open.
  EXPECT_EQ(str(known, "body.face").rfind("face/face_", 0), 0u) << str(known, "body.face");
  EXPECT_EQ(str(known, "body.scene").rfind("face/scene_", 0), 0u);
  EXPECT_EQ(str(stranger, "kind"), "2");
  EXPECT_EQ(str(stranger, "body.scores"), "77");
  EXPECT_EQ(str(stranger, "body.feature"), "10");
  EXPECT_EQ(std::to_string(id), str(stranger, "id"));
  const cJSON* rep;
  cJSON_ArrayForEach(rep, reports) {
    const cJSON* pics = cJSON_GetObjectItem(rep, "pictures");
    ASSERT_EQ(cJSON_GetArraySize(pics), 2);
    const cJSON* p;
    // A width can only be read from a valid JPEG, so this shows that the cloud double could open
    // the encrypted picture.
    cJSON_ArrayForEach(p, pics) EXPECT_EQ(str(p, "jpeg.width"), "32") << text(p);
  }
  cJSON_Delete(r);
  EXPECT_EQ(logs.find("SKTEST"), "");  // the store's secret key

  // Without an order the store configuration fails and nothing is uploaded.
  dbl->post("/visitor/order", R"({"errorCode":"ORDER_EXPIRED"})");
  EXPECT_EQ(vexo_ipc_ai_face_signed_report(&det), -5);
  EXPECT_EQ(vexo_ipc_ai_face_update_path(), -2002);
  // Ends the order error, which would otherwise stay set in the cloud double.
  dbl->post("/visitor/order", "{}");
  cJSON* none = cJSON_Parse(dbl->post("/visitor/reports", "{}").c_str());
  // Still the two reports from before: the refused one did not reach the cloud.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(none, "reports")), 2);
  cJSON_Delete(none);
}

TEST_F(AiFaceTest, SyncDownloadsOnlyTheFacesTheStoreLacks) {
  ASSERT_EQ(vexo_ipc_ai_face_db_init(store_.c_str(), kFeatureLen), 0);
  // Id 3 is also in the cloud's list below, so its absence from the synced faces shows that the
  // store was consulted.
  ASSERT_EQ(vexo_ipc_ai_face_db_add("3", features(3).data()), 0);  // already known
  g_synced.clear();
  ASSERT_EQ(vexo_ipc_ai_face_detect_storage_init(
                nullptr,
                [](const AI_FACE_PIC_S* p) {
                  g_synced.push_back({p->face_id, {p->jpeg, p->jpeg + p->len}});
                }),
            0);
  const std::string jpeg = b64(kTinyJpeg, sizeof kTinyJpeg);
  // Three faces with the same picture: 1 is plain, 2 is encrypted and 3 is already stored. Sharing
  // one picture lets both downloads be compared with the same bytes.
  dbl->post("/visitor/faces", R"({"clear":true,"add":[{"id":1,"jpeg_b64":")" + jpeg +
                                  R"("},{"id":2,"jpeg_b64":")" + jpeg +
                                  R"(","encrypt":true},{"id":3,"jpeg_b64":")" + jpeg + R"("}]})");
  LogCapture logs;
  ASSERT_EQ(vexo_ipc_ai_face_update_cloud_face(), 0);
  // Fatal on purpose, because the lines below index both elements.
  ASSERT_EQ(g_synced.size(), 2u);
  const std::vector<uint8_t> want(kTinyJpeg, kTinyJpeg + sizeof kTinyJpeg);
  EXPECT_EQ(g_synced[0].id, 1u);
  EXPECT_EQ(g_synced[1].id, 2u);
  EXPECT_EQ(g_synced[0].jpeg, want);
  EXPECT_EQ(g_synced[1].jpeg, want);  // decrypted with the item's key
  // The item's key and the sample URL's token stay out of the log.
  cJSON* list = cJSON_Parse(dbl->post("/visitor/faces", "{}").c_str());
  const cJSON* item;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(list, "acquaintance")) {
    const std::string key = str(item, "key"), path = str(item, "path");
    // Faces served in plain carry no key, and searching the log for an empty string would prove
    // nothing.
    if (!key.empty()) {
      EXPECT_EQ(logs.find(key), "");
    }
    // Skips the three characters of the marker, so the token's value alone is searched for.
    EXPECT_EQ(logs.find(path.substr(path.find("?t=") + 3)), "");
  }
  cJSON_Delete(list);
}

// Uses no fixture: the parsers are given only JSON and a zeroed output struct, without a store or
// the cloud double.
TEST(AiFaceParse, AcquaintanceItemsAndStoreConfiguration) {
  struct Case {
    const char* json;
    int result;
    uint32_t encrypt;
  } items[] = {
      {R"({"path":"https://h/x.jpg","id":4,"encryption":0})", 0, 0},
      {R"({"path":"https://h/x.jpg","id":4,"encryption":1,"key":"0123456789abcdef"})", 0, 1},
      {R"({"id":4,"encryption":0})", -1, 0},
      {R"({"path":"https://h/x.jpg","encryption":0})", -1, 0},
      {R"({"path":"https://h/x.jpg","id":-1,"encryption":0})", -1, 0},
      {R"({"path":"https://h/x.jpg","id":4})", -1, 0},
      {R"({"path":"https://h/x.jpg","id":4,"encryption":1,"key":"short"})", -1, 0},
  };
  for (const auto& c : items) {
    SCOPED_TRACE(c.json);
    cJSON* j = cJSON_Parse(c.json);
    AI_FACE_DOWNLOAD_PARA_S p{};
    EXPECT_EQ(ai_face_parse_acquaintance(j, &p), c.result);
    // Checked for refused items too: the one with the short key asks for encryption, yet the flag
    // must still be 0 afterwards.
    EXPECT_EQ(p.encrypt, c.encrypt);
    cJSON_Delete(j);
  }
  const std::string long_token(2048, 't');
  struct Cfg {
    std::string json;
    int result;
  } cfgs[] = {
      {R"({"token":"T","bucket":"b","expiration":1700000000,"pathConfig":{"face":"/face"}})", 0},
      {R"({"bucket":"b"})", -803},
      {R"({"token":")" + long_token + R"("})", -803},
      {R"({"token":"T","pathConfig":{}})", -803},
      {R"({"token":"T","sk":")" + std::string(128, 's') + R"("})", -803},
  };
  for (const auto& c : cfgs) {
    // Cut to 60 characters, because one of the configurations holds a token of 2048.
    SCOPED_TRACE(c.json.substr(0, 60));
    cJSON* j = cJSON_Parse(c.json.c_str());
    CLOUD_STORAGE_CFG_S cfg{};
    EXPECT_EQ(ai_face_parse_storage_config(j, &cfg), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(cfg.face_path, "/face");
      // The expiration is a number in the JSON but is kept as text in the configuration.
      EXPECT_STREQ(cfg.expiration, "1700000000");
    }
    cJSON_Delete(j);
  }
  AI_FACE_DOWNLOAD_PARA_S plain{};
  std::snprintf(plain.url, sizeof plain.url, "http://h/x.jpg");
  EXPECT_EQ(vexo_ipc_ai_face_download_pic(&plain), -1);  // only https
}

}  // namespace
