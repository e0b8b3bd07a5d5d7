// The whole activation against the cloud double: token in, region discovered, activated,
// records stored; after a restart the device comes back activated without activating again.
// Also the firmware download started by the application, with its digest check.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/base_test_util.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/region.h"
#include "cloud/dp/timer_task_internal.h"
#include "cloud/gw/activation.h"
#include "cloud/gw/gw_control.h"
#include "cloud/gw/upgrade.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/http/http_driver.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"
#include "cmmod_test_util.h"
#include "platform/tests/scratch_dir.h"

namespace {

const char kGwActivationUuid[] = "uuidactv0123456789";
const char kGwActivationAuth[] = "AuthKeyActv456789abcdefABCDEF012";
const char kPk[] = "pk0123456789abcd";

std::atomic<int> g_status_runs{0};
void on_status(int st) {
  if (st == GW_STATUS_ACTIVED_RUN) g_status_runs++;
}

// Every log line of the cloud side, at every level, for the no-secrets check.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void collect_line(const char* line) {
  std::lock_guard<std::mutex> g(g_lines_mu);
  g_lines.emplace_back(line);
}

template <class F>
bool wait_for(F f, int ms = 30000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class GwActivation : public ::testing::Test {
 protected:
  static CloudDouble* dbl;
  static void SetUpTestSuite() {
    dbl = new CloudDouble;
    ASSERT_TRUE(dbl->start_for_device(kGwActivationUuid, kGwActivationAuth, "AYabcd1234wxyz"));
    http_set_retry_pause_ms(10);
    std::string dir = gwtest::scratch_dir("gw-actv-kv") + "/";
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    ws_db_init(dir.c_str(), key, 16);
    ASSERT_EQ(0, cmmod_init());
  }
  static void TearDownTestSuite() {
    cmmod_barrier();
    gw_cntl_reset_for_restart();
    // Activation started the MQTT application layer and the schedules: stop them too.
    mqc_app_release();
    timer_task_reset_for_restart();
    cmmod_quiesce();
    gw_nw_status_override(-1);
    delete dbl;
    dbl = nullptr;
  }
  static int requests(const char* api) {
    cJSON* r = double_requests_of(*dbl, api);
    int n = cJSON_GetArraySize(r);
    cJSON_Delete(r);
    return n;
  }
  // The work state as the cmmod thread leaves it, read under the record lock.
  static bool activated() {
    gw_cntl_rec_lock();
    const bool on = get_gw_cntl()->gw_wsm.stat == GW_ACTIVED;
    gw_cntl_rec_unlock();
    return on;
  }

  // Brings the device to "activated" when an earlier test of this process has not.
  static void ensure_activated() {
    if (activated()) return;
    GW_BASE_INPUT_S id{kGwActivationUuid, kGwActivationAuth, nullptr, nullptr};
    ASSERT_EQ(0, vexo_iot_set_gw_base_if(&id));
    gw_nw_status_override(2);
    ASSERT_EQ(0, start_device());
    ASSERT_EQ(0, gw_user_token_bind("AYabcd1234wxyz"));
    ASSERT_TRUE(wait_for([] { return activated(); }));
    cmmod_barrier();
  }
  static int start_device() {
    IOT_DEV_CBS_S cbs{};
    cbs.gw_status_cb = on_status;
    return vexo_iot_wf_soc_dev_init(0, 0, &cbs, kPk, "1.0.0");
  }
};
CloudDouble* GwActivation::dbl = nullptr;

TEST_F(GwActivation, TokenToActivatedAndBackAfterRestart) {
  // Every line, at every level, reaches the check (and not the console).
  int32_t level = LOG_LEVEL_WARN;
  log_get_level(&level);
  log_set_level(LOG_LEVEL_TRACE);
  log_del_output(LOG_DEF_OUTPUT_NAME);
  log_add_output("secret_check", collect_line);
  GW_BASE_INPUT_S id{kGwActivationUuid, kGwActivationAuth, nullptr, nullptr};
  ASSERT_EQ(0, vexo_iot_set_gw_base_if(&id));
  // The same identity again writes nothing (and wipes nothing).
  ASSERT_EQ(0, vexo_iot_set_gw_base_if(&id));
  gw_nw_status_override(2);
  ASSERT_EQ(0, start_device());
  EXPECT_EQ(0, start_device());  // a second init is a no-op
  ASSERT_EQ(0, gw_user_token_bind("AYabcd1234wxyz"));
  ASSERT_TRUE(wait_for([] { return g_status_runs.load() >= 1; })) << "activated handler never ran";
  cmmod_barrier();  // the activated handler has finished, as on a device before it restarts
  GW_CNTL_S* g = get_gw_cntl();
  EXPECT_EQ(GW_ACTIVED, g->gw_wsm.stat);
  EXPECT_EQ(1, requests("vexo.device.config.get"));
  EXPECT_EQ(1, requests("vexo.device.active"));

  // What survives a restart is in the store.
  GW_ACTV_IF_S a{};
  ASSERT_EQ(0, wd_gw_actv_if_read(&a));
  EXPECT_EQ(16u, std::strlen(a.key));
  EXPECT_EQ(dbl->api_url(), a.hs_url);
  GW_WSM_S w{};
  ASSERT_EQ(0, wd_gw_wsm_read(&w));
  EXPECT_EQ(GW_ACTIVED, w.stat);
  GW_DESC_IF_S d{};
  ASSERT_EQ(0, wd_gw_desc_if_read(&d));
  std::string dev_id = d.id;
  EXPECT_FALSE(dev_id.empty());
  char* schema = nullptr;
  ASSERT_EQ(0, wd_dev_schema_read(d.s_id, &schema));
  free(schema);

  cmmod_barrier();
  gw_cntl_reset_for_restart();
  ASSERT_EQ(0, start_device());
  ASSERT_TRUE(wait_for([] { return g_status_runs.load() >= 2; }))
      << "no activated handler after restart";
  EXPECT_EQ(dev_id, get_gw_cntl()->gw_if.id);
  EXPECT_EQ(1, requests("vexo.device.active"));  // never activated again

  // No key, token or password reached a log line, at any level.
  log_del_output("secret_check");
  log_add_output(LOG_DEF_OUTPUT_NAME, uni_log_output);
  log_set_level(static_cast<LOG_LEVEL_E>(level));
  std::lock_guard<std::mutex> lk(g_lines_mu);
  EXPECT_GT(g_lines.size(), 20u);
  for (const auto& l : g_lines) {
    for (const std::string& secret : {std::string(kGwActivationAuth), std::string(a.key),
                                      std::string(a.lckey), std::string("abcd1234")})
      EXPECT_EQ(std::string::npos, l.find(secret)) << l;
  }
}

struct DownloadSink {
  std::vector<uint8_t> data;
  std::string thread;  // the name of the thread the pieces come on
  std::atomic<int> result{1};
};

// Threads of this process with the given name.
int count_name(const std::string& name) {
  const auto names = base_test::thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

int sink_data(const FW_UG_S*, uint32_t, uint32_t offset, const uint8_t* buf, uint32_t len,
              uint32_t* remain, void* pri) {
  auto* s = static_cast<DownloadSink*>(pri);
  if (offset == 0) s->data.clear();
  char name[17] = {0};
  prctl(PR_GET_NAME, name);
  s->thread = name;
  s->data.insert(s->data.end(), buf, buf + len);
  *remain = 0;
  return 0;
}

void sink_done(const FW_UG_S*, int result, void* pri) {
  static_cast<DownloadSink*>(pri)->result = result;
}

TEST_F(GwActivation, FirmwareDigestCheckedBeforeSuccess) {
  ensure_activated();
  cJSON* info = cJSON_Parse(
      dbl->control("/firmware", R"({"name":"fw.bin","size":70000,"version":"2.0.0"})").c_str());
  cJSON_Delete(info);
  // The offer as the cloud makes it, with the HMAC under this device's API key.
  cJSON* offer = nullptr;
  ASSERT_EQ(0, http_gw_check_upgrade_info(0, &offer));
  ASSERT_NE(nullptr, offer);
  FW_UG_S fw{};
  std::snprintf(fw.fw_url, sizeof(fw.fw_url), "%s", cJSON_GetObjectItem(offer, "url")->valuestring);
  std::snprintf(fw.fw_hmac, sizeof(fw.fw_hmac), "%s",
                cJSON_GetObjectItem(offer, "hmac")->valuestring);
  fw.file_size = 70000;
  cJSON_Delete(offer);

  struct Case {
    const char* fault;  // file-server fault for this run
    bool lower_hmac;
    int want;
  } cases[] = {
      {R"({"mode":"cut","after":20000})", false, 0},  // resumed, digest matches
      {R"({"mode":"corrupt"})", false, -1},           // corrupt image refused
      {nullptr, true, -1},                            // lower-case digest does not match
  };
  for (const auto& c : cases) {
    dbl->control("/clear", "{}");
    if (c.fault) dbl->control("/file_fault", c.fault);
    FW_UG_S f = fw;
    if (c.lower_hmac)
      for (char* p = f.fw_hmac; *p; ++p) *p = static_cast<char>(tolower(*p));
    DownloadSink s;
    ASSERT_EQ(0, gw_upgrade_start(nullptr, &f, sink_data, &s, sink_done, 0, 0));
    EXPECT_EQ(-1, gw_upgrade_start(nullptr, &f, sink_data, &s, sink_done, 0, 0));  // one at a time
    ASSERT_TRUE(wait_for([&s] { return s.result.load() != 1; })) << (c.fault ? c.fault : "lower");
    EXPECT_EQ(c.want, s.result.load()) << (c.fault ? c.fault : "lower");
    EXPECT_EQ(70000u, s.data.size());
    // The download runs on a thread of the thread layer (its name cut to 10 characters), which
    // ends with the download instead of waiting for an end nobody asks for.
    EXPECT_EQ("gw_upgrade", s.thread);
    ASSERT_TRUE(wait_for([] { return get_gw_cntl()->ug_ctx == nullptr; }));
    EXPECT_TRUE(wait_for([] { return count_name("gw_upgrade") == 0; }));
    EXPECT_EQ(EXT_STAT_NORMAL, get_gw_ext_stat());
    // A failure is reported to the cloud as status 4 after the start's status 2.
    cJSON* st = double_requests_of(*dbl, "vexo.device.upgrade.status.update");
    int n = cJSON_GetArraySize(st);
    EXPECT_EQ(c.want == 0 ? 1 : 2, n);
    cJSON_Delete(st);
  }
}

}  // namespace
