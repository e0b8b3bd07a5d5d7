// The gateway binary against the local cloud double, as `scripts/run` runs them: unactivated at
// first, given a router and binding token through the board's provisioning command, it finds its
// region, activates and comes online over MQTT (TLS); restarted, with the double restarted too
// from its state file, it comes back activated and online without activating again.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway_harness.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice =
    "vexo5a21c7d9e04b3f68:Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N";  // built-in identity
constexpr const char* kToken = "AYdoorbell1234";

class CloudActivationE2e : public ::testing::Test {
 protected:
  std::string root_, cloud_, log_, dlog_;
  pid_t gateway_ = -1, double_ = -1;
  int https_ = 0, mqtt_ = 0, mqtts_ = 0, ctl_ = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/gw_cloud_e2e_XXXXXX";
    const std::string top = mkdtemp(tmpl);
    root_ = top + "/root";
    cloud_ = top + "/cloud";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(cloud_);
    log_ = top + "/gateway.log";
    dlog_ = top + "/double.log";
    https_ = gwh::FreePort();
    mqtt_ = gwh::FreePort();
    mqtts_ = gwh::FreePort();
  }

  void TearDown() override {
    gwh::Stop(gateway_);
    gwh::Stop(double_);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root_).parent_path(), ec);
  }

  // The first start may pick new ports when another process took one meanwhile; a restart
  // keeps them, as the addresses the activated gateway stored must stay valid.
  void StartDouble(bool may_move = false) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      StartDoubleOnce();
      if (!std::filesystem::exists(cloud_ + "/double.json") && may_move) {
        gwh::Stop(double_);
        https_ = gwh::FreePort();
        mqtt_ = gwh::FreePort();
        mqtts_ = gwh::FreePort();
        continue;
      }
      break;
    }
    ASSERT_FALSE(gwh::ReadFile(cloud_ + "/double.json").empty()) << gwh::ReadFile(dlog_);
    ctl_ = gwh::DoubleNumber(cloud_, "ctl_port");
    EXPECT_EQ(gwh::DoubleNumber(cloud_, "mqtts_port"), mqtts_);
  }

  void StartDoubleOnce() {
    std::filesystem::remove(cloud_ + "/double.json");
    double_ = gwh::Spawn(
        {"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/sim/cloud/double.py", "--dir", cloud_,
         "--state", cloud_ + "/state.json", "--port", std::to_string(https_), "--mqtt-port",
         std::to_string(mqtt_), "--mqtts-port", std::to_string(mqtts_), "--device-file",
         gwh::DeviceFile(cloud_, kDevice), "--token-file", gwh::TokenFile(cloud_, kToken)},
        dlog_);
    // Up, or gone (a port was taken).
    gwh::WaitFor(
        [&] {
          if (!gwh::ReadFile(cloud_ + "/double.json").empty()) return true;
          if (waitpid(double_, nullptr, WNOHANG) != double_) return false;
          double_ = -1;
          return true;
        },
        60s);
  }

  void StartGateway() {
    std::error_code ec;
    std::filesystem::rename(log_, log_ + ".before",
                            ec);  // the earlier run's log, for a failure's report
    const std::string api = "https://localhost:" + std::to_string(https_) + "/d.json";
    gateway_ = gwh::Spawn(
        {GW_GATEWAY_EXE, "--root", root_}, log_,
        gwh::HostNetEnv({"GW_CLOUD_CA_FILE=" + cloud_ + "/pki/ca.der", "GW_CLOUD_API_URL=" + api,
                         "GW_CLOUD_MQTT_HOST=localhost",
                         "GW_CLOUD_MQTTS_PORT=" + std::to_string(mqtts_),
                         "GW_CLOUD_MQTT_PORT=" + std::to_string(mqtt_), "GW_CLOUD_LOG=2"}));
    ASSERT_TRUE(gwh::WaitFor(
        [&] { return gwh::ReadFile(log_).find("start-up done") != std::string::npos; }, 90s))
        << gwh::ReadFile(log_);
  }

  std::string Control(const std::string& command) { return gwh::BoardControl(root_, command); }

  // How often the double was asked for one API since it started.
  int Requests(const char* api) {
    cJSON* all =
        cJSON_Parse(gwh::HttpGet(ctl_, "/requests", gwh::DoubleAuthHeader(cloud_)).c_str());
    int n = 0;
    cJSON* r;
    cJSON_ArrayForEach(r, all) {
      cJSON* a = cJSON_GetObjectItem(r, "api");
      if (cJSON_IsString(a) && std::string(a->valuestring) == api) ++n;
    }
    cJSON_Delete(all);
    return n;
  }
};

