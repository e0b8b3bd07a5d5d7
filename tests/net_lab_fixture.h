// The gateway binary in a lab of network namespaces (sim/net/netlab.py) beside the cloud double,
// as `scripts/run` runs it as root: the lab with the double's ports forwarded into its router,
// the double under the name "cloud.test", and the gateway started inside the lab. Tests skip
// where namespaces cannot be made. Off the lab (StartOffLab) the same gateway and double share the
// host's network, as `scripts/run` runs them without privilege.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway_harness.h"

namespace netlab {

using namespace std::chrono_literals;

constexpr const char* kDevice = "vexo5a21c7d9e04b3f68:Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N";
constexpr const char* kToken = "AYdoorbell1234";
constexpr const char* kApAddress = "198.18.2.1";

inline std::string Source(const std::string& rel) {
  return std::string(GW_SOURCE_DIR) + "/" + rel;
}

// Runs argv to its end; its output (standard output and error) and exit status.
inline int RunOut(const std::vector<std::string>& argv, const std::string& out_file,
                  std::string* out) {
  std::filesystem::remove(out_file);
  pid_t pid = gwh::Spawn(argv, out_file);
  int st = 0;
  waitpid(pid, &st, 0);
  if (out) *out = gwh::ReadFile(out_file);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class LabTest : public ::testing::Test {
 protected:
  std::string name_, top_, root_, lab_, cloud_, log_;
  pid_t lab_pid_ = -1, double_ = -1, gateway_ = -1;
  bool in_lab_ = false;                   // StartLab, not StartOffLab
  int https_ = 0, mqtt_ = 0, mqtts_ = 0;  // the double's, 0 until it has started

  // The lab named <prefix><pid> and the double; call from SetUp under ASSERT_NO_FATAL_FAILURE.
  void StartLab(const std::string& prefix) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the lab test is skipped";
    MakeFolders(prefix);
    in_lab_ = true;
    // The double first: it picks its own free ports (and picks again when another process takes
    // one before its broker binds it), and the lab forwards the ports it reports.
    StartDouble("cloud.test");
    if (HasFatalFailure()) return;
    lab_pid_ = gwh::Spawn({"/usr/bin/python3", Source("sim/net/netlab.py"), "up", name_, "--dir",
                           lab_, "--forward", std::to_string(https_), "--forward",
                           std::to_string(mqtt_), "--forward", std::to_string(mqtts_)},
                          top_ + "/lab.log");
    int st = 0;
    bool ended = false;
    gwh::WaitFor(
        [&] {
          if (std::filesystem::exists(lab_ + "/lab.json")) return true;
          ended = waitpid(lab_pid_, &st, WNOHANG) == lab_pid_;
          return ended;
        },
        30s);
    if (ended) {
      lab_pid_ = -1;
      if (WIFEXITED(st) && WEXITSTATUS(st) == 3)
        GTEST_SKIP() << "network namespaces cannot be made here: "
                     << gwh::ReadFile(top_ + "/lab.log");
      FAIL() << "the lab did not come up: " << gwh::ReadFile(top_ + "/lab.log");
    }
    ASSERT_TRUE(std::filesystem::exists(lab_ + "/lab.json")) << gwh::ReadFile(top_ + "/lab.log");
  }

  // Off the lab: the double on loopback, for a gateway on the host's network.
  void StartOffLab(const std::string& prefix) {
    MakeFolders(prefix);
    StartDouble("localhost");
  }

  void MakeFolders(const std::string& prefix) {
    const std::string pattern = "/tmp/gw_" + prefix + "_XXXXXX";
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    top_ = mkdtemp(tmpl.data());
    root_ = top_ + "/root";
    lab_ = top_ + "/lab";
    cloud_ = top_ + "/cloud";
    log_ = top_ + "/gateway.log";
    for (const auto& d : {root_ + "/run", lab_, cloud_}) std::filesystem::create_directories(d);
    name_ = prefix + std::to_string(getpid());
  }

  void StartDouble(const std::string& host) {
    double_ = gwh::Spawn(
        {"/usr/bin/python3", Source("sim/cloud/double.py"), "--dir", cloud_, "--state",
         cloud_ + "/state.json", "--name", host, "--port", std::to_string(https_), "--mqtt-port",
         std::to_string(mqtt_), "--mqtts-port", std::to_string(mqtts_), "--device-file",
         gwh::DeviceFile(cloud_, kDevice), "--token-file", gwh::TokenFile(cloud_, kToken)},
        top_ + "/double.log");
    ASSERT_TRUE(gwh::WaitFor([&] { return !gwh::ReadFile(cloud_ + "/double.json").empty(); }, 60s))
        << gwh::ReadFile(top_ + "/double.log");
    https_ = gwh::DoubleNumber(cloud_, "https_port");
    mqtt_ = gwh::DoubleNumber(cloud_, "mqtt_port");
    mqtts_ = gwh::DoubleNumber(cloud_, "mqtts_port");
    ASSERT_TRUE(https_ > 0 && mqtt_ > 0 && mqtts_ > 0) << gwh::ReadFile(cloud_ + "/double.json");
  }

  void TearDown() override {
    gwh::Stop(gateway_);
    gwh::Stop(double_);
    gwh::Stop(lab_pid_);
    if (in_lab_)
      RunOut({"/usr/bin/python3", Source("sim/net/netlab.py"), "down", name_}, top_ + "/down.log",
             nullptr);
    std::error_code ec;
    if (!top_.empty()) std::filesystem::remove_all(top_, ec);
  }

  // The gateway inside the lab (or, after StartOffLab, on the host's network), its access point
  // on the lab's addresses, until "start-up done".
  void SpawnGateway(const std::vector<std::string>& extra_env = {}) {
    const std::string host = in_lab_ ? "cloud.test" : "localhost";
    const std::string api = "https://" + host + ":" + std::to_string(https_) + "/d.json";
    std::vector<std::string> env = {"GW_CLOUD_CA_FILE=" + cloud_ + "/pki/ca.der",
                                    "GW_CLOUD_API_URL=" + api, "GW_CLOUD_MQTT_HOST=" + host,
                                    "GW_CLOUD_MQTTS_PORT=" + std::to_string(mqtts_),
                                    "GW_CLOUD_MQTT_PORT=" + std::to_string(mqtt_)};
    std::vector<std::string> argv = {GW_GATEWAY_EXE, "--root", root_};
    if (in_lab_) {
      env.insert(env.end(), {"GW_NET_LAB=" + name_, std::string("GW_AP_ADDRESS=") + kApAddress,
                             "GW_AP_POOL_START=198.18.2.20", "GW_AP_POOL_END=198.18.2.254",
                             std::string("GW_AP_DNS=") + kApAddress});
      argv.insert(argv.begin(), {"/usr/bin/python3", Source("sim/net/netlab.py"), "exec", name_,
                                 "--dir", lab_, "--"});
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    gateway_ = gwh::Spawn(argv, log_, env);
    ASSERT_TRUE(gwh::WaitFor(
        [&] { return gwh::ReadFile(log_).find("start-up done") != std::string::npos; }, 90s))
        << gwh::ReadFile(log_);
  }

  std::string Control(const std::string& command) { return gwh::BoardControl(root_, command); }
  std::string Ip(const std::string& ns, const char* dev) {
    std::string out;
    RunOut({"/usr/sbin/ip", "-n", ns, "-4", "addr", "show", "dev", dev}, top_ + "/ip.out", &out);
    return out;
  }
};

}  // namespace netlab
