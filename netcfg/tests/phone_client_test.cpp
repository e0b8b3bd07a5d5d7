// The phone's stand-in in sim/phone/ (written from the wire format alone) against the gateway's
// LAN control, discovery and access-point listener on loopback ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/port/cmmod.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "netcfg/lan/lan_ap_cfg.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg/lan/lan_internal.h"
#include "netcfg_test_util.h"

namespace {

// Runs a command and gives its standard output; *status its exit status.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int s = pclose(p);
  if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

std::string phone(const std::string& args) {
  return "/usr/bin/python3 " + std::string(GW_SOURCE_DIR) + "/sim/phone/" + args + " 2>&1";
}

class PhoneClient : public ::testing::Test {
 protected:
  nct::Setting addr_{"GW_LAN_BROADCAST_ADDR", "127.0.0.1"};
  nct::Setting tcp_{"GW_LAN_TCP_PORT", "0"};
  nct::Setting disc_port_{"GW_LAN_DISC_PORT", std::to_string(nct::free_udp_port())};
  // Not the device keys of a scripts/run double this checkout may have: the phone takes its key
  // from there when none is given, and this gateway is not activated.
  nct::Setting run_state_{"GW_RUN_STATE", "/nonexistent"};
  uint16_t port_ = 0;

  static void SetUpTestSuite() { ASSERT_EQ(cmmod_init(), 0); }
  void SetUp() override {
    nct::register_station_hooks();
    GW_CNTL_S* g = get_gw_cntl();
    gw_cntl_rec_lock();
    std::snprintf(g->gw_base.uuid, sizeof g->gw_base.uuid, "uuid-phone-test");
    gw_cntl_rec_unlock();
    GW_VIEW_S v{};
    v.wsm_stat = 1;
    gw_view_set(&v);
    ASSERT_EQ(lan_pro_cntl_init(0), 0);
    ASSERT_TRUE(nct::wait_until([&] { return (port_ = netcfg::lan_pro_cntl_port()) != 0; }));
  }
  void TearDown() override {
    lan_pro_cntl_exit();
    iot_reg_netcfg_hooks(nullptr);
    gw_view_set(nullptr);
  }
};

TEST_F(PhoneClient, FindsTheGatewayByItsBroadcastAndTalksLanControl) {
  // The phone listens while the gateway's 5 s tick is turned by hand.
  std::atomic<bool> done{false};
  std::string found;
  std::thread listener([&] {
    found = run(phone("lan_client.py --disc-port " + std::string(std::getenv("GW_LAN_DISC_PORT")) +
                      " discover --seconds 8"));
    done = true;
  });
  for (int k = 0; k < 80 && !done; ++k) {
    netcfg::lan_dev_tm_cb(0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  listener.join();
  EXPECT_NE(found.find(R"("gwId": "uuid-phone-test")"), std::string::npos) << found;
  EXPECT_NE(found.find(R"("ablilty": 0)"), std::string::npos) << found;

  const std::string lan = "lan_client.py --host 127.0.0.1 --port " + std::to_string(port_) + " ";
  int status = -1;
  const std::string hb = run(phone(lan + "heartbeat"), &status);
  EXPECT_EQ(status, 0) << hb;
  EXPECT_NE(hb.find(R"("fr_num": 0, "ret": 0)"), std::string::npos) << hb;
  // Not activated: the default key both ways; the gateway has no device id yet.
  const std::string q = run(phone(lan + "query"));
  EXPECT_NE(q.find(R"("text": "devid not found")"), std::string::npos) << q;
  const std::string dp = run(phone(lan + "--local-key 0123456789abcdef dp 1=true"));
  EXPECT_NE(dp.find(R"("ret": 1)"), std::string::npos) << dp;  // refused before activation
}

struct ApSeen {
  std::mutex mu;
  std::string got;
};
ApSeen& ap_seen() {
  static ApSeen s;
  return s;
}
int on_ap(const char* ssid, const char* passwd, const char* token) {
  std::lock_guard<std::mutex> g(ap_seen().mu);
  ap_seen().got = std::string(ssid) + "|" + (passwd ? passwd : "(none)") + "|" + token;
  return 0;
}

// This process as the gateway of a device root of its own, as the phone finds one: the holder of
// the root's run/gateway.lock (a record lock), which the phone's datagram must reach.
class HeldRoot {
 public:
  HeldRoot() {
    char tmpl[] = "/tmp/gw_phone_root_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root_ = tmpl;
    if (mkdir((root_ + "/run").c_str(), 0700) != 0) return;
    fd_ = open((root_ + "/run/gateway.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &fl) == 0;
  }
  ~HeldRoot() {
    if (fd_ >= 0) close(fd_);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  bool held() const { return held_; }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
  int fd_ = -1;
  bool held_ = false;
};

TEST_F(PhoneClient, AccessPointProvisioningPlainAndEncrypted) {
  nct::Setting ap_port("GW_LAN_AP_PORT", "0");
  HeldRoot root;
  ASSERT_TRUE(root.held()) << root.path();
  nct::Setting gw_root("GW_ROOT", root.path());
  for (const char* how : {"", " --plain"}) {
    {
      std::lock_guard<std::mutex> g(ap_seen().mu);
      ap_seen().got.clear();
    }
    ASSERT_EQ(lan_ap_nw_cfg_start(on_ap), 0);
    // The token comes on standard input: it is never a word of a command line. No cloud here
    // to see the gateway activate: --wait 0 only sends.
    int status = -1;
    const std::string out =
        run("printf 'AYabcd1234wxyz\\n' | " +
                phone("ap_provision.py --ssid home-net --password pw-12345 --token-stdin --wait 0 "
                      "--host 127.0.0.1 --port " +
                      std::to_string(netcfg::lan_ap_nw_cfg_port()) + how),
            &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(nct::wait_until([] {
      std::lock_guard<std::mutex> g(ap_seen().mu);
      return !ap_seen().got.empty();
    })) << how;
    {
      std::lock_guard<std::mutex> g(ap_seen().mu);
      EXPECT_EQ(ap_seen().got, "home-net|pw-12345|AYabcd1234wxyz") << how;
    }
    lan_ap_nw_cfg_stop();
  }
}

}  // namespace
