// The gateway binary, new and unprovisioned and without a cable, set up the way the README tells
// a user, in the network lab (sim/net/netlab.py): it opens its access point, the phone takes an
// address from its DHCP server and hands over router and binding token on UDP 6669; the gateway
// joins the router, activates at the cloud double and comes online over wlan0. The phone, back
// on the home network, finds it by its discovery broadcast and talks LAN control under the local
// key, down to the door's relay.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net_lab_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kRouterPassword = "router-pw-7";
using netlab::kApAddress;
using netlab::kToken;
using netlab::RunOut;
using netlab::Source;

class PhoneProvisionE2e : public netlab::LabTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLab("prov")); }

  // Powered up without a cable, the router "office" in reach on channel 11 (the radio's scene
  // outlives the gateway under its device root).
  void StartGateway(const std::vector<std::string>& extra_env = {}) {
    std::ofstream(root_ + "/run/radio_scene.json")
        << R"({"usb_id":"0bda:f179","cable":false,"aps":[{"ssid_hex":"6f6666696365",)"
        << R"("passphrase":")" << kRouterPassword << R"(","channel":11}]})";
    SpawnGateway(extra_env);
  }
  bool Online() {
    return Control("query cloud")
               .rfind("{\"active_stat\":2,\"mqtt_online\":1,\"cloud_link\":\"online\"", 0) == 0;
  }
  // The phone sends router and token until the gateway has taken them (its listener may still be
  // starting) and closed its access point; the gateway then joins "office" and comes online.
  void ProvisionUntilOnline(const std::function<void()>& send) {
    ASSERT_NO_FATAL_FAILURE(HandOver(send));
    ASSERT_TRUE(gwh::WaitFor([&] { return Online(); }, 150s))
        << Control("query cloud") << Control("wifi state") << gwh::ReadFile(log_);
    EXPECT_NE(Control("wifi state").find("\"station_ssid\":\"office\""), std::string::npos);
  }
  void HandOver(const std::function<void()>& send) {
    ASSERT_TRUE(gwh::WaitFor(
        [&] {
          send();
          return gwh::WaitFor(
              [&] {
                return Control("wifi state").find("\"access_point\":false") != std::string::npos;
              },
              3s);
        },
        60s))
        << Control("wifi state") << gwh::ReadFile(log_);
  }
  // A program with this test's device root and double, never a scripts/run of this machine.
  std::vector<std::string> WithRoot(const std::vector<std::string>& program) {
    std::vector<std::string> argv = {"/usr/bin/env", "GW_ROOT=" + root_, "GW_RUN_STATE=" + cloud_,
                                     "GW_RUN_LAB=" + top_ + "/no-lab"};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }
  // The same on the phone; its exit status, its output in *out.
  std::vector<std::string> OnPhone(const std::vector<std::string>& program) {
    std::vector<std::string> argv = {"/usr/bin/python3", Source("sim/net/netlab.py"), "phone",
                                     name_, "--"};
    const std::vector<std::string> rooted = WithRoot(program);
    argv.insert(argv.end(), rooted.begin(), rooted.end());
    return argv;
  }
  int Phone(const std::vector<std::string>& program, std::string* out) {
    return RunOut(OnPhone(program), top_ + "/phone.out", out);
  }
  int PhoneDhcp(std::string* out) {
    Phone({"/usr/sbin/ip", "addr", "flush", "dev", "wlan"}, nullptr);
    return Phone({"busybox", "udhcpc", "-i", "wlan", "-n", "-q", "-t", "10", "-T", "1", "-s",
                  Source("platform/board/udhcpc_event.sh")},
                 out);
  }
  // The local key the double gave the activated gateway; its device id in *dev_id.
  std::string LocalKey(std::string* dev_id = nullptr) {
    std::string key;
    cJSON* st = cJSON_Parse(gwh::ReadFile(cloud_ + "/state.json").c_str());
    const cJSON* act = st ? cJSON_GetObjectItem(st, "activated") : nullptr;
    const cJSON* lk = act && act->child ? cJSON_GetObjectItem(act->child, "localKey") : nullptr;
    if (cJSON_IsString(lk)) key = lk->valuestring;
    if (dev_id && act && act->child && act->child->string) *dev_id = act->child->string;
    cJSON_Delete(st);
    return key;
  }
};

// Without namespaces: the board powered up without a cable on the host's network, where the
// access point's listeners and the station's address are the host's loopback.
class PhoneProvisionOffLab : public PhoneProvisionE2e {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartOffLab("provh")); }
};

