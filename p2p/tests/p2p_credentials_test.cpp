// The peer-to-peer configuration and password against a cloud that refuses, then accepts.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/os/random.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "p2p/transfer/p2p_credentials.h"
#include "transfer_test_util.h"

namespace {

// The cloud's answers: the first `refuse` calls of each kind fail.
struct FakeCloud {
  // Each limit is compared with a counter that has already been raised, so refuse_pwd = 3 refuses
  // calls 1 to 3 and accepts call 4. With the default of 0 the first call succeeds.
  int refuse_cfg = 0, refuse_pwd = 0;
  int cfg_calls = 0, pwd_calls = 0;
  std::string cfg_json = R"({"p2pId":"p2p-gw1","p2pKey":"k","initStr":"i","type":4})";
  std::string last_pwd;
};
// The callbacks are plain functions with no context argument, so they reach the running test's
// fake through this pointer. It is set only between SetUp and TearDown; a call outside that span
// would dereference null.
FakeCloud* g_fake = nullptr;

int fake_cfg(int type, cJSON** result) {
  ++g_fake->cfg_calls;
  EXPECT_EQ(4, type);
  // A refusal returns before *result is written, so the caller's pointer stays as it was.
  if (g_fake->cfg_calls <= g_fake->refuse_cfg) return -1;
  *result = cJSON_Parse(g_fake->cfg_json.c_str());
  return 0;
}
int fake_pwd(const char* pwd, cJSON** result) {
  ++g_fake->pwd_calls;
  // Recorded before the verdict, so this holds the latest password reported, whether it was
  // refused or accepted.
  g_fake->last_pwd = pwd;
  *result = cJSON_CreateObject();
  // Unlike fake_cfg, a refusal here still comes with an object in *result.
  return g_fake->pwd_calls <= g_fake->refuse_pwd ? -1 : 0;
}
const gw::p2p::CredentialCloud kFake = {fake_cfg, fake_pwd};

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    transfertest::log_capture_start();
    transfertest::fresh_store();
    g_fake = &cloud;
    gw::p2p::set_credential_cloud(&kFake);
    // The permit callback takes no arguments, so its refusal count lives outside the fixture and
    // would otherwise carry over from an earlier test.
    gw::p2p::reset_permit_state();
    gw::base::set_clock(&clock);
    // A known starting status lets the permit test tell "left alone" from both "alarm raised" and
    // "back to normal".
    set_gw_ext_stat(EXT_STAT_NO_IDENTITY);
  }
  void TearDown() override {
    // The clock and the fake are members of the fixture, so the globals must let go of them before
    // it is destroyed.
    gw::base::set_clock(nullptr);
    gw::p2p::set_credential_cloud(nullptr);
    g_fake = nullptr;
  }
  // The terminating NUL is stored too, so "" becomes a record of one byte, not an absent one.
  void store(const char* key, const std::string& v) {
    wd_common_write(key, reinterpret_cast<const uint8_t*>(v.c_str()),
                    static_cast<uint32_t>(v.size() + 1));
  }
  std::string stored(const char* key) {
    uint8_t* d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0 || !d) return "<none>";
    std::string s(reinterpret_cast<char*>(d), strnlen(reinterpret_cast<char*>(d), n));
    wd_common_free_data(d);
    return s;
  }
  FakeCloud cloud;
  transfertest::FastClock clock;
};

TEST_F(Credentials, ConfigurationIsFetchedUnlessStoredOfTheCurrentType) {
  struct Case {
    const char* auth;  // nullptr: nothing stored
    const char* type;
    // Used as a flag: 1 means a fetch is expected, which takes three calls below, two refused and
    // one accepted.
    int fetches;
  } cases[] = {{R"({"type":4})", "4", 0},
               {"", "4", 1},
               {nullptr, nullptr, 1},
               {R"({"type":4})", "04", 1},
               {R"({"type":4})", "p2p_v2", 1}};
  for (const auto& c : cases) {
    // Rows must not see each other's records: the row before leaves "p2p_type" as "4", which would
    // spoil the row that stores nothing.
    transfertest::fresh_store();
    cloud.cfg_calls = 0;
    if (c.auth) store("p2p_auth_info", c.auth);
    if (c.type) store("p2p_type", c.type);
    cloud.refuse_cfg = c.fetches ? 2 : 0;  // fetching goes on through refusals
    EXPECT_EQ(0, vexo_ipc_check_p2p_auth_update());
    EXPECT_EQ(c.fetches ? 3 : 0, cloud.cfg_calls) << (c.type ? c.type : "-");
    EXPECT_EQ("4", stored("p2p_type"));
  }
}

