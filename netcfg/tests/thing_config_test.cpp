// Thing configuration: its entries against a vector computed apart, the sending schedule, and
// the sender's life (start, a second start, stop, the time limit) on loopback.
#include "netcfg/thing_config/thing_config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/crc.h"
#include "cloud/port/cmmod.h"
#include "netcfg/thing_config/tc_encoder.h"
#include "netcfg_test_util.h"

namespace {

using netcfg::TcItem;

std::vector<std::string> groups(const TcItem& it) {
  std::vector<std::string> out;
  for (int k = 0; k < it.count; ++k) {
    char g[20];
    std::snprintf(g, sizeof g, "226.%d.%d.%d", it.e[k][0], it.e[k][1], it.e[k][2]);
    out.push_back(g);
  }
  return out;
}

TEST(ThingConfig, ItemEntries) {
  const std::string s = "hello";
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  TcItem it;
  ASSERT_EQ(netcfg::tc_encode_item(netcfg::TC_ITEM_SSID, b, 5, hash_crc32(b, 5), &it), 0);
  EXPECT_EQ(groups(it),
            (std::vector<std::string>{"226.64.5.5", "226.65.166.134", "226.66.54.16",
                                      "226.67.101.104", "226.68.108.108", "226.69.0.111"}));
  // A 16-character password: 32 bytes of cipher text, 19 entries.
  std::vector<uint8_t> cipher;
  ASSERT_EQ(netcfg::tc_password_cipher("sixteen-chars-pw", &cipher), 0);
  ASSERT_EQ(cipher.size(), 32u);
  ASSERT_EQ(netcfg::tc_encode_item(netcfg::TC_ITEM_PASSWD, cipher.data(), 32, 1, &it), 0);
  EXPECT_EQ(it.count, 19);
  EXPECT_EQ(it.e[0][1], 32);
  // No password: three entries of zeros.
  ASSERT_EQ(netcfg::tc_encode_item(netcfg::TC_ITEM_PASSWD, nullptr, 0, 0, &it), 0);
  EXPECT_EQ(groups(it), (std::vector<std::string>{"226.0.0.0", "226.1.0.0", "226.2.0.0"}));
  // 58 bytes fill the 32 entries; 59 would spill into the next item.
  const std::vector<uint8_t> big(59, 't');
  EXPECT_EQ(netcfg::tc_encode_item(netcfg::TC_ITEM_TOKEN, big.data(), 58, 0, &it), 0);
  EXPECT_EQ(it.count, 32);
  EXPECT_EQ(netcfg::tc_encode_item(netcfg::TC_ITEM_TOKEN, big.data(), 59, 0, &it), -2);
  EXPECT_EQ(netcfg::tc_encode_item(3, big.data(), 1, 0, &it), -2);
}

TEST(ThingConfig, ScheduleAndPauses) {
  TcItem items[3];
  const uint8_t d[4] = {1, 2, 3, 4};
  netcfg::tc_encode_item(netcfg::TC_ITEM_SSID, d, 4, 0, &items[0]);          // 5 entries
  netcfg::tc_encode_item(netcfg::TC_ITEM_PASSWD, nullptr, 0, 0, &items[1]);  // 3
  netcfg::tc_encode_item(netcfg::TC_ITEM_TOKEN, d, 2, 0, &items[2]);         // 4
  netcfg::TcSchedule s;
  const uint8_t* head = netcfg::kTcHeader[0];
  uint8_t rounds = 9;
  for (int k = 0; k < 60; ++k) EXPECT_EQ(s.next(head, items, &rounds), head + 3 * (k % 3)) << k;
  EXPECT_EQ(rounds, 0);
  for (int round = 0; round < 5; ++round)
    for (int it = 0; it < 3; ++it)
      for (int k = 0; k < items[it].count; ++k)
        EXPECT_EQ(s.next(head, items, &rounds), items[it].e[k]) << round << " " << it << " " << k;
  EXPECT_EQ(rounds, 5);
  EXPECT_EQ(s.next(head, items, &rounds), head);  // the header again

  EXPECT_EQ(netcfg::tc_next_delay(1, 30), 10u);
  EXPECT_EQ(netcfg::tc_next_delay(500, 30), 1000u);
  EXPECT_EQ(netcfg::tc_next_delay(2999, 10), 10u);  // 10 s is raised to 30 s: 3000 ticks
  EXPECT_EQ(netcfg::tc_next_delay(3000, 10), 1000u);
  EXPECT_EQ(netcfg::tc_next_delay(3001, 10), 0u);
  EXPECT_EQ(netcfg::tc_next_delay(6001, 60), 0u);
}

std::atomic<int> g_sockets{0};
int on_socket(int fd) {
  ++g_sockets;
  // Multicasts stay on this machine.
  const in_addr lo{htonl(INADDR_LOOPBACK)};
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
}

TEST(ThingConfig, SenderLifeOnTheTimerMessages) {
  ASSERT_EQ(cmmod_init(), 0);
  nct::Setting port("GW_THING_CONFIG_PORT", std::to_string(nct::free_udp_port()));
  thing_config_reg_socket_cb(on_socket);
  EXPECT_EQ(thing_config_start(nullptr, "pw", "AY", 30), -2);
  EXPECT_EQ(thing_config_start("ssid", "pw", std::string(59, 't').c_str(), 30), -2);
  EXPECT_EQ(netcfg::thing_config_running(), 0);

  EXPECT_EQ(thing_config, nullptr);
  ASSERT_EQ(thing_config_start("home", "secret12", "AYtoken", 10), 0);
  EXPECT_EQ(thing_config_start("other", "x", "AYother", 10), 0);  // a no-op while running
  EXPECT_EQ(netcfg::thing_config_running(), 1);
  EXPECT_TRUE(nct::wait_until([] { return g_sockets.load() > 0; }));
  {
    // The exported context holds the run: the header entries, the items of "home", "secret12"
    // (16 bytes of cipher text) and "AYtoken", the time limit raised to 30 s, the ticks so far.
    std::lock_guard<std::recursive_mutex> g(netcfg::thing_config_lock());
    ASSERT_NE(thing_config, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(thing_config->head), 9),
              std::string("xZQyTSz10"));
    EXPECT_EQ(thing_config->items[0].count, 5);
    EXPECT_EQ(thing_config->items[1].count, 11);
    EXPECT_EQ(thing_config->items[2].count, 7);
    EXPECT_EQ(thing_config->items[2].e[3][2], 'A');
    EXPECT_EQ(thing_config->timeout_s, 30u);
    EXPECT_GT(thing_config->ticks, 0u);
    EXPECT_GE(thing_config->fd, 0);
    EXPECT_NE(thing_config->tc_tm, nullptr);
  }
  thing_config_stop();
  EXPECT_EQ(netcfg::thing_config_running(), 0);
  EXPECT_EQ(thing_config, nullptr);
  thing_config_stop();  // stopped twice: nothing happens

  // MQTT protocol 51 starts and stops it.
  cJSON* start = cJSON_Parse(R"({"data":{"stat":"start","token":"AYtok","timeout":5}})");
  EXPECT_EQ(thing_config_mqc_handle(start), 0);
  EXPECT_EQ(netcfg::thing_config_running(), 1);
  cJSON* stop = cJSON_Parse(R"({"data":{"stat":"stop"}})");
  EXPECT_EQ(thing_config_mqc_handle(stop), 0);
  EXPECT_EQ(netcfg::thing_config_running(), 0);
  cJSON_Delete(start);
  cJSON_Delete(stop);
  thing_config_reg_socket_cb(nullptr);
}

}  // namespace
