// The API catalogue against the cloud double: every call signed, timed and encrypted as the
// cloud checks it, and the replies taken as the device must take them.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/os/system.h"
#include "cloud/api/camera_api.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_clock.h"
#include "cloud/api/region.h"
#include "cloud/api/signed_post.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"

namespace {

// Both constants go to the double and into the gateway record in SetUpTestSuite, so the two sides
// hold the same identity and key.
const char kUuid[] = "uuid0123456789abcd";
const char kAuth[] = "AuthKey0123456789abcdefABCDEF012";

// All tests share one double and the one gateway record, both prepared once in SetUpTestSuite, so
// what a test leaves behind is seen by the next. A test drives a device call, then reads back
// through last_ok or last_body what the double recorded of it. The tests that script a fault for
// an API end by posting that API's name with no "fault" member, so that later calls to it are
// answered normally.
class CloudApiTest : public ::testing::Test {
 protected:
  static CloudDouble* dbl;

  static void SetUpTestSuite() {
    dbl = new CloudDouble;
    // The third argument starts with "AY" and goes on with "abcd1234"; the record below keeps
    // those two pieces apart, as region and token. The double has to be up, with its address
    // installed, before discovery runs further down.
    ASSERT_TRUE(dbl->start_for_device(kUuid, kAuth, "AYabcd1234wxyz"));
    GW_CNTL_S* g = get_gw_cntl();
    // The lock covers both the wipe and the fill, so a reader that takes the same lock cannot find
    // the record half written. The memsets drop whatever an earlier user of this process-wide
    // record left, and fields not filled here stay zero.
    gw_cntl_rec_lock();
    std::memset(&g->gw_base, 0, sizeof(g->gw_base));
    std::memset(&g->gw_wsm, 0, sizeof(g->gw_wsm));
    std::memset(&g->gw_actv, 0, sizeof(g->gw_actv));
    std::memset(&g->gw_if, 0, sizeof(g->gw_if));
    std::strcpy(g->gw_base.uuid, kUuid);
    std::strcpy(g->gw_base.auth_key, kAuth);
    std::strcpy(g->gw_wsm.token, "abcd1234");
    std::strcpy(g->gw_wsm.region, "AY");
    std::strcpy(g->gw_if.sw_ver, "1.0.0");
    std::strcpy(g->gw_if.dev_sw_ver, "1.0.0");
    std::strcpy(g->gw_if.product_key, "pk0123456789abcd");
    std::strcpy(g->gw_if.pv, "2.2");
    std::strcpy(g->gw_if.bv, "30.01");
    gw_cntl_rec_unlock();
    // Discovery then activation, as the device does before any other call.
    ASSERT_EQ(0, http_gw_get_cloud_url());
    // The reply tree belongs to this function. The valuestring pointers read below point into it,
    // so the key and the id are copied out before it is deleted.
    cJSON* r = nullptr;
    ASSERT_EQ(0, http_gw_active_v41(&r));
    ASSERT_NE(nullptr, r);
    // The lock was released before the two calls to the cloud and is taken again just for storing
    // their results.
    gw_cntl_rec_lock();
    // snprintf bounds the copy by the field's size and always ends it with a zero; a longer key
    // would be cut rather than run into the next field.
    std::snprintf(g->gw_actv.key, sizeof(g->gw_actv.key), "%s",
                  cJSON_GetObjectItem(r, "secKey")->valuestring);
    std::snprintf(g->gw_if.id, sizeof(g->gw_if.id), "%s",
                  cJSON_GetObjectItem(r, "devId")->valuestring);
    // The state changes under the same lock as the key and the id, so a reader holding the lock
    // that sees GW_ACTIVED also finds both of them filled.
    g->gw_wsm.stat = GW_ACTIVED;
    gw_cntl_rec_unlock();
    cJSON_Delete(r);
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }

