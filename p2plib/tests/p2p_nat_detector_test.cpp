// NAT type detection: decision table, coturn with two addresses, a masquerading NAT in namespaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p_peer_harness.h"
#include "p2plib/base/clock.h"
#include "p2plib/nat/nat_detector.h"

namespace {

vexo_p2p_sockaddr addr(const char* ip, uint16_t port) {
  vexo_p2p_sockaddr a;
  vexo_p2p_sockaddr_parse(&a, ip, port);
  return a;
}

// The tests loop until calls leaves zero, and a value above one would show a repeated report.
struct Result {
  int family = 0;
  int type = 0;
  int calls = 0;
};

// Starts a detector that writes its verdict into res, so res must outlive the detector. Returns
// null when creation fails; otherwise the caller has to destroy the result.
vexo_p2p_nat_detector* start(uv_loop_t* loop, Result& res, const char* s1, int p1, const char* s2,
                             int p2) {
  vexo_p2p_nat_detector_cfg cfg{};
  cfg.loop = loop;
  snprintf(cfg.server1, sizeof cfg.server1, "%s", s1);
  snprintf(cfg.server2, sizeof cfg.server2, "%s", s2);
  cfg.port1 = static_cast<uint16_t>(p1);
  cfg.port2 = static_cast<uint16_t>(p2);
  // The wildcard address with port 0 lets the system choose the local port.
  cfg.bind_addr = addr("0.0.0.0", 0);
  // The callback captures nothing and finds its Result through the user data, which is why that is
  // set before the caller runs the loop.
  cfg.on_nat_detected = [](vexo_p2p_nat_detector* d, int family, int type) {
    auto* r = static_cast<Result*>(vexo_p2p_nat_detector_get_user_data(d));
    r->family = family;
    r->type = type;
    r->calls++;
  };
  vexo_p2p_nat_detector* det = nullptr;
  if (vexo_p2p_nat_detector_create(&cfg, &det) != 0) return nullptr;
  vexo_p2p_nat_detector_set_user_data(det, &res);
  return det;
}

}  // namespace

TEST(P2pNatDecision, MappingFilteringAndTypeTable) {
  const vexo_p2p_sockaddr a = addr("198.18.0.1", 1000), b = addr("198.18.0.1", 1001),
                          c = addr("198.18.0.1", 1002);
  // m1 to m3 are the mapped addresses seen by the three mapping tests. For t2 (change address) and
  // t3 (change port), 1 means answered, -1 failed and 0 still pending.
  struct Case {
    vexo_p2p_sockaddr m1, m2, m3;
    int t2, t3, type;
  };
  const Case cases[] = {
      {a, a, a, 1, 1, 1},    // open or full cone
      {a, b, a, -1, 1, 5},   // address-dependent mapping, port filtering
      {a, b, c, -1, -1, 9},  // symmetric
      {a, a, a, -1, -1, 3},  // port-restricted cone (masquerade)
      {a, a, b, 1, -1, 1},   // change-address answered: filtering 1 even if change-port failed
  };
  // Only the combined type is checked. In the second row the first two mappings differ while the
  // third equals the first, and together with a lone change-port answer that gives type 5.
  for (const auto& c : cases) {
    vexo_p2p_nat_mapping_results r{{c.m1, c.m2, c.m3}};
    const int m = vexo_p2p_nat_mapping_type(&r);
    const int f = vexo_p2p_nat_filtering_type(c.t2, c.t3);
    EXPECT_EQ(vexo_p2p_nat_type(m, f), c.type);
  }
  EXPECT_EQ(vexo_p2p_nat_filtering_type(-1, 0), 0);  // waits for the change-port test
  EXPECT_EQ(vexo_p2p_nat_filtering_type(0, 1), 0);
  // A mapping that is still 0 or a filtering value of 4 has no place in the table, so the result
  // is -1.
  EXPECT_EQ(vexo_p2p_nat_type(0, 1), -1);
  EXPECT_EQ(vexo_p2p_nat_type(2, 4), -1);
}

class P2pNatDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!p2ptest::have_program("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
    uv_loop_init(&loop);
  }
  void TearDown() override {
    // One more pass lets pending close callbacks finish, since uv_loop_close refuses a loop that
    // still has handles.
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
  }
  uv_loop_t loop;
};

TEST_F(P2pNatDetector, OpenAddressIsTypeOne) {
  p2ptest::Coturn coturn;
  ASSERT_TRUE(coturn.start("127.0.0.1", "", {"--listening-ip=127.0.0.2"})) << coturn.log;
  Result res;
  vexo_p2p_nat_detector* det =
      start(&loop, res, "127.0.0.1", coturn.port, "127.0.0.2", coturn.port);
  ASSERT_TRUE(det);
  EXPECT_TRUE(p2ptest::run_until(
      &loop, [&] { return res.calls > 0; }, 15000));
  EXPECT_EQ(res.type, 1);
  EXPECT_EQ(res.family, 2);
  // The predicate is never true, so the loop runs for the full 450 ms and a second report would
  // have time to arrive.
  p2ptest::run_until(
      &loop, [] { return false; }, 450);
  EXPECT_EQ(res.calls, 1);  // reported once
  vexo_p2p_nat_detector_destroy(det);
}

