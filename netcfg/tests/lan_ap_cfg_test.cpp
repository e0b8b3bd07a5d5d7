// Access-point provisioning: the listener on a loopback port hands SSID, password and token to
// the finish callback, keeps listening while it refuses them or a reset would wipe them, and may
// be stopped from inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/door/door_threads.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_ap_cfg.h"
#include "netcfg_test_util.h"

namespace {

using nct::Bytes;

struct Got {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> answer{0};
  std::atomic<bool> stop_inside{false};
};
Got& got() {
  static Got g;
  return g;
}

int on_result(const char* ssid, const char* passwd, const char* token) {
  {
    std::lock_guard<std::mutex> g(got().mu);
    got().calls.push_back(std::string(ssid) + "|" + (passwd ? passwd : "<null>") + "|" + token);
  }
  // As the cloud side does: the listener is stopped from its own callback.
  if (got().stop_inside) lan_ap_nw_cfg_stop();
  return got().answer;
}

class LanApCfg : public ::testing::Test {
 protected:
  nct::Setting port_{"GW_LAN_AP_PORT", "0"};
  nct::Udp phone_;
  void SetUp() override {
    std::lock_guard<std::mutex> g(got().mu);
    got().calls.clear();
    got().answer = 0;
    got().stop_inside = false;
  }
  void TearDown() override {
    lan_ap_nw_cfg_stop();
    KeyDetectReset();
  }
  size_t calls() {
    std::lock_guard<std::mutex> g(got().mu);
    return got().calls.size();
  }
  std::string call(size_t i) {
    std::lock_guard<std::mutex> g(got().mu);
    return got().calls.at(i);
  }
  void send(uint32_t type, const std::string& json) {
    uint8_t k[16];
    lan_key_ap(k);
    phone_.send_to(
        netcfg::lan_ap_nw_cfg_port(),
        nct::phone_frame(1, type, type == 20 ? nct::ecb_encrypt(k, json) : nct::bytes(json)));
  }
};

TEST_F(LanApCfg, ResultsReachTheCallbackUntilItTakesOne) {
  nct::LogLines log;
  ASSERT_EQ(lan_ap_nw_cfg_start(nullptr), -3);
  ASSERT_EQ(lan_ap_nw_cfg_start(on_result), 0);
  EXPECT_EQ(lan_ap_nw_cfg_start(on_result), 0);  // already listening
  got().answer = -1;
  phone_.send_to(netcfg::lan_ap_nw_cfg_port(), nct::phone_frame(1, 1, {}));  // 24 bytes, no JSON
  send(1, R"({"ssid":"home","token":"AYabcd1234wxyz"})");
  send(1, R"({"ssid":"home","passwd":"","token":"AYabcd1234wxyz"})");
  ASSERT_TRUE(nct::wait_until([&] { return calls() == 2; }));
  EXPECT_EQ(call(0), "home|<null>|AYabcd1234wxyz");
  EXPECT_EQ(call(1), "home|<null>|AYabcd1234wxyz");
  got().answer = 0;
  send(20, R"({"ssid":"home","passwd":"pw-secret-9","token":"AYsecret1234"})");
  ASSERT_TRUE(nct::wait_until([&] { return calls() == 3; }));
  EXPECT_EQ(call(2), "home|pw-secret-9|AYsecret1234");
  send(1, R"({"ssid":"late","token":"AY"})");  // the listener has ended
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls(), 3u);
  EXPECT_FALSE(log.contains("pw-secret-9"));
  EXPECT_FALSE(log.contains("AYsecret1234"));
}

// A result the reset would wipe is not handed on, and the listener stays: the phone's next
// datagram goes once the reset has failed.
TEST_F(LanApCfg, AResultDuringAResetIsLeftForThePhoneToSendAgain) {
  nct::LogLines log;
  ASSERT_EQ(lan_ap_nw_cfg_start(on_result), 0);
  MarkResetStarting();
  send(1, R"({"ssid":"home","token":"AYabcd1234wxyz"})");
  const auto refused = [&] { return log.contains("ap provisioning refused: resetting"); };
  ASSERT_TRUE(nct::wait_until([&] { return refused() || calls() != 0; }));
  EXPECT_EQ(calls(), 0u);
  EXPECT_TRUE(refused());
  MarkResetAbandoned();
  send(1, R"({"ssid":"home","token":"AYabcd1234wxyz"})");
  ASSERT_TRUE(nct::wait_until([&] { return calls() == 1; }));
}

TEST_F(LanApCfg, EmptyDatagramsAreNotErrors) {
  nct::LogLines log;
  ASSERT_EQ(lan_ap_nw_cfg_start(on_result), 0);
  for (int i = 0; i < 5; ++i) phone_.send_to(netcfg::lan_ap_nw_cfg_port(), {});
  send(1, R"({"ssid":"home","token":"AYabcd1234wxyz"})");
  ASSERT_TRUE(nct::wait_until([&] { return calls() == 1; }));
  EXPECT_FALSE(log.contains("recvfrom error"));
}

TEST_F(LanApCfg, StopFromInsideTheCallbackLeavesTheThreadItsContext) {
  for (int round = 0; round < 3; ++round) {
    got().stop_inside = true;
    ASSERT_EQ(lan_ap_nw_cfg_start(on_result), 0) << round;
    send(1, R"({"ssid":"home","token":"AY"})");
    ASSERT_TRUE(nct::wait_until([&] { return calls() == static_cast<size_t>(round + 1); }));
    // Stopped: a new start binds the same port setting again.
    ASSERT_TRUE(nct::wait_until([] { return netcfg::lan_ap_nw_cfg_port() == 0; }));
  }
}

TEST_F(LanApCfg, StopFromOutsideIsPromptAndFreesThePort) {
  nct::Setting fixed("GW_LAN_AP_PORT", std::to_string(nct::free_udp_port()));
  ASSERT_EQ(lan_ap_nw_cfg_start(on_result), 0);
  const auto t0 = std::chrono::steady_clock::now();
  lan_ap_nw_cfg_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(lan_ap_nw_cfg_start(on_result), 0);  // the fixed port is free again
}

}  // namespace