  // The last request of an API as the double saw it; checks that it passed every check.
  static cJSON* last_ok(const char* api) {
    // The caller owns the returned record and must delete it, which is why calls made just for the
    // check are wrapped in cJSON_Delete. The checks are EXPECTs, so a failed one is reported and
    // the test still goes on with a usable object.
    cJSON* reqs = double_requests_of(*dbl, api);
    int n = cJSON_GetArraySize(reqs);
    EXPECT_GT(n, 0) << api;
    // A deep copy is needed because the list it comes from is freed on the next line. With no
    // request recorded an empty object stands in: the lookups below then give null, "ok" counts as
    // not true, and nothing is dereferenced.
    cJSON* last = n ? cJSON_Duplicate(cJSON_GetArrayItem(reqs, n - 1), 1) : cJSON_CreateObject();
    cJSON_Delete(reqs);
    // "error" may be absent; cJSON_IsString is false for a null item, so the message then ends in
    // an empty text.
    cJSON* err = cJSON_GetObjectItem(last, "error");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(last, "ok")))
        << api << ": " << (cJSON_IsString(err) ? err->valuestring : "");
    return last;
  }
  // One body member of the last request of an API (which must have passed the checks).
  static std::string last_body(const char* api, const char* member) {
    // The text is copied into a std::string before the record that holds it is freed.
    cJSON* rec = last_ok(api);
    std::string s = body_str(rec, member);
    cJSON_Delete(rec);
    return s;
  }
  // A string member comes back as its bare text, anything else as compact JSON: the number 30
  // gives "30" and true gives "true". An explicit JSON null gives "null", while an absent member
  // gives "", because cJSON prints nothing for a null pointer; a check can therefore tell the two
  // apart.
  static std::string body_str(cJSON* rec, const char* member) {
    cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(rec, "body"), member);
    if (cJSON_IsString(v)) return v->valuestring;
    char* t = cJSON_PrintUnformatted(v);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
  }
};
CloudDouble* CloudApiTest::dbl = nullptr;

