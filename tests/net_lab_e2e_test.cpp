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

#include "net_lab_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRebootExitCode = 42;
using netlab::kToken;
using netlab::RunOut;

std::string NetLab() {
  return netlab::Source("sim/net/netlab.py");
}

class NetLabE2e : public netlab::LabTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLab("nlab")); }

  void StartGateway() {
    std::error_code ec;
    std::filesystem::rename(log_, log_ + ".before", ec);
    ASSERT_NO_FATAL_FAILURE(SpawnGateway());
  }

  std::string Ip(const char* role, const char* dev) { return LabTest::Ip(name_ + "-" + role, dev); }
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
      [&] {
        return Control("query cloud")
                   .rfind("{\"active_stat\":2,\"mqtt_online\":1,\"cloud_link\":\"online\"", 0) == 0;
      },
      150s))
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
