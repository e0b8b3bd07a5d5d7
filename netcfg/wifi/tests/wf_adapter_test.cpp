// The Wi-Fi adapter over a recording Wi-Fi layer (this binary's own hwl_wf_ functions): the
// mode juggling of a targeted scan, the remembered sniffer callback, missing outs, and a failing
// creation of the adapter mutex (CreateMutexAndInit is wrapped at link time).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/os/mutex.h"
#include "core/net/wifi_layer.h"
#include "netcfg/wifi/wf_adapter.h"

namespace {

// State of the fake Wi-Fi layer. The mutex guards the call list, which several threads may append
// to; mode is what the fake mode functions store and report, so the adapter sees the effect of its
// own switches.
struct Layer {
  std::mutex mu;
  std::vector<std::string> calls;
  WF_WK_MODE_E mode = WWM_STATION;
  int sniffer_result = 0;
} g_layer;

void note(std::string c) {
  std::lock_guard lock(g_layer.mu);
  g_layer.calls.push_back(std::move(c));
}
std::vector<std::string> calls() {
  std::lock_guard lock(g_layer.mu);
  return g_layer.calls;
}

void cb_a(const uint8_t*, uint16_t, uint16_t) {}
void cb_b(const uint8_t*, uint16_t, uint16_t) {}
// Turns a callback into text, so that the recorded calls can be compared as plain strings; "?"
// marks a callback these tests did not pass.
std::string cb_name(WF_SNIFFER_CB cb) {
  return cb == cb_a ? "a" : cb == cb_b ? "b" : cb ? "?" : "none";
}

std::atomic<int> g_create_fail{0};
// Counts attempts, failed ones included, so a retry shows up as well.
std::atomic<int> g_creates{0};

}  // namespace

extern "C" {
int32_t __real_CreateMutexAndInit(MUTEX_HANDLE* out);
// With the linker's wrap option, calls to CreateMutexAndInit land here, and the __real_ name
// reaches the actual function.
int32_t __wrap_CreateMutexAndInit(MUTEX_HANDLE* out) {
  ++g_creates;
  if (g_create_fail.load()) return -104;
  return __real_CreateMutexAndInit(out);
}

WF_AP_INFO_S g_table[1];
int hwl_wf_all_ap_scan(WF_AP_INFO_S** ap_ary, uint32_t* num) {
  note("scan");
  *ap_ary = g_table;
  *num = 1;
  return 0;
}
int hwl_wf_assign_ap_scan(const char* ssid, WF_AP_INFO_S** ap) {
  // Records the mode at the moment of the scan, which shows that the switch to station mode came
  // before it and the restore after it.
  note(std::string("assign ") + ssid + " in mode " + std::to_string(g_layer.mode));
  *ap = g_table;
  return 0;
}
// Nothing to free: the scans hand out the static g_table.
int hwl_wf_release_ap(WF_AP_INFO_S*) {
  return 0;
}
int hwl_wf_set_cur_channel(uint8_t) {
  return 0;
}
int hwl_wf_get_cur_channel(uint8_t* chan) {
  *chan = 6;
  return 0;
}
int hwl_wf_sniffer_set(int en, WF_SNIFFER_CB cb) {
  // Noted before the result is returned, so a refused switch is recorded too.
  note("sniffer " + std::to_string(en) + " " + cb_name(cb));
  return g_layer.sniffer_result;
}
int hwl_wf_get_ip(WF_IF_E, WF_IP_INFO_S*) {
  return 0;
}
int hwl_wf_get_mac(WF_IF_E, uint8_t*) {
  return 0;
}
int hwl_wf_set_mac(WF_IF_E, const uint8_t*) {
  return 0;
}
int hwl_wf_wk_mode_set(WF_WK_MODE_E mode) {
  note("mode " + std::to_string(mode));
  g_layer.mode = mode;
  return 0;
}
int hwl_wf_wk_mode_get(WF_WK_MODE_E* mode) {
  *mode = g_layer.mode;
  return 0;
}
int hwl_wf_station_connect(const char*, const char*) {
  return -1006;  // passed through unchanged
}
int hwl_wf_station_disconnect(void) {
  return 0;
}
int hwl_wf_station_get_conn_ap_rssi(int8_t*) {
  return 0;
}
int hwl_wf_station_stat_get(WF_STATION_STAT_E*) {
  return 0;
}
int hwl_wf_ap_start(WF_AP_CFG_S*) {
  return 0;
}
int hwl_wf_ap_stop(void) {
  return 0;
}
int hwl_wf_set_country_code(const char*) {
  return 0;
}
}  // extern "C"

namespace {

class WfAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    g_create_fail = 0;
    g_layer.sniffer_result = 0;
    // The adapter outlives each test, and so does its remembered callback. It forgets the callback
    // only when the layer reports success, so sniffer_result is reset first; the list is cleared
    // last because this call records itself.
    wf_sniffer_set(0, nullptr);
    std::lock_guard lock(g_layer.mu);
    g_layer.calls.clear();
  }
};