TEST_F(CloudApiTest, DiscoveryAndActivationStoreWhatTheCloudSent) {
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  EXPECT_EQ(dbl->api_url(), a.hs_url);
  EXPECT_STREQ("localhost", a.mqs_url);
  EXPECT_STREQ("+01:00", a.time_z);
  EXPECT_STREQ("[[1711846800,1729990800]]", a.s_time_z);
  cJSON* cfg = last_ok("vexo.device.config.get");
  // "other" travels unescaped in the query and is covered by the sign.
  bool found = false;
  cJSON* p;
  // The double lists the query as pairs, each a two-element array with the name at index 0 and the
  // value at index 1.
  cJSON_ArrayForEach(p, cJSON_GetObjectItem(cfg, "query")) {
    if (std::strcmp(cJSON_GetArrayItem(p, 0)->valuestring, "other") == 0) {
      EXPECT_STREQ(R"({"token":"abcd1234","region":"AY"})", cJSON_GetArrayItem(p, 1)->valuestring);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  cJSON_Delete(cfg);
  cJSON* act = last_ok("vexo.device.active");
  EXPECT_EQ("abcd1234", body_str(act, "token"));
  EXPECT_EQ("2.2", body_str(act, "protocolVer"));
  // body_str returns the same text whether a member travelled as a string holding JSON or as
  // nested JSON, so this and the next check fix the content and the member order, not the way it
  // was wrapped.
  EXPECT_EQ("{\"isFK\":false}", body_str(act, "options"));
  EXPECT_EQ(R"([{"type":9,"softVer":"1.0.0","online":true}])", body_str(act, "modules"));
  EXPECT_NE(std::string::npos, body_str(act, "skillParam").find("\"sdk_version\":\"4.8.10\""));
  cJSON_Delete(act);
}

TEST_F(CloudApiTest, GatewayCatalogue) {
  cJSON* r = nullptr;
  EXPECT_EQ(0, http_gw_timer_get(0, 30, &r));
  cJSON_Delete(r);
  cJSON* rec = last_ok("vexo.device.timer.get");
  EXPECT_EQ("30", body_str(rec, "limit"));
  cJSON_Delete(rec);
  // The pointer is cleared before a call that fills it, so that a call which stores nothing leaves
  // null and not the tree freed just above. cJSON_Delete accepts null, so the clean-up needs no
  // test of its own.
  r = nullptr;
  EXPECT_EQ(0, http_gw_timer_cnt(0, &r));
  ASSERT_NE(nullptr, r);
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(r, "count")));
  cJSON_Delete(r);
  cJSON_Delete(last_ok("vexo.device.timer.count"));

  EXPECT_EQ(0, gw_reset_by_gwid());
  rec = last_ok("vexo.device.reset");
  // Only the time member goes with the reset.
  EXPECT_EQ(1, cJSON_GetArraySize(cJSON_GetObjectItem(rec, "body")));
  cJSON_Delete(rec);

  EXPECT_EQ(0, http_gw_upgrd_stat_update(0, 2));
  rec = last_ok("vexo.device.upgrade.status.update");
  EXPECT_EQ("2", body_str(rec, "upgradeStatus"));
  cJSON_Delete(rec);
  EXPECT_EQ(0, http_gw_update_version_v41());
  rec = last_ok("vexo.device.versions.update");
  // A search and not an equality, so other entries may stand beside this one in the list.
  EXPECT_NE(std::string::npos, body_str(rec, "versions").find(R"({"type":9,"softVer":"1.0.0"})"));
  cJSON_Delete(rec);
  char skill[256] = "";
  // ASSERT, since the text written here is the body of the next call and there is no point in
  // sending an unfilled buffer.
  ASSERT_EQ(0, ipc_get_skill_str(skill, sizeof(skill)));
  EXPECT_EQ(0, http_dev_update_skill(nullptr, skill));
  cJSON_Delete(last_ok("vexo.device.skill.update"));

  r = nullptr;
  EXPECT_EQ(0, http_dynamic_cfg_get(&r));
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("ack-1", cJSON_GetObjectItem(r, "ackId")->valuestring);
  cJSON_Delete(r);
  EXPECT_EQ(0, httpc_dynamic_cfg_ack("ack-1"));
  cJSON_Delete(last_ok("vexo.device.dynamic.config.ack"));

  EXPECT_EQ(0, http_put_rst_log());
  rec = last_ok("kora.online.debug.log");
  EXPECT_EQ(uni_get_reset_reason(), body_str(rec, "data"));  // the adapter's own text
  cJSON* p;
  // This call must carry no "v" pair, so the name of each query pair is compared.
  cJSON_ArrayForEach(p, cJSON_GetObjectItem(rec, "query"))
      EXPECT_STRNE("v", cJSON_GetArrayItem(p, 0)->valuestring);
  cJSON_Delete(rec);

  r = nullptr;
  EXPECT_EQ(0, http_get_self_oss_info(1, &r));
  cJSON_Delete(r);
  rec = last_ok("vexo.device.storage.config.get");
  EXPECT_EQ("MediaStor", body_str(rec, "type"));
  cJSON_Delete(rec);
  // The v10 variant takes the address, device id and key as arguments, so they are first copied
  // out of the gateway record. The id and key are the ones activation stored.
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  char id[26];
  gw_get_dev_id_copy(id);
  r = nullptr;
  EXPECT_EQ(0, httpc_get_self_oss_info_v10(http_url(), id, a.key, 1, &r));
  cJSON_Delete(r);
  // The flag is passed as the integer 1 but must arrive as a JSON boolean; a number would read
  // back as "1" here.
  EXPECT_EQ("true", last_body("vexo.device.storage.config.get", "withVideoDataStorage"));

  // A sub-device's versions: its attributes, then its own type, as the cloud's types.
  const GW_ATTACH_ATTR_T attrs[] = {{1, "2.0.1"}, {4, "0.9"}};
  // Attribute types 1 and 4 come out as 9 and 1, and the sub-device's own type 2 comes out as 3.
  // The own version is an early argument but the last entry of the list.
  EXPECT_EQ(0, http_dev_update_version("sub1", "3.0.0", 2, attrs, 2));
  EXPECT_EQ(
      R"([{"type":9,"softVer":"2.0.1"},{"type":1,"softVer":"0.9"},{"type":3,"softVer":"3.0.0"}])",
      last_body("vexo.device.versions.update", "versions"));
  // The two refusals differ: a version of 500 characters gives -1, a missing id gives -2.
  std::string long_ver(500, '1');
  EXPECT_EQ(-1, http_dev_update_version("sub1", long_ver.c_str(), 0, nullptr, 0));
  EXPECT_EQ(-2, http_dev_update_version(nullptr, "1.0", 0, nullptr, 0));

  // Texts that need escaping survive as JSON (the reset reason, skills, logs...).
  EXPECT_EQ(0, http_gw_property_save(R"({"k":"a \"quoted\" value"})"));
  cJSON_Delete(last_ok("vexo.device.property.save"));
  EXPECT_EQ(0, http_upload_timer_log(R"({"log":1})"));
  cJSON_Delete(last_ok("vexo.device.timer.log.upload"));
  EXPECT_EQ(0, http_put_cloud_config(R"({"cfg":1})"));
  cJSON_Delete(last_ok("vexo.device.construction.config.upload"));
  // This goes to the same API as the call before it. Reading back 2 and not 1 shows that the
  // record checked is that of the second call.
  EXPECT_EQ(0, vexo_iot_put_cloud_config(R"({"cfg":2})"));
  EXPECT_EQ("2", last_body("vexo.device.construction.config.upload", "cfg"));

  // Starting from -1 shows that the 0 checked below was written by the call and was not there
  // already.
  int st = -1;
  EXPECT_EQ(0, http_gw_get_delete_status(&st));
  EXPECT_EQ(0, st);
  cJSON_Delete(last_ok("vexo.device.delete.status.get"));

  r = nullptr;
  EXPECT_EQ(0, httpc_iot_certificate_get_v10(&r, "bucket.localhost"));
  cJSON_Delete(r);
  EXPECT_EQ("bucket.localhost", last_body("vexo.device.domain.certificate.get", "domain"));
  r = nullptr;
  EXPECT_EQ(0, httpc_iot_cloud_storage_encrypt_key_get(&r));
  ASSERT_NE(nullptr, r);
  cJSON* keys = double_keys(dbl->dir);  // the double folder's own, for an activated device only
  ASSERT_NE(nullptr, keys);
  EXPECT_STREQ(cJSON_GetObjectItem(keys, "storage_key")->valuestring,
               cJSON_GetObjectItem(r, "encryptKey")->valuestring);
  cJSON_Delete(keys);
  cJSON_Delete(r);
  r = nullptr;
  EXPECT_EQ(0, http_get_dev_token_create(&r));
  cJSON_Delete(r);
  r = nullptr;
  EXPECT_EQ(0, http_get_restriction_config(&r));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1024, cJSON_GetObjectItem(cJSON_GetObjectItem(r, "storage"), "mtu")->valueint);
  cJSON_Delete(r);

  ASSERT_EQ(0, httpc_ipc_log_up_init());
  // The formatted line contains quotes, which have to be escaped for the body to stay valid JSON;
  // last_ok then confirms that the double accepted it.
  EXPECT_EQ(0, httpc_ipc_log_up(__FILE__, __LINE__, __func__, 1, "line %d with \"quotes\"", 7));
  rec = last_ok("vexo.device.log.report");
  EXPECT_EQ("ipc_log", body_str(rec, "type"));
  cJSON_Delete(rec);
  // A line of 6000 characters must give -1; the short line above gave 0.
  std::string big(6000, 'x');
  EXPECT_EQ(-1, httpc_ipc_log_up(__FILE__, __LINE__, __func__, 2, "%s", big.c_str()));
}