TEST_F(PhoneProvisionE2e, AccessPointProvisioningThenLanControl) {
  // No cable: Wi-Fi, and an unprovisioned gateway opens its access point.
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return Control("wifi state").find("\"access_point\":true") != std::string::npos; },
      60s))
      << Control("wifi state") << gwh::ReadFile(log_);
  std::string out;
  ASSERT_EQ(PhoneDhcp(&out), 0) << out << gwh::ReadFile(log_);
  ASSERT_NE(Ip(name_ + "-ph", "wlan").find("inet 198.18.2."), std::string::npos) << out;

  const std::string phone = Source("scripts/phone");
  ASSERT_NO_FATAL_FAILURE(ProvisionUntilOnline([&] {
    Phone({phone, "provision", "ap", "--host", kApAddress, "--ssid", "office", "--password",
           kRouterPassword, "--token-file", gwh::TokenFile(top_, kToken)},
          nullptr);
  }));
  EXPECT_NE(Ip(name_ + "-gw", "wlan0").find("inet 198.18.1."), std::string::npos);

  // The phone back on the home network takes its address from the router (the access point's
  // DHCP server has gone with it) and finds the gateway by its broadcast.
  RunOut({"/usr/sbin/ip", "-n", name_ + "-air", "link", "set", "ph", "up"}, top_ + "/ip.out",
         nullptr);
  ASSERT_EQ(PhoneDhcp(&out), 0) << out;
  ASSERT_NE(Ip(name_ + "-ph", "wlan").find("inet 198.18.1."), std::string::npos) << out;
  ASSERT_EQ(Phone({phone, "lan", "discover", "--seconds", "15"}, &out), 0) << out;
  cJSON* found = cJSON_Parse(out.c_str());
  const cJSON* info = found ? cJSON_GetObjectItem(found, "discovery") : nullptr;
  const cJSON* gw_ip = info ? cJSON_GetObjectItem(info, "ip") : nullptr;
  const std::string host = cJSON_IsString(gw_ip) ? gw_ip->valuestring : "";
  EXPECT_EQ(cJSON_GetObjectItem(info, "active") ? cJSON_GetObjectItem(info, "active")->valueint : 0,
            2)
      << out;
  cJSON_Delete(found);
  ASSERT_EQ(host.rfind("198.18.1.", 0), 0u) << out;

  // LAN control under the local key the cloud gave it; remote unlock reaches the lock's relay.
  const std::string key = LocalKey();
  ASSERT_EQ(key.size(), 16u);
  const std::vector<std::string> lan = {phone, "lan", "--host", host, "--local-key", key};
  auto run_lan = [&](std::vector<std::string> args) {
    args.insert(args.begin(), lan.begin(), lan.end());
    const int rc = Phone(args, &out);
    return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
  };
  const std::string hb = run_lan({"heartbeat"});
  EXPECT_NE(hb.find(R"("ret": 0)"), std::string::npos) << hb;
  const std::string q = run_lan({"query"});
  EXPECT_NE(q.find(R"("key": "local")"), std::string::npos) << q;
  // A second phone watches: the unlock's reports reach it under the local key.
  std::vector<std::string> watch = lan;
  // It watches until the report came (stopped then): a loaded machine's report may come late.
  watch.insert(watch.end(), {"watch", "--seconds", "600"});
  pid_t watcher = gwh::Spawn(OnPhone(watch), top_ + "/watch.out");
  // Taken by the gateway before the command (a phone on a loaded machine starts in seconds).
  EXPECT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(top_ + "/watch.out").find("watching") != std::string::npos; },
      300s))
      << gwh::ReadFile(top_ + "/watch.out");
  const long since = gwh::LastEventMs(Control("events"));
  const std::string unlock = run_lan({"dp", "148=true"});
  EXPECT_NE(unlock.find(R"("ret": 0)"), std::string::npos) << unlock;
  // The 5 s pulse, read from the board's events: a look at the outputs may come after it.
  EXPECT_TRUE(
      gwh::WaitFor([&] { return !gwh::Lock1Edges(Control("events"), since).empty(); }, 300s))
      << Control("events") << unlock;
  EXPECT_TRUE(gwh::WaitFor(
      [&] {
        return gwh::ReadFile(top_ + "/watch.out").find(R"("148": true)") != std::string::npos;
      },
      300s))
      << gwh::ReadFile(top_ + "/watch.out");
  gwh::Stop(watcher);

  // Thing configuration for a sub-device, asked by the cloud (protocol 51): the gateway multicasts
  // its router on wlan0, in the group addresses of 226.x.y.z:30012. Read back from a capture, the
  // SSID and the sub-device's token stand there as plain bytes, as the receivers decode them; the
  // router's password only as AES cipher text.
  std::string dev_id;
  LocalKey(&dev_id);
  // -l: each line written whole as it comes. Buffered, the tail went out at exit after tshark's
  // "N packets captured" on stderr (same file), which then split a line in two.
  pid_t cap =
      gwh::Spawn({"/usr/sbin/ip", "netns", "exec", name_ + "-gw", "tshark", "-l", "-i", "wlan0",
                  "-a", "duration:8", "-f", "udp dst port 30012", "-T", "fields", "-e", "ip.dst"},
                 top_ + "/tc.txt");
  std::this_thread::sleep_for(2s);  // capturing before the first entry
  const std::string ctl_url =
      "http://127.0.0.1:" + std::to_string(gwh::DoubleNumber(cloud_, "ctl_port")) + "/mqtt/cmd";
  ASSERT_EQ(
      RunOut({"/usr/bin/curl", "-sf", "-H", "@" + cloud_ + "/control.header", "-d",
              R"({"devId":")" + dev_id +
                  R"(","protocol":51,"data":{"stat":"start","token":"AYsubdev123","timeout":30}})",
              ctl_url},
             top_ + "/curl.out", &out),
      0)
      << out;
  int cst = 0;
  waitpid(cap, &cst, 0);
  // The items by tag (0 password, 1 token, 2 SSID): length, and data bytes by entry index.
  std::map<int, std::pair<int, std::map<int, std::string>>> items;
  int headers = 0;
  std::istringstream lines(gwh::ReadFile(top_ + "/tc.txt"));
  for (std::string line; std::getline(lines, line);) {
    int a, b1, b2, b3, end = 0;
    if (std::sscanf(line.c_str(), "%d.%d.%d.%d%n", &a, &b1, &b2, &b3, &end) != 4 || a != 226 ||
        static_cast<size_t>(end) != line.size() || b1 > 255 || b2 > 255 || b3 > 255)
      continue;
    if (b1 >= 120) {
      headers += b1 <= 122;
      continue;
    }
    auto& item = items[b1 >> 5];
    const int i = b1 & 0x1F;
    if (i == 0) item.first = b2;
    if (i >= 3) item.second[i] = {static_cast<char>(b3), static_cast<char>(b2)};
  }
  auto bytes_of = [&](int tag) {
    std::string data;
    for (const auto& [i, two] : items[tag].second) data += two;
    return data.substr(0, static_cast<size_t>(items[tag].first));
  };
  EXPECT_GT(headers, 0) << gwh::ReadFile(top_ + "/tc.txt");
  EXPECT_EQ(bytes_of(2), "office");
  EXPECT_EQ(bytes_of(1), "AYsubdev123");
  const std::string cipher = bytes_of(0);
  EXPECT_EQ(cipher.size(), 16u);  // 11 characters, padded to a block
  EXPECT_EQ(cipher.find("router"), std::string::npos);

  const std::string text = gwh::ReadFile(log_);
  EXPECT_EQ(text.find(kRouterPassword), std::string::npos);  // no secret in any log line
  EXPECT_EQ(text.find("doorbell"), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find("AYsubdev123"), std::string::npos);
}