TEST_F(CloudActivationE2e, ProvisionedGatewayActivatesAndComesBackAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(StartDouble(true));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        return Control("query cloud")
                   .rfind("{\"active_stat\":0,\"mqtt_online\":0,\"cloud_link\":\"offline\"", 0) ==
               0;
      },
      30s))
      << Control("query cloud");

  // Malformed provisioning is refused before anything reaches the cloud.
  EXPECT_EQ(Control("provision home - AY12"), "error: provisioning refused (-2)\n");
  EXPECT_EQ(Control("provision home - AYdoorbell12$4"), "error: provisioning refused (-2)\n");
  EXPECT_EQ(Control("provision home"), "error: provision <ssid> <password|-> <token>\n");

  // The cloud side comes up on its own thread after the device; until then provisioning is
  // refused and the phone tries again.
  std::string reply;
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        reply = Control(std::string("provision home - ") + kToken);
        return reply != "error: the cloud side is still starting\n";
      },
      60s));
  ASSERT_EQ(reply, "ok\n") << gwh::ReadFile(log_);
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        return Control("query cloud")
                   .rfind("{\"active_stat\":2,\"mqtt_online\":1,\"cloud_link\":\"online\"", 0) == 0;
      },
      120s))
      << Control("query cloud") << gwh::ReadFile(log_);
  EXPECT_EQ(Requests("vexo.device.active"), 1);
  const std::string first = gwh::ReadFile(log_);
  EXPECT_NE(first.find("Dbg:mqtt is online"), std::string::npos);
  // The secrets of the identity never reach the console.
  EXPECT_EQ(first.find("Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N"), std::string::npos);
  EXPECT_EQ(first.find("doorbell"), std::string::npos);

  // The cloud goes away: the link's own state shows it at once, while the application's flag
  // stays as it was.
  gwh::Stop(double_);
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        return Control("query cloud")
                   .rfind("{\"active_stat\":2,\"mqtt_online\":1,\"cloud_link\":\"offline\"", 0) ==
               0;
      },
      5s))
      << Control("query cloud");

  // Both restart, as with a second `scripts/run`: the gateway keeps its activation, the double
  // its record of the device.
  gwh::Stop(gateway_);
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        return Control("query cloud")
                   .rfind("{\"active_stat\":2,\"mqtt_online\":1,\"cloud_link\":\"online\"", 0) == 0;
      },
      120s))
      << Control("query cloud") << gwh::ReadFile(log_ + ".before") << "\n---- after the restart:\n"
      << gwh::ReadFile(log_);
  EXPECT_EQ(Requests("vexo.device.active"), 0);
}

// A token the cloud does not know: the query says why the device stays unactivated, and the
// device posts nothing to the cloud without an identity.
TEST_F(CloudActivationE2e, RefusedTokenShowsItsReasonAndNothingIsPosted) {
  ASSERT_NO_FATAL_FAILURE(StartDouble(true));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  std::string reply;
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        reply = Control("provision home - AYunknown12345");
        return reply != "error: the cloud side is still starting\n";
      },
      60s));
  ASSERT_EQ(reply, "ok\n") << gwh::ReadFile(log_);
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        return Control("query cloud")
                   .find(
                       "\"last_failure\":{\"stage\":\"region\",\"code\":-946,\"reason\":"
                       "\"binding token refused by the cloud\"}") != std::string::npos;
      },
      60s))
      << Control("query cloud") << gwh::ReadFile(log_);
  EXPECT_EQ(Control("query cloud")
                .rfind("{\"active_stat\":0,\"mqtt_online\":0,\"cloud_link\":\"offline\"", 0),
            0u);
  // The discovery gives up after its tenth failure, a second apart; nothing is posted after that.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(Requests("vexo.device.property.save"), 0);
  EXPECT_EQ(gwh::ReadFile(log_).find("Open session failed"), std::string::npos)
      << gwh::ReadFile(log_);
}

}  // namespace