TEST_F(CloudApiTest, UpgradeQueries) {
  // The image is set on the double before any query, because both the ordered and the silent query
  // below expect an offer.
  dbl->control("/firmware", R"({"name":"fw.bin","size":5000,"version":"2.0.0"})");
  cJSON* r = nullptr;
  EXPECT_EQ(0, http_gw_check_upgrade_info(0, &r));
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("2.0.0", cJSON_GetObjectItem(r, "version")->valuestring);
  cJSON_Delete(r);
  r = nullptr;
  EXPECT_EQ(0, http_get_self_fm_ug_info(nullptr, &r));
  ASSERT_NE(nullptr, r);
  cJSON_Delete(r);
  cJSON* rec = last_ok("vexo.device.upgrade.silent.get");
  // A null sub-device id is sent as an explicit JSON null. Had the member been left out, body_str
  // would give "" and not "null".
  EXPECT_EQ("null", body_str(rec, "subId"));
  cJSON_Delete(rec);

  // Once the device said it upgrades, the silent check no longer offers that image (this board
  // installs nothing, so it would upgrade again at every start); an order still gets it.
  EXPECT_EQ(0, http_gw_upgrd_stat_update(0, 2));
  r = nullptr;
  EXPECT_EQ(0, http_get_self_fm_ug_info(nullptr, &r));
  // No offer may show as no result at all or as a JSON null, and either is accepted.
  EXPECT_TRUE(r == nullptr || cJSON_IsNull(r));
  cJSON_Delete(r);
  r = nullptr;
  EXPECT_EQ(0, http_gw_check_upgrade_info(0, &r));
  EXPECT_NE(nullptr, r);
  cJSON_Delete(r);
}

