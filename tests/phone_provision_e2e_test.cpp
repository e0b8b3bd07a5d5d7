// The gateway binary, new and unprovisioned, set up the way the README tells a user: the phone
// hands router and binding token to its access-point listener (here on loopback, the access
// point itself skipped), the gateway activates at the cloud double and comes online; then the
// phone finds it by its discovery broadcast and talks LAN control under the local key.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "gateway_harness.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice = "vexo5a21c7d9e04b3f68:Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N";
constexpr const char* kToken = "AYdoorbell1234";

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// Off the network lab the board is wired, and a wired gateway opens no access point: this moves
// into the lab (the phone in its namespace, on the access point's network).
TEST(PhoneProvisionE2e, DISABLED_AccessPointProvisioningThenLanControl) {
  char tmpl[] = "/tmp/gw_phone_e2e_XXXXXX";
  const std::string top = mkdtemp(tmpl), root = top + "/root", cloud = top + "/cloud";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(cloud);
  const std::string log = top + "/gateway.log", dlog = top + "/double.log";
  const int https = gwh::FreePort(), mqtt = gwh::FreePort(), mqtts = gwh::FreePort();
  const int ap = FreeUdpPort(), disc = FreeUdpPort(), tcp = gwh::FreePort();
  pid_t dbl =
      gwh::Spawn({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/sim/cloud/double.py", "--dir",
                  cloud, "--state", cloud + "/state.json", "--port", std::to_string(https),
                  "--mqtt-port", std::to_string(mqtt), "--mqtts-port", std::to_string(mqtts),
                  "--device", kDevice, "--token", kToken},
                 dlog);
  ASSERT_TRUE(gwh::WaitFor([&] { return !gwh::ReadFile(cloud + "/double.json").empty(); }, 60s))
      << gwh::ReadFile(dlog);
  const std::string api = "https://localhost:" + std::to_string(https) + "/d.json";
  pid_t gw =
      gwh::Spawn({GW_GATEWAY_EXE, "--root", root}, log,
                 {"GW_CLOUD_CA_FILE=" + cloud + "/pki/ca.der", "GW_CLOUD_API_URL=" + api,
                  "GW_CLOUD_MQTT_HOST=localhost", "GW_CLOUD_MQTTS_PORT=" + std::to_string(mqtts),
                  "GW_CLOUD_MQTT_PORT=" + std::to_string(mqtt),
                  "GW_LAN_AP_PORT=" + std::to_string(ap), "GW_LAN_TCP_PORT=" + std::to_string(tcp),
                  "GW_LAN_DISC_PORT=" + std::to_string(disc), "GW_LAN_BROADCAST_ADDR=127.0.0.1"});
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(log).find("start-up done") != std::string::npos; }, 90s))
      << gwh::ReadFile(log);

  // The phone sends until the gateway has taken the result (it keeps listening while the cloud
  // side is still starting).
  const std::string phone = std::string(GW_SOURCE_DIR) + "/scripts/phone ";
  std::string state;
  ASSERT_TRUE(gwh::WaitFor(
      [&] {
        Shell(phone + "provision ap --host 127.0.0.1 --port " + std::to_string(ap) +
              " --ssid home --password router-pw --token " + kToken);
        for (int k = 0; k < 20; ++k) {
          state = gwh::BoardControl(root, "query cloud");
          if (state == "{\"active_stat\":2,\"mqtt_online\":1}\n") return true;
          std::this_thread::sleep_for(200ms);
        }
        return false;
      },
      150s))
      << state << gwh::ReadFile(log);
  const std::string text = gwh::ReadFile(log);
  EXPECT_EQ(text.find("router-pw"), std::string::npos);  // the password in no log line
  EXPECT_EQ(text.find("doorbell"), std::string::npos);   // nor the token

  // LAN control under the local key the cloud gave it. (The discovery broadcast needs the
  // station's address, which this host's network layer does not give yet: the phone is told
  // where the gateway is.)
  std::string local_key;
  cJSON* st = cJSON_Parse(gwh::ReadFile(cloud + "/state.json").c_str());
  const cJSON* dev = st ? cJSON_GetObjectItem(st, "activated")->child : nullptr;
  const cJSON* lk = dev ? cJSON_GetObjectItem(dev, "localKey") : nullptr;
  if (cJSON_IsString(lk)) local_key = lk->valuestring;
  cJSON_Delete(st);
  ASSERT_EQ(local_key.size(), 16u);
  const std::string lan = phone + "lan --host 127.0.0.1 --port " + std::to_string(tcp) +
                          " --local-key " + local_key + " ";
  const std::string hb = Shell(lan + "heartbeat");
  EXPECT_NE(hb.find(R"("ret": 0)"), std::string::npos) << hb;
  const std::string q = Shell(lan + "query");
  EXPECT_NE(q.find(R"("key": "local")"), std::string::npos) << q;
  EXPECT_EQ(gwh::ReadFile(log).find(local_key), std::string::npos);  // the key in no log line

  gwh::Stop(gw);
  gwh::Stop(dbl);
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
}

}  // namespace