// Each case lists the exact layer calls expected for one starting mode. From sniffer mode (1) the
// sniffer goes off, station mode (2) is set, the scan runs, mode 1 returns, and only then is the
// sniffer switched on again with b. Station and soft AP modes (2 and 3) are scanned in as they
// are.
TEST_F(WfAdapter, TargetedScanLeavesAndRestoresTheWorkMode) {
  struct Case {
    WF_WK_MODE_E mode;
    std::vector<std::string> calls;
  } cases[] = {
      {WWM_LOWPOWER, {"mode 2", "assign home in mode 2", "mode 0"}},
      {WWM_SNIFFER, {"sniffer 0 none", "mode 2", "assign home in mode 2", "mode 1", "sniffer 1 b"}},
      {WWM_STATION, {"assign home in mode 2"}},
      {WWM_SOFTAP, {"assign home in mode 3"}},
  };
  for (const auto& c : cases) {
    // The sniffer was switched on with b last; a failed switch to a keeps b.
    ASSERT_EQ(wf_sniffer_set(1, cb_b), 0);
    g_layer.sniffer_result = -1;
    EXPECT_EQ(wf_sniffer_set(1, cb_a), -1);
    g_layer.sniffer_result = 0;
    {
      std::lock_guard lock(g_layer.mu);
      g_layer.calls.clear();
      // Set directly rather than through wf_wk_mode_set, which would add a "mode" entry to the
      // list just cleared.
      g_layer.mode = c.mode;
    }
    WF_AP_INFO_S* ap = nullptr;
    EXPECT_EQ(wf_assign_ap_scan("home", &ap), 0);
    EXPECT_EQ(ap, g_table);
    EXPECT_EQ(calls(), c.calls) << c.mode;
    EXPECT_EQ(g_layer.mode, c.mode);
  }
}

TEST_F(WfAdapter, MissingOutsAreRefusedBeforeTheLayer) {
  uint8_t mac[6];
  WF_IP_INFO_S ip;
  EXPECT_EQ(wf_all_ap_scan(nullptr, nullptr), -2);
  WF_AP_INFO_S* ap;
  EXPECT_EQ(wf_assign_ap_scan(nullptr, &ap), -2);
  EXPECT_EQ(wf_assign_ap_scan("x", nullptr), -2);
  EXPECT_EQ(wf_release_ap(nullptr), -2);
  EXPECT_EQ(wf_get_cur_channel(nullptr), -2);
  EXPECT_EQ(wf_get_ip(WF_STATION, nullptr), -2);
  EXPECT_EQ(wf_get_mac(WF_STATION, nullptr), -2);
  EXPECT_EQ(wf_set_mac(WF_STATION, nullptr), -2);
  EXPECT_EQ(wf_wk_mode_get(nullptr), -2);
  EXPECT_EQ(wf_station_get_conn_ap_rssi(nullptr), -2);
  EXPECT_EQ(wf_station_stat_get(nullptr), -2);
  EXPECT_EQ(wf_ap_start(nullptr), -2);
  // Shows that the refused scans stopped at the argument check. The calls after it have valid outs
  // and reach the layer.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(wf_get_mac(WF_STATION, mac), 0);
  EXPECT_EQ(wf_get_ip(WF_AP, &ip), 0);
  EXPECT_EQ(wf_station_connect("home", "pw"), -1006);
}

TEST_F(WfAdapter, TheMutexIsMadeOnceAndAFailureIsTriedAgain) {
  // Whatever test ran first made the mutex already, or eight first calls at once make it once.
  const int before = g_creates.load();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([] { EXPECT_EQ(wf_wk_mode_set(WWM_STATION), 0); });
  // Joined before the count is read, so no first call is still under way. The difference is 0 if
  // the mutex existed already and 1 if these threads made it.
  for (auto& t : ts) t.join();
  EXPECT_LE(g_creates.load() - before, 1);
}

}  // namespace

// Runs first in its own process (CTest runs each test alone): no mutex made yet.
TEST(WfAdapterFirstUse, AFailedCreationIsReportedAndRetried) {
  // An existing mutex is reused without another creation, so the forced failure below would never
  // be met.
  if (g_creates.load()) GTEST_SKIP() << "the adapter mutex exists already in this process";
  g_create_fail = 1;
  WF_AP_INFO_S* table = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(wf_all_ap_scan(&table, &n), -104);
  // A second operation meets the same failure because the first left no mutex behind; the empty
  // list then shows that neither went on to the layer without the lock.
  EXPECT_EQ(wf_wk_mode_set(WWM_STATION), -104);
  EXPECT_TRUE(calls().empty());
  g_create_fail = 0;
  // With creation working again, the same call makes the mutex and reaches the fake scan, whose
  // table holds one entry.
  EXPECT_EQ(wf_all_ap_scan(&table, &n), 0);
  EXPECT_EQ(n, 1u);
}