TEST_F(CloudApiTest, CameraCatalogue) {
  cJSON* r = nullptr;
  EXPECT_EQ(0, http_ipc_p2p_cfg_get(4, &r));
  cJSON_Delete(r);
  EXPECT_EQ("4", last_body("vexo.device.ipc.p2p.config.get", "type"));
  r = nullptr;
  // The quote in the password tests the escaping. The text read back has been parsed by then, so
  // it equals the input only if it was escaped exactly once on the way.
  EXPECT_EQ(0, http_ipc_p2p_passwd_update("pa\"ss", &r));
  cJSON_Delete(r);
  EXPECT_EQ("pa\"ss", last_body("vexo.device.ipc.password.update", "password"));
  // The position in this table is the kind passed to the call: 0 is upload start, 1 upload stop, 2
  // the event report. Reordering the names breaks the match with k, and 3, the first kind past the
  // end, is refused with -2 below.
  const char* apis[] = {"vexo.device.ipc.media.storage.notify.upload.start",
                        "vexo.device.ipc.media.storage.notify.upload.stop",
                        "vexo.device.ipc.media.storage.report.event"};
  for (int k = 0; k < 3; ++k) {
    r = nullptr;
    EXPECT_EQ(0, http_ipc_cloud_storage_event_notify(k, R"({"ev":1})", &r));
    cJSON_Delete(r);
    cJSON_Delete(last_ok(apis[k]));
  }
  EXPECT_EQ(-2, http_ipc_cloud_storage_event_notify(3, "{}", &r));
  r = nullptr;
  EXPECT_EQ(0, http_ipc_ai_face_storage_config_get(&r));
  cJSON_Delete(r);
  r = nullptr;
  EXPECT_EQ(0, http_ipc_get_motion_storage_config(&r));
  cJSON_Delete(r);
  r = nullptr;
  EXPECT_EQ(0, http_ipc_ai_face_op(0, nullptr, &r));
  ASSERT_NE(nullptr, r);
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(r, "acquaintance")));
  cJSON_Delete(r);
  r = nullptr;
  // The kind picks the API: 1 goes to the face report and 2 to the new stranger report, while 0
  // above fetched a list.
  EXPECT_EQ(0, http_ipc_ai_face_op(1, R"({"face":1})", &r));
  cJSON_Delete(last_ok("vexo.device.ai.face.report"));
  EXPECT_EQ(0, http_ipc_ai_face_op(2, R"({"face":2})", &r));
  cJSON_Delete(r);
  cJSON_Delete(last_ok("vexo.device.ai.face.new.stranger.report"));
  // Kind 3 sends nothing.
  cJSON* before = double_requests_of(*dbl, "vexo.device.ai.face.report");
  EXPECT_EQ(0, http_ipc_ai_face_op(3, "{}", &r));
  cJSON* after = double_requests_of(*dbl, "vexo.device.ai.face.report");
  EXPECT_EQ(cJSON_GetArraySize(before), cJSON_GetArraySize(after));
  cJSON_Delete(before);
  cJSON_Delete(after);
  EXPECT_EQ(-2, httpc_ipc_preset_set(3, "{}", &r));
}