TEST_F(P2pNatDetector, SilentSecondServerFailsMappingAfterTenSeconds) {
  p2ptest::Coturn coturn;
  ASSERT_TRUE(coturn.start("127.0.0.1", "", {"--listening-ip=127.0.0.2"})) << coturn.log;
  misc_clock_use_manual(true, 0);
  Result res;
  // free_udp_port closes its socket again, so nothing listens on this port and requests to it stay
  // unanswered.
  const int silent = p2ptest::free_udp_port("127.0.0.3");
  vexo_p2p_nat_detector* det = start(&loop, res, "127.0.0.1", coturn.port, "127.0.0.3", silent);
  ASSERT_TRUE(det);
  // Name lookups and answers are real; the 10 s test window passes on the manual clock.
  auto pump = [&](int rounds) {
    for (int i = 0; i < rounds; i++) {
      misc_clock_advance(0);
      p2ptest::run_until(
          &loop, [] { return false; }, 10);
    }
  };
  // Twenty rounds of real network time pass while the manual clock stays at 0, so the first server
  // can answer without the window running out.
  pump(20);
  EXPECT_EQ(res.calls, 0);
  // Sixty steps of 200 ms reach 12 s, enough to cross the 10 s window; the loop stops at the first
  // report.
  for (int i = 0; i < 60 && res.calls == 0; i++) {
    misc_clock_advance(200);
    p2ptest::run_until(
        &loop, [] { return false; }, 5);
  }
  EXPECT_EQ(res.calls, 1);
  EXPECT_EQ(res.type, -3);
  EXPECT_GE(misc_get_time_ms(), 10000u);
  vexo_p2p_nat_detector_destroy(det);
  // The manual mode belongs to the whole process, so the real clock has to be restored for later
  // tests.
  misc_clock_use_manual(false);
}

TEST_F(P2pNatDetector, BehindMasqueradeIsPortRestricted) {
  p2ptest::NetLab lab;
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  if (!p2ptest::have_program("/usr/sbin/nft")) GTEST_SKIP() << "nftables is not installed";
  const std::string srv = lab.add("srv"), rtr = lab.add("rtr"), cli = lab.add("cli");
  ASSERT_TRUE(lab.link(srv, "eth0", "198.18.1.1/24", rtr, "wan", "198.18.1.254/24"));
  ASSERT_TRUE(lab.run(srv, {"/usr/sbin/ip", "addr", "add", "198.18.1.2/24", "dev", "eth0"}));
  ASSERT_TRUE(lab.link(cli, "eth0", "198.18.2.1/24", rtr, "lan", "198.18.2.254/24"));
  ASSERT_TRUE(lab.run(cli, {"/usr/sbin/ip", "route", "add", "default", "via", "198.18.2.254"}));
  ASSERT_TRUE(lab.run(rtr, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(
      lab.run_input(rtr, {"/usr/sbin/nft", "-f", "-"},
                    "table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                    "  oifname \"wan\" masquerade\n }\n}\n"));
  p2ptest::Coturn coturn;
  ASSERT_TRUE(coturn.start("198.18.1.1", srv, {"--listening-ip=198.18.1.2"})) << coturn.log;
  Result res;
  misc_clock_use_manual(true, 0);  // the 10 s filtering window passes on the manual clock
  // The loop and its sockets are created inside the callback, because a socket belongs to the
  // namespace its thread is in when it is opened.
  p2ptest::run_in_netns(cli, [&] {
    uv_loop_t l;
    uv_loop_init(&l);
    vexo_p2p_nat_detector* det =
        start(&l, res, "198.18.1.1", coturn.port, "198.18.1.2", coturn.port);
    for (int i = 0; det && i < 400 && res.calls == 0; i++) {
      // Time stands still for 20 rounds so that real answers can arrive, then each round adds 100
      // ms, up to 38 s in total.
      misc_clock_advance(i < 20 ? 0 : 100);
      p2ptest::run_until(
          &l, [] { return false; }, 5);
    }
    vexo_p2p_nat_detector_destroy(det);
    uv_run(&l, UV_RUN_NOWAIT);
    uv_loop_close(&l);
  });
  misc_clock_use_manual(false);
  EXPECT_EQ(res.calls, 1);
  // Masquerading keeps one outside port for both servers, but connection tracking lets in only
  // replies from an address and port the client has already sent to.
  EXPECT_EQ(res.type, 3);  // endpoint-independent mapping, address-and-port-dependent filtering
}