TEST_F(Credentials, ConfigurationMembersAreParsed) {
  store("p2p_auth_info",
        R"({"p2pId":"p2p-gw1","crcKey":"0123456789ABC","wakeupServerList":["a","b"]})");
  P2P_AUTH_INFO_S info;
  ASSERT_EQ(0, vexo_ipc_p2p_get_auth_param(&info));
  EXPECT_STREQ("p2p-gw1", info.p2pId);
  // Thirteen characters go in and the first nine come out.
  EXPECT_STREQ("012345678", info.crcKey);  // cut to its field
  EXPECT_STREQ("a", info.wakeupServerList[0]);
  EXPECT_STREQ("b", info.wakeupServerList[1]);
  EXPECT_STREQ("", info.wakeupServerList[2]);
  EXPECT_EQ(2u, info.type);  // no "type": the RTC path stays off

  store("p2p_auth_info", R"({"type":4,"wakeupServerList":["a","b","c","d","e"]})");
  ASSERT_EQ(0, vexo_ipc_p2p_get_auth_param(&info));
  EXPECT_STREQ("c", info.wakeupServerList[2]);
  EXPECT_EQ(4u, info.type);

  store("p2p_auth_info", "not json");
  // Three failures, three codes: text that is not JSON gives -802, an empty record -1, a null
  // output pointer -2.
  EXPECT_EQ(-802, vexo_ipc_p2p_get_auth_param(&info));
  store("p2p_auth_info", "");
  EXPECT_EQ(-1, vexo_ipc_p2p_get_auth_param(&info));
  EXPECT_EQ(-2, vexo_ipc_p2p_get_auth_param(nullptr));
  char id[30];
  store("p2p_auth_info", R"({"p2pId":"p2p-gw1"})");
  EXPECT_EQ(0, vexo_ipc_p2p_get_id(id));
  EXPECT_STREQ("p2p-gw1", id);
}

// Hands out fixed bytes so the password's digits can be traced to the random source.
struct FixedRandom : gw::base::RandomSource {
  void fill(uint8_t* out, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0x21 + i);
  }
};

TEST_F(Credentials, PasswordComesFromTheRandomSourceAndIsNeverLogged) {
  // Eight characters and the NUL: "ad" followed by six lower-case hex digits.
  char a[9], b[9];
  gw::p2p::make_p2p_password(a);
  gw::p2p::make_p2p_password(b);
  EXPECT_EQ(8u, strlen(a));
  EXPECT_EQ(0, strncmp(a, "ad", 2));
  EXPECT_EQ(std::string::npos, std::string(a + 2).find_first_not_of("0123456789abcdef"));
  EXPECT_STRNE(a, b);  // two in the same second differ
  FixedRandom fixed;
  gw::base::set_random_source(&fixed);
  gw::p2p::make_p2p_password(a);
  gw::p2p::make_p2p_password(b);
  // The fixed source is a local object, and the login below should draw from the default source
  // again.
  gw::base::set_random_source(nullptr);
  EXPECT_STREQ(a, b);  // nothing but the random source decides the digits

  cloud.refuse_pwd = 3;
  P2P_LOGIN_S login;
  ASSERT_EQ(0, vexo_ipc_get_p2p_auth(&login));
  EXPECT_STREQ("admin", login.user);
  EXPECT_EQ(4, cloud.pwd_calls);
  EXPECT_EQ(cloud.last_pwd, login.passwd);
  EXPECT_EQ(cloud.last_pwd, stored("p2p_pwd"));
  // Kept from now on: no new report.
  char again[9];
  ASSERT_EQ(0, vexo_ipc_p2p_get_pw(again));
  EXPECT_STREQ(login.passwd, again);
  EXPECT_EQ(4, cloud.pwd_calls);
  EXPECT_FALSE(transfertest::log_contains(login.passwd));
  EXPECT_FALSE(transfertest::log_contains("\"p2pKey\""));
}

TEST_F(Credentials, PasswordGivesUpAfterTwentyRefusals) {
  // Far above the limit of 20, so only the caller's own cap can end the attempts.
  cloud.refuse_pwd = 100;
  char pwd[9] = "";
  EXPECT_EQ(-1, vexo_ipc_p2p_get_pw(pwd));
  EXPECT_EQ(20, cloud.pwd_calls);
  EXPECT_STREQ("", pwd);
  EXPECT_EQ("<none>", stored("p2p_pwd"));
}

TEST_F(Credentials, PermitRaisesTheAlarmFromTheTwentySecondRefusal) {
  cloud.refuse_pwd = 22;
  // Each permit call makes one report. Calls 1 to 21 leave the status alone, the 22nd refusal
  // raises the alarm, and the 23rd call is accepted and clears it.
  for (int i = 1; i <= 21; ++i) EXPECT_EQ(-1, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(EXT_STAT_NO_IDENTITY, get_gw_ext_stat());
  EXPECT_EQ(-1, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(EXT_STAT_P2P_PASSWD_FAILED, get_gw_ext_stat());
  EXPECT_EQ(0, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(EXT_STAT_NORMAL, get_gw_ext_stat());
  EXPECT_EQ(cloud.last_pwd, stored("p2p_pwd"));
  EXPECT_EQ(0, iot_permit_mqtt_connect_cb());
  // The 24th permit call found the password stored and reported nothing.
  EXPECT_EQ(23, cloud.pwd_calls);
}

TEST_F(Credentials, ResetEmptiesTheRecordsSoTheNextStartFetchesAgain) {
  store("p2p_auth_info", R"({"type":4})");
  store("p2p_type", "4");
  store("p2p_pwd", "ad123456");
  EXPECT_EQ(0, iot_gw_reset_cb());
  EXPECT_EQ("", stored("p2p_pwd"));
  P2P_AUTH_INFO_S info;
  EXPECT_EQ(-1, vexo_ipc_p2p_get_auth_param(&info));
  EXPECT_EQ(0, vexo_ipc_check_p2p_auth_update());
  EXPECT_EQ(1, cloud.cfg_calls);
  char pwd[9];
  EXPECT_EQ(0, vexo_ipc_p2p_get_pw(pwd));
  EXPECT_EQ(1, cloud.pwd_calls);
}

}  // namespace