TEST_F(CloudApiTest, CameraStorageAndAiQueries) {
  // One row is one call with one body member to check. Lambdas without captures convert to plain
  // function pointers, so a row can fix the extra arguments inside its lambda, while functions
  // that already take just the result pointer are named directly.
  struct Case {
    const char* name;
    int (*call)(cJSON**);
    const char* api;
    const char* member;  // body member checked, or NULL
    const char* value;
  } cases[] = {
      {"human detect", [](cJSON** r) { return httpc_ipc_storage_config_get_v2(0, r); },
       "vexo.device.storage.config.get", "type", "HumanDetect"},
      {"preset", [](cJSON** r) { return httpc_ipc_storage_config_get_v2(1, r); },
       "vexo.device.storage.config.get", "type", "Preset"},
      {"ai store", httpc_ipc_ai_storage_config_get_v2, "vexo.device.storage.config.get", "type",
       "Ai"},
      {"without video store", [](cJSON** r) { return httpc_ipc_get_self_oss_info_v10(0, r); },
       "vexo.device.storage.config.get", "withVideoDataStorage", "false"},
      {"camera storage, caller's body",
       [](cJSON** r) { return httpc_ipc_oss_storage_cfg_get_v10(R"({"kind":"x"})", r); },
       "vexo.device.ipc.storage.config.get", "kind", "x"},
      {"camera storage, no body",
       [](cJSON** r) { return httpc_ipc_oss_storage_cfg_get_v10(nullptr, r); },
       "vexo.device.ipc.storage.config.get", nullptr, nullptr},
      {"ai config v1", httpc_ipc_ai_config_get_v1, "vexo.device.ai.config.get", nullptr, nullptr},
      {"ai config v2", [](cJSON** r) { return httpc_ipc_ai_config_get_v2(1, r); },
       "vexo.device.ai.config.get", "type", "1"},
      {"detection report",
       [](cJSON** r) { return httpc_ipc_ai_detect_msg_report_v1(R"({"hit":1})", r); },
       "vexo.device.ai.detect.result.report", "hit", "1"},
  };
  for (const auto& c : cases) {
    // The rows share one loop body, so the trace adds the row's name to a failure message.
    SCOPED_TRACE(c.name);
    cJSON* r = nullptr;
    EXPECT_EQ(0, c.call(&r));
    cJSON_Delete(r);
    // Several rows use the same API and differ only in the body. Checking right after each call
    // matters, because last_body looks at the newest record; a row without a member just has to
    // pass the double's checks.
    if (c.member)
      EXPECT_EQ(c.value, last_body(c.api, c.member));
    else
      cJSON_Delete(last_ok(c.api));
  }
  cJSON* r = nullptr;
  // Kinds 0 and 1 were served in the table as "HumanDetect" and "Preset"; 2 is the first one
  // refused.
  EXPECT_EQ(-2, httpc_ipc_storage_config_get_v2(2, &r));
  EXPECT_EQ(-2, httpc_ipc_ai_config_get_v1(nullptr));
  EXPECT_EQ(-2, httpc_ipc_ai_detect_msg_report_v1("{}", nullptr));  // result is required
}

TEST_F(CloudApiTest, RefusedRepliesAndCloudErrors) {
  struct Case {
    const char* fault;
    int want;
  } cases[] = {
      {R"({"bad_sign":true})", -1},
      {R"({"error":"GATEWAY_NOT_EXISTS"})", -927},
      {R"({"error":"EXPIRE"})", -803},
      {R"({"error":"DEVICE_HAS_RESET_FACTORY"})", -947},
      {R"({"status":500,"error":"REMOTE_API_RUN_UNKNOW_FAILED"})",
       -2006},                                       // status ignored, body parsed
      {R"({"transport":"close_delimited"})", -802},  // no length: read as empty
      {R"({"transport":"chunked"})", 0},
  };
  for (const auto& c : cases) {
    // For the "EXPIRE" row this posts
    // {"api":"vexo.device.timer.count","fault":{"error":"EXPIRE"}}. Each row expects its own
    // result, so every post has to replace the fault of the row before.
    dbl->control("/fault",
                 std::string(R"({"api":"vexo.device.timer.count","fault":)") + c.fault + "}");
    cJSON* r = nullptr;
    EXPECT_EQ(c.want, http_gw_timer_cnt(0, &r)) << c.fault;
    cJSON_Delete(r);
  }
  dbl->control("/fault", R"({"api":"vexo.device.timer.count"})");
  // Delete status maps the two "gone" answers onto its states.
  int st = -1;
  dbl->control("/fault",
               R"({"api":"vexo.device.delete.status.get","fault":{"error":"GATEWAY_NOT_EXISTS"}})");
  // The call itself succeeds here and the answer goes into the state: GATEWAY_NOT_EXISTS gives 1
  // and EXPIRE gives 2. The same two errors came back from the timer count above as -927 and -803.
  EXPECT_EQ(0, http_gw_get_delete_status(&st));
  EXPECT_EQ(1, st);
  dbl->control(
      "/fault",
      R"({"api":"vexo.device.delete.status.get","fault":{"error":"EXPIRE","errorMsg":"x"}})");
  EXPECT_EQ(0, http_gw_get_delete_status(&st));
  EXPECT_EQ(2, st);
  dbl->control("/fault", R"({"api":"vexo.device.delete.status.get"})");
}

