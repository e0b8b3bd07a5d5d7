// The camera SDK's facade over the real cloud layer: start-up record and identity, refusals,
// data-point report arguments, the device id copy and the log settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/timer/sys_timer.h"
#include "camera/facade/ipc_sdk.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/sdk/iot_log_attr.h"
#include "cloud/tests/cloud_test_env.h"
#include "cloud/tests/dp_fixture.h"
#include "fake_calls.h"
#include "platform/device_root.h"

CLOUD_TEST_ENVIRONMENT;

namespace {

class IpcSdkTest : public ::testing::Test {
 protected:
  std::string root_;
  void SetUp() override {
    unsetenv("GW_CLOUD_LOG");
    char tmpl[] = "/tmp/gw_ipc_sdk_XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_device_root(root_);
    std::filesystem::create_directories(root_ + "/DeviceInfo/vexo");  // part of the device's image
    fake_calls().clear();
    hook_calls().clear();
  }
  void TearDown() override {
    ws_db_uninit();
    // The cloud layer's timer thread would outlive the test and run on the clock that later tests
    // of this binary inject (the ring buffer's step clock): stop it with the store.
    system_timer_release();
    plat::set_device_root("/");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The application's start-up record with a test identity.
  static IPC_SDK_INIT_PARAM_S Record() {
    IPC_SDK_INIT_PARAM_S p{};
    std::strcpy(p.storage_path, "/DeviceInfo/vexo/");
    std::strcpy(p.product_key, "kq7rvmzd2xwpa4tc");
    std::strcpy(p.uuid, "vexo0123456789abcdef");
    std::strcpy(p.auth_key, "AuthKey0123456789abcdefABCDEF012");
    std::strcpy(p.firmware_version, "1.2.11");
    std::strcpy(p.app_name, "vexo_ipc");
    return p;
  }
};

TEST_F(IpcSdkTest, StartUpKeepsTheIdentityAndRefusesABadMode) {
  EXPECT_EQ(vexo_ipc_init_sdk(nullptr), -2);

  const IPC_SDK_INIT_PARAM_S p = Record();
  ASSERT_EQ(vexo_ipc_init_sdk(&p), 0);
  // The store lives under the device root, its key beside it, private to the SDK.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/DeviceInfo/vexo/vexo_user.db"));
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/DeviceInfo/vexo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A mode outside 0..2 is refused, but only after the identity was handed on.
  EXPECT_EQ(vexo_ipc_start_sdk(static_cast<WIFI_INIT_MODE_E>(3), nullptr), -2);
  GW_BASE_IF_S bi{};
  ASSERT_EQ(wd_gw_base_if_read(&bi), 0);
  EXPECT_STREQ(bi.uuid, "vexo0123456789abcdef");
  EXPECT_STREQ(bi.auth_key, "AuthKey0123456789abcdefABCDEF012");
  EXPECT_EQ(hook_calls().count("lan_pro_cntl_init"), 0u);
}

// The debug start joins the bench router named by the settings (built-in defaults otherwise).
TEST_F(IpcSdkTest, DebugStartJoinsTheBenchRouterOfTheSettings) {
  const IPC_SDK_INIT_PARAM_S p = Record();
  ASSERT_EQ(vexo_ipc_init_sdk(&p), 0);
  setenv("GW_DEBUG_WIFI_SSID", "bench-lab", 1);
  setenv("GW_DEBUG_WIFI_PASSWD", "bench-pass", 1);
  const int r = vexo_ipc_start_sdk(WIFI_INIT_DEBUG, "AYdoorbell1234");
  unsetenv("GW_DEBUG_WIFI_SSID");
  unsetenv("GW_DEBUG_WIFI_PASSWD");
  ASSERT_EQ(r, 0);
  gw_cntl_rec_lock();
  const std::string ssid = get_gw_cntl()->gw_wsm.ssid, passwd = get_gw_cntl()->gw_wsm.passwd;
  gw_cntl_rec_unlock();
  EXPECT_EQ(ssid, "bench-lab");
  EXPECT_EQ(passwd, "bench-pass");
}

TEST_F(IpcSdkTest, ReportRefusalsAndDeviceIdCopy) {
  int32_t on = 1;
  EXPECT_EQ(vexo_ipc_dp_report(nullptr, 101, 0, nullptr, 1), -1);
  EXPECT_EQ(vexo_ipc_dp_report(nullptr, 101, 5, &on, 1), -1);
  EXPECT_EQ(vexo_ipc_dp_report_async(nullptr, 101, -1, &on, 1), -1);
  EXPECT_EQ(vexo_ipc_dp_report_sync(nullptr, 101, 7, &on, 1, 5), -1);

  gw_cntl_rec_lock();
  std::strcpy(get_gw_cntl()->gw_if.id, "vdev0123456789abcdef");
  gw_cntl_rec_unlock();
  char buf[32];
  int len = 0;
  EXPECT_EQ(vexo_ipc_get_device_id(nullptr, &len), -2);
  EXPECT_EQ(vexo_ipc_get_device_id(buf, nullptr), -2);
  len = 19;
  EXPECT_EQ(vexo_ipc_get_device_id(buf, &len), -2);  // one byte short
  std::memset(buf, 'X', sizeof buf);
  len = 20;
  ASSERT_EQ(vexo_ipc_get_device_id(buf, &len), 0);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(std::string(buf, 20), "vdev0123456789abcdef");
  EXPECT_EQ(buf[20], 'X');  // no NUL written
  gw_cntl_rec_lock();
  get_gw_cntl()->gw_if.id[0] = '\0';
  gw_cntl_rec_unlock();
}

// The value reaches the data-point engine as the type says: an enum arrives as decimal text and
// is reported as its number (the fixture's enum 101 has the three values "a", "b", "auto"). With
// no MQTT connection here, a value the engine takes ends in "offline" after it was stored.
TEST_F(IpcSdkTest, ReportedValuesReachTheEngineByType) {
  dpfix::Device d;
  dpfix::install(d);
  struct Case {
    uint8_t dp_id;
    int type;
    const char* text;  // enum text; nullptr: the int32 below
    int32_t number;
    int rc;
  } cases[] = {
      {101, 3, "2", 0, OPRT_MQ_OFFLINE},  // "auto"
      {101, 3, "3", 0, -903},             // past the enum's range: the engine refuses the number
      {2, 1, nullptr, 42, OPRT_MQ_OFFLINE},
      {1, 0, nullptr, 1, OPRT_MQ_OFFLINE},
  };
  for (const auto& c : cases) {
    int32_t n = c.number;
    void* value = c.text ? static_cast<void*>(const_cast<char*>(c.text)) : static_cast<void*>(&n);
    EXPECT_EQ(vexo_ipc_dp_report_async(nullptr, c.dp_id, c.type, value, 1), c.rc)
        << int(c.dp_id) << " " << c.number;
  }
  // One data point is built from the value: with a larger count the engine, which knows these
  // ids, would read past it.
  int32_t on = 1;
  EXPECT_EQ(vexo_ipc_dp_report(nullptr, 1, 0, &on, 2), -1);
  EXPECT_EQ(vexo_ipc_dp_report_async(nullptr, 1, 0, &on, 3), -1);
  EXPECT_EQ(vexo_ipc_dp_report_sync(nullptr, 1, 0, &on, 2, 5), -1);
  gw_dev_lock();
  EXPECT_EQ(d.dp(101)->prop.prop_enum.value, 2);
  EXPECT_EQ(d.dp(2)->prop.prop_value.value, 42);
  gw_dev_unlock();
}

TEST_F(IpcSdkTest, LogSettingsReachTheCloudLog) {
  int32_t before = LOG_LEVEL_WARN;
  log_get_level(&before);
  EXPECT_EQ(vexo_ipc_set_log_level(3, "./vexolog"), 0);
  int32_t now = -1;
  log_get_level(&now);
  EXPECT_EQ(now, 3);
  EXPECT_EQ(vexo_ipc_set_log_level(9, nullptr), -2);
  log_get_level(&now);
  EXPECT_EQ(now, 3);

  const std::string path = root_ + "/sdk.log";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(vexo_ipc_log_setting(0, f, 1), 0);
  PR_ERR("a line for the file");
  vexo_ipc_log_setting(0, nullptr, 0);
  std::fclose(f);
  std::ifstream in(path);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find("a line for the file") != std::string::npos) found = line;
  // "[MM-DD hh:mm:ss:mmm VEXO Err][...] a line for the file"
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[15], ':') << found;
  log_set_level(static_cast<LOG_LEVEL_E>(before));
}

}  // namespace