// Started for sniffer provisioning, the radio in monitor mode hears the frames a phone sends on
// the router's channel (replayed into the air while the radio is tuned to it), locks on, decodes
// the router (and the token) and joins the router. EZ and packet-length carry the token, so the
// gateway activates; AirKiss carries none (its binding goes another way), so it stops at the
// router.
struct SmartCase {
  const char* method;
  bool activates;
};
void PrintTo(const SmartCase& c, std::ostream* os) {
  *os << c.method;
}

class PhoneSmartProvision : public PhoneProvisionE2e,
                            public ::testing::WithParamInterface<SmartCase> {};

TEST_P(PhoneSmartProvision, FromTheAirToTheRouter) {
  const SmartCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartGateway({"GW_WIFI_INIT_MODE=0"}));
  ASSERT_TRUE(
      gwh::WaitFor([&] { return Control("wifi radio").rfind("mode Monitor", 0) == 0; }, 60s))
      << Control("wifi state") << gwh::ReadFile(log_);
  const std::string pcap = top_ + "/smart.pcap";
  std::string out;
  ASSERT_EQ(RunOut({Source("scripts/phone"), "provision", "smart", c.method, "--ssid", "office",
                    "--password", kRouterPassword, "--token-file", gwh::TokenFile(top_, kToken),
                    "--channel", "11", "--loss", "0.05", "--foreign", "-o", pcap},
                   top_ + "/smart.out", &out),
            0)
      << out;
  pid_t air = gwh::Spawn({"/usr/sbin/ip", "netns", "exec", name_ + "-air", "/usr/bin/python3",
                          Source("sim/wifi/air.py"), "replay", pcap, "--iface", "gw", "--root",
                          root_, "--loop", "--gap", "2"},
                         top_ + "/air.log");
  auto joined = [&] {
    return Control("wifi state").find("\"station_ssid\":\"office\"") != std::string::npos &&
           Ip(name_ + "-gw", "wlan0").find("inet 198.18.1.") != std::string::npos;
  };
  const bool done = gwh::WaitFor([&] { return c.activates ? Online() : joined(); }, 150s);
  gwh::Stop(air);
  ASSERT_TRUE(done) << Control("query cloud") << Control("wifi state")
                    << gwh::ReadFile(top_ + "/air.log") << gwh::ReadFile(log_);
  EXPECT_TRUE(joined()) << Control("wifi state");
  const std::string text = gwh::ReadFile(log_);
  EXPECT_NE(text.find("Sniffer Thread Create"), std::string::npos);  // heard, not handed over
  EXPECT_EQ(text.find(kRouterPassword), std::string::npos);
  EXPECT_EQ(text.find("doorbell"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Methods, PhoneSmartProvision,
                         ::testing::Values(SmartCase{"ez", true}, SmartCase{"plen", true},
                                           SmartCase{"airkiss", false}),
                         [](const auto& info) { return std::string(info.param.method); });

// The same set-up as in the lab with the access point's radio step skipped: the phone hands router
// and token to the listener on 127.0.0.1, the gateway joins the router and activates; the phone
// finds it by its discovery broadcast, reads its data points under the local key and opens a
// peer-to-peer session over LAN signaling (command 32): the offer goes in on the phone's
// connection and the gateway's answer comes back on it.
TEST_F(PhoneProvisionOffLab, AccessPointOnLoopbackThenDiscoveryLanAndSignaling) {
  const std::string ap = std::to_string(gwh::FreePort()), tcp = std::to_string(gwh::FreePort()),
                    disc = std::to_string(gwh::FreePort());
  ASSERT_NO_FATAL_FAILURE(
      StartGateway({"GW_LAN_AP_PORT=" + ap, "GW_LAN_TCP_PORT=" + tcp, "GW_LAN_DISC_PORT=" + disc,
                    "GW_LAN_BROADCAST_ADDR=127.255.255.255"}));
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return Control("wifi state").find("\"access_point\":true") != std::string::npos; },
      60s))
      << Control("wifi state") << gwh::ReadFile(log_);
  const std::string phone = Source("scripts/phone");
  std::string out;
  ASSERT_NO_FATAL_FAILURE(ProvisionUntilOnline([&] {
    RunOut(
        WithRoot({phone, "provision", "ap", "--host", "127.0.0.1", "--port", ap, "--ssid", "office",
                  "--password", kRouterPassword, "--token-file", gwh::TokenFile(top_, kToken)}),
        top_ + "/phone.out", nullptr);
  }));

  ASSERT_EQ(RunOut(WithRoot({phone, "lan", "--disc-port", disc, "discover", "--seconds", "15"}),
                   top_ + "/phone.out", &out),
            0)
      << out;
  EXPECT_NE(out.find(R"("ip": "127.0.0.1")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("active": 2)"), std::string::npos) << out;

  std::string dev_id;
  const std::string key = LocalKey(&dev_id);
  ASSERT_EQ(key.size(), 16u);
  const std::vector<std::string> lan = {phone,    "lan", "--host",      "127.0.0.1",
                                        "--port", tcp,   "--local-key", key};
  auto run_lan = [&](std::vector<std::string> args) {
    args.insert(args.begin(), lan.begin(), lan.end());
    const int rc = RunOut(WithRoot(args), top_ + "/phone.out", &out);
    return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
  };
  const std::string q = run_lan({"query"});
  EXPECT_NE(q.find(R"("key": "local")"), std::string::npos) << q;

  // A P2P offer with its session key, marked as come over the LAN; the STUN server it names is
  // nobody, so the answer carries the gateway's host candidates.
  const std::string offer =
      R"({"header":{"from":"phone-lan","to":")" + dev_id +
      R"(","sub_dev_id":"","sessionid":"lan-1","moto_id":"","type":"offer","trace_id":"",)"
      R"("path":"lan"},)"
      R"("msg":{"sdp":"v=0\r\na=group:BUNDLE vexo0\r\nm=application 9 vexo 6001\r\n)"
      R"(a=mid:vexo0\r\na=ice-ufrag:abcd\r\na=ice-pwd:IcePwdSecretValue1234567\r\n)"
      R"(a=aes-key:00112233445566778899aabbccddeeff\r\n","token":[{"urls":"stun:127.0.0.1:)" +
      std::to_string(gwh::FreePort()) + R"("}]}})";
  const std::string answer = run_lan({"signal", offer, "--seconds", "10"});
  EXPECT_NE(answer.find(R"(\"type\":\"answer\")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"(\"sessionid\":\"lan-1\")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"(\"path\":\"lan\")"), std::string::npos) << answer;

  const std::string text = gwh::ReadFile(log_);
  EXPECT_EQ(text.find(kRouterPassword), std::string::npos);  // no secret in any log line
  EXPECT_EQ(text.find("doorbell"), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos);
}

// A wrong router password: the router refuses the key, the gateway says so in its cloud query
// (it stays offline); the user holds the key to reset it and provisions again with the right one.
TEST_F(PhoneProvisionOffLab, WrongRouterPasswordIsShownThenResetAndProvisionedAgain) {
  const std::string ap = std::to_string(gwh::FreePort());
  const std::vector<std::string> env = {"GW_LAN_AP_PORT=" + ap,
                                        "GW_LAN_TCP_PORT=" + std::to_string(gwh::FreePort()),
                                        "GW_LAN_DISC_PORT=" + std::to_string(gwh::FreePort()),
                                        "GW_LAN_BROADCAST_ADDR=127.255.255.255"};
  auto access_point = [&] {
    return gwh::WaitFor(
        [&] { return Control("wifi state").find("\"access_point\":true") != std::string::npos; },
        60s);
  };
  auto provision = [&](const char* password) {
    return [&, password] {
      // Not waited for: with the wrong password the gateway never activates.
      RunOut(WithRoot({Source("scripts/phone"), "provision", "ap", "--host", "127.0.0.1", "--port",
                       ap, "--ssid", "office", "--password", password, "--token-file",
                       gwh::TokenFile(top_, kToken), "--wait", "0"}),
             top_ + "/phone.out", nullptr);
    };
  };
  ASSERT_NO_FATAL_FAILURE(StartGateway(env));
  ASSERT_TRUE(access_point()) << Control("wifi state") << gwh::ReadFile(log_);
  ASSERT_NO_FATAL_FAILURE(HandOver(provision("wrong-pw-99")));
  const std::string refused =
      R"("last_failure":{"stage":"router","code":-1007,"reason":"router password refused"})";
  ASSERT_TRUE(
      gwh::WaitFor([&] { return Control("query cloud").find(refused) != std::string::npos; }, 60s))
      << Control("query cloud") << Control("wifi state") << gwh::ReadFile(log_);
  EXPECT_NE(Control("query cloud").find("\"cloud_link\":\"offline\""), std::string::npos);
  const std::string wifi = Control("wifi state");
  EXPECT_NE(wifi.find("\"station_key_refused\":true"), std::string::npos) << wifi;
  EXPECT_NE(wifi.find("\"station_ssid\":\"\""), std::string::npos) << wifi;
  const std::string text = gwh::ReadFile(log_);
  EXPECT_NE(text.find("refused the password"), std::string::npos);
  EXPECT_EQ(text.find("wrong-pw-99"), std::string::npos);  // no secret in any log line

  // The key held for more than 3 s resets it: it reboots and opens its access point again. Held
  // until the reboot ends the process: the reset comes after 30 polls of the key, which a loaded
  // machine spreads over more than the 3.6 s a user's press lasts.
  ASSERT_EQ(Control("press key"), "ok\n");
  int st = 0;
  ASSERT_TRUE(gwh::WaitFor([&] { return waitpid(gateway_, &st, WNOHANG) == gateway_; }, 60s))
      << gwh::ReadFile(log_);
  gateway_ = -1;
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 42) << st << gwh::ReadFile(log_);
  std::filesystem::rename(log_, log_ + ".before");  // the next start-up's own log
  ASSERT_NO_FATAL_FAILURE(SpawnGateway(env));
  ASSERT_TRUE(access_point()) << Control("wifi state") << gwh::ReadFile(log_);
  ASSERT_NO_FATAL_FAILURE(ProvisionUntilOnline(provision(kRouterPassword)));
  EXPECT_EQ(Control("query cloud").find("last_failure"), std::string::npos);
}

}  // namespace