TEST_F(CloudApiTest, UnsignedReplyOverVerifiedTlsSetsNoTime) {
  cloud_time_fix(0);
  dbl->control("/fault", R"({"api":"vexo.device.timer.count","fault":{"unsigned":true}})");
  cJSON* r = nullptr;
  // A reply without a sign is accepted with 0, whereas a reply with a bad sign gave -1 in
  // RefusedRepliesAndCloudErrors.
  EXPECT_EQ(0, http_gw_timer_cnt(0, &r));
  cJSON_Delete(r);
  dbl->control("/fault", R"({"api":"vexo.device.timer.count"})");
}

TEST_F(CloudApiTest, ArgumentChecks) {
  cJSON* r = nullptr;
  // A missing required argument gives -2, the same result that the unknown kinds give in the
  // camera tests.
  EXPECT_EQ(-2, httpc_gw_timer_v40(nullptr, "k", 0, 1, "id", &r));
  EXPECT_EQ(-2, httpc_gw_reset_v40("u", nullptr, "k"));
  EXPECT_EQ(-2, http_gw_get_delete_status(nullptr));
  EXPECT_EQ(-2, http_ipc_p2p_passwd_update(nullptr, &r));
  EXPECT_EQ(-2, http_gw_ipc_custom_msg(nullptr, "1.0", "{}", &r));
  // A body with less than 20 spare bytes in its buffer is refused and nothing is sent.
  char small[30] = "{\"abcdefgh\":1}";
  EXPECT_EQ(-2, __iot_common_post("https://localhost:1/d.json", "a", "1.0", nullptr, "k", "d",
                                  small, 29, nullptr, nullptr));
}

TEST_F(CloudApiTest, RegionTable) {
  // Lower and upper case are both accepted. An unknown code and a null pointer both fall back to
  // REGION_US.
  EXPECT_EQ(REGION_CN, cloud_region_of("ay"));
  EXPECT_EQ(REGION_US, cloud_region_of("zz"));
  EXPECT_EQ(REGION_EU, cloud_region_of("EU"));
  EXPECT_EQ(REGION_US, cloud_region_of(nullptr));
}

TEST_F(CloudApiTest, RegionApiMissingFallsBackToDefaults) {
  dbl->control(
      "/fault",
      R"({"api":"vexo.device.region.config.get","fault":{"error":"API_OR_API_VERSION_WRONG"}})");
  // This snapshot is the reference for both comparisons below, the one after the fallback and the
  // one after the normal reply at the end.
  GW_ACTV_IF_S before;
  gw_get_actv_copy(&before);
  // An error saying that the API does not exist is tolerated: discovery still returns 0, and the
  // key and the DST table stay as they were.
  EXPECT_EQ(0, http_gw_get_cloud_url());
  GW_ACTV_IF_S after;
  gw_get_actv_copy(&after);
  EXPECT_STREQ(before.hs_psk, after.hs_psk);
  EXPECT_STREQ(before.s_time_z, after.s_time_z);
  dbl->control("/fault",
               R"({"api":"vexo.device.region.config.get","fault":{"drop":"mediaMqttUrl"}})");
  // A reply that does arrive but lacks "mediaMqttUrl" is an error, unlike the missing API above.
  EXPECT_EQ(-2, http_gw_get_cloud_url());
  dbl->control("/fault", R"({"api":"vexo.device.region.config.get"})");
  // With the fault cleared discovery must work again, which also leaves the record freshly filled
  // for whatever test runs next.
  EXPECT_EQ(0, http_gw_get_cloud_url());
  gw_get_actv_copy(&after);
  EXPECT_STREQ(before.s_time_z, after.s_time_z);  // after activation the DST table stays
}

}  // namespace
