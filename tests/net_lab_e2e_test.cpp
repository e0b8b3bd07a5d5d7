// The gateway binary in a lab of network namespaces (sim/net/netlab.py), as `scripts/run` runs
// it: booted with the cable it is wired with a DHCP address from the router and no Wi-Fi driver;
// the cable pulled, the supervision reboots it and it comes back on Wi-Fi as an access point
// whose DHCP server gives the phone an address; provisioned, it joins the router as a station
// and comes online at the cloud double over wlan0. Every address is from 198.18.0.0/15.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway_harness.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice = "vexo5a21c7d9e04b3f68:Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N";
constexpr const char* kToken = "AYdoorbell1234";
constexpr int kRebootExitCode = 42;

std::string NetLab() {
  return std::string(GW_SOURCE_DIR) + "/sim/net/netlab.py";
}

// Runs argv to its end; its output (standard output and error) and exit status.
int RunOut(const std::vector<std::string>& argv, const std::string& out_file, std::string* out) {
  std::filesystem::remove(out_file);
  pid_t pid = gwh::Spawn(argv, out_file);
  int st = 0;
  waitpid(pid, &st, 0);
  if (out) *out = gwh::ReadFile(out_file);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class NetLabE2e : public ::testing::Test {
 protected:
  std::string name_, top_, root_, lab_, cloud_, log_;
  pid_t lab_pid_ = -1, double_ = -1, gateway_ = -1;
  int https_ = 0, mqtt_ = 0, mqtts_ = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the lab test is skipped";
    char tmpl[] = "/tmp/gw_netlab_e2e_XXXXXX";
    top_ = mkdtemp(tmpl);
    root_ = top_ + "/root";
    lab_ = top_ + "/lab";
    cloud_ = top_ + "/cloud";
    log_ = top_ + "/gateway.log";
    for (const auto& d : {root_, lab_, cloud_}) std::filesystem::create_directories(d);
    name_ = "i21e" + std::to_string(getpid());
    https_ = gwh::FreePort();
    mqtt_ = gwh::FreePort();
    mqtts_ = gwh::FreePort();
    lab_pid_ = gwh::Spawn({"/usr/bin/python3", NetLab(), "up", name_, "--dir", lab_, "--forward",
                           std::to_string(https_), "--forward", std::to_string(mqtt_), "--forward",
                           std::to_string(mqtts_)},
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

    double_ =
        gwh::Spawn({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/sim/cloud/double.py",
                    "--dir", cloud_, "--state", cloud_ + "/state.json", "--name", "cloud.test",
                    "--port", std::to_string(https_), "--mqtt-port", std::to_string(mqtt_),
                    "--mqtts-port", std::to_string(mqtts_), "--device", kDevice, "--token", kToken},
                   top_ + "/double.log");
    ASSERT_TRUE(gwh::WaitFor([&] { return !gwh::ReadFile(cloud_ + "/double.json").empty(); }, 60s))
        << gwh::ReadFile(top_ + "/double.log");
  }

  void TearDown() override {
    gwh::Stop(gateway_);
    gwh::Stop(double_);
    gwh::Stop(lab_pid_);
    if (!name_.empty())
      RunOut({"/usr/bin/python3", NetLab(), "down", name_}, top_ + "/down.log", nullptr);
    std::error_code ec;
    if (!top_.empty()) std::filesystem::remove_all(top_, ec);
  }

  void StartGateway() {
    std::error_code ec;
    std::filesystem::rename(log_, log_ + ".before", ec);
    const std::string api = "https://cloud.test:" + std::to_string(https_) + "/d.json";
    gateway_ = gwh::Spawn(
        {"/usr/bin/python3", NetLab(), "exec", name_, "--dir", lab_, "--", GW_GATEWAY_EXE, "--root",
         root_},
        log_,
        {"GW_NET_LAB=" + name_, "GW_AP_ADDRESS=198.18.2.1", "GW_AP_POOL_START=198.18.2.20",
         "GW_AP_POOL_END=198.18.2.254", "GW_AP_DNS=198.18.2.1",
         "GW_CLOUD_CA_FILE=" + cloud_ + "/pki/ca.der", "GW_CLOUD_API_URL=" + api,
         "GW_CLOUD_MQTT_HOST=cloud.test", "GW_CLOUD_MQTTS_PORT=" + std::to_string(mqtts_),
         "GW_CLOUD_MQTT_PORT=" + std::to_string(mqtt_)});
    ASSERT_TRUE(gwh::WaitFor(
        [&] { return gwh::ReadFile(log_).find("start-up done") != std::string::npos; }, 90s))
        << gwh::ReadFile(log_);
  }

  std::string Control(const std::string& command) { return gwh::BoardControl(root_, command); }
  std::string Ip(const char* role, const char* dev) {
    std::string out;
    RunOut({"/usr/sbin/ip", "-n", name_ + "-" + role, "-4", "addr", "show", "dev", dev},
           top_ + "/ip.out", &out);
    return out;
  }
  std::string Log() const {
    return gwh::ReadFile(log_ + ".before") + "\n----\n" + gwh::ReadFile(log_);
  }
};

TEST_F(NetLabE2e, WiredAtBootThenWifiAccessPointThenStation) {
  // With the cable: wired, an address from the router's DHCP server, no driver.
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return Ip("gw", "eth0").find("inet 198.18.0.") != std::string::npos; }, 60s))
      << Ip("gw", "eth0") << Log();
  EXPECT_NE(Control("wifi state").find("\"driver\":\"\""), std::string::npos)
      << Control("wifi state");

  // The cable pulled: nine supervision passes later the device reboots.
  ASSERT_EQ(Control("eth unplug"), "ok\n");
  int st = 0;
  ASSERT_TRUE(gwh::WaitFor([&] { return waitpid(gateway_, &st, WNOHANG) == gateway_; }, 90s))
      << Log();
  gateway_ = -1;
  ASSERT_TRUE(WIFEXITED(st)) << Log();
  EXPECT_EQ(WEXITSTATUS(st), kRebootExitCode) << Log();
  EXPECT_NE(gwh::ReadFile(log_).find("Change to Wifi"), std::string::npos);

  // Back without a cable: Wi-Fi, and an unprovisioned gateway opens its access point.
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return Control("wifi state").find("\"access_point\":true") != std::string::npos; },
      60s))
      << Control("wifi state") << Log();
  EXPECT_NE(gwh::ReadFile(root_ + "/etc/udhcpd.conf").find("start           198.18.2.20\n"),
            std::string::npos);
  // A reboot is a power-up: the wired lease of the run before is gone.
  EXPECT_EQ(Ip("gw", "eth0").find("inet "), std::string::npos) << Ip("gw", "eth0");
  std::string out;
  const std::string script = std::string(GW_SOURCE_DIR) + "/platform/board/udhcpc_event.sh";
  ASSERT_EQ(RunOut({"/usr/bin/python3", NetLab(), "phone", name_, "--", "busybox", "udhcpc", "-i",
                    "wlan", "-n", "-q", "-t", "10", "-T", "1", "-s", script},
                   top_ + "/phone.out", &out),
            0)
      << out << Log();
  const std::string phone = Ip("ph", "wlan");
  EXPECT_NE(phone.find("inet 198.18.2."), std::string::npos) << phone;
  EXPECT_EQ(phone.find("inet 198.18.2.1/"), std::string::npos) << phone;  // from the pool
  EXPECT_EQ(RunOut({"/usr/bin/python3", NetLab(), "phone", name_, "--", "busybox", "ping", "-c",
                    "1", "-W", "2", "198.18.2.1"},
                   top_ + "/ping.out", &out),
            0)
      << out;

  // Provisioned with a protected router: the supplicant's file keeps no passphrase, the station
  // associates, takes a lease from the router and the gateway comes online over wlan0.
  ASSERT_EQ(Control("wifi ap add office secret-pass-1 channel 11"), "ok\n");
  std::string reply;
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        reply = Control(std::string("provision office secret-pass-1 ") + kToken);
        return reply != "error: the cloud side is still starting\n";
      },
      60s));
  ASSERT_EQ(reply, "ok\n") << Log();
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return Control("query cloud") == "{\"active_stat\":2,\"mqtt_online\":1}\n"; }, 150s))
      << Control("query cloud") << Control("wifi state") << Log();
  EXPECT_NE(Ip("gw", "wlan0").find("inet 198.18.1."), std::string::npos) << Ip("gw", "wlan0");
  EXPECT_NE(Control("wifi state").find("\"station\":\"COMPLETED\""), std::string::npos);
  const std::string conf = gwh::ReadFile(root_ + "/etc/wpa.conf");
  EXPECT_NE(conf.find("ssid=6f6666696365\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("secret-pass-1"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(stat((root_ + "/etc/wpa.conf").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(gwh::ReadFile(log_).find("secret-pass-1"), std::string::npos);
  // The link to the double stays up while idle (the lab's forwarder once cut it after 5 s).
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(gwh::ReadFile(log_).find("mqtt is offline"), std::string::npos) << Log();
}

}  // namespace
