// ICE: candidate lines, servers, state machine without servers, and two agents in namespaces.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "p2p_peer_harness.h"
#include "p2p_test_util.h"
#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/base/udp.h"
#include "p2plib/ice/ice_sdp.h"
#include "p2plib/ice/ice_session.h"
#include "p2plib/stun/stun_msg.h"
#include "platform/tests/scratch_dir.h"

namespace {

// One ICE session together with everything its callbacks reported. The callbacks reach this struct
// through a raw user-data pointer, so it must stay at the same address until the session is
// destroyed. It has no destructor that does this, so each test destroys the session itself.
struct Agent {
  vexo_p2p_ice* ice = nullptr;
  std::vector<std::string> lines;  // what it reported, "" last once gathered
  std::vector<int> completes;
  std::vector<std::string> received;
  std::string ufrag, pwd;
};

void on_candidate(vexo_p2p_ice* ice, int, const char* line) {
  static_cast<Agent*>(vexo_p2p_ice_get_user_data(ice))->lines.emplace_back(line);
}
// Statuses are appended rather than overwritten, so comparing the whole vector proves both the
// outcome and how often it was reported: {1} is one success, {1, -1} a success followed by one
// failure.
void on_complete(vexo_p2p_ice* ice, int status) {
  static_cast<Agent*>(vexo_p2p_ice_get_user_data(ice))->completes.push_back(status);
}
// The payload is built from pointer and length, so it may hold zero bytes and needs no terminator.
void on_rx_data(vexo_p2p_ice* ice, const uint8_t* d, size_t n, const vexo_p2p_sockaddr*) {
  static_cast<Agent*>(vexo_p2p_ice_get_user_data(ice))
      ->received.emplace_back(reinterpret_cast<const char*>(d), n);
}

bool make_agent(uv_loop_t* loop, Agent& a, int role, const std::string& servers, const char* ufrag,
                const char* pwd) {
  // Value initialisation zeroes every option that is not set below.
  vexo_p2p_ice_opt opt{};
  opt.on_candidate = on_candidate;
  opt.on_complete = on_complete;
  opt.on_rx_data = on_rx_data;
  opt.role = role;
  opt.loop = loop;
  snprintf(opt.local_ufrag, sizeof opt.local_ufrag, "%s", ufrag);
  snprintf(opt.local_pwd, sizeof opt.local_pwd, "%s", pwd);
  opt.nomination_wait = 200;
  snprintf(opt.ice_servers, sizeof opt.ice_servers, "%s", servers.c_str());
  a.ufrag = ufrag;
  a.pwd = pwd;
  if (vexo_p2p_ice_create(&opt, &a.ice) != 0) return false;
  // The session can find its Agent only from here on, so the callbacks must not run during
  // creation. The tests advance the clock or run the loop only after this returns.
  vexo_p2p_ice_set_user_data(a.ice, &a);
  return true;
}

// Passes what one agent reported to the other, once.
void signal(Agent& from, Agent& to, size_t& sent) {
  // The caller keeps the index between calls, so each call resumes where the last one stopped.
  // With lines {"a=...", ""} and sent at 0, the first call passes the candidate and then "end",
  // leaving sent at 2; the next call does nothing until another line is reported.
  for (; sent < from.lines.size(); sent++) {
    const std::string& l = from.lines[sent];
    vexo_p2p_ice_add_remote_cand(to.ice, l.empty() ? "end" : l.c_str());
  }
}

}  // namespace

TEST(P2pIceSdp, CandidateLines) {
  vexo_p2p_sockaddr a;
  vexo_p2p_sockaddr_parse(&a, "192.0.2.10", 50000);
  // The host priority follows the standard ICE formula: 126 * 2^24 + 65535 * 2^8 + 255 =
  // 2130706431, where 126 is the host type preference and 255 is 256 minus component 1.
  EXPECT_EQ(vexo_p2p_ice_cand_line(77, vexo_p2p_ice_cand_priority(VEXO_P2P_CAND_HOST), a,
                                   VEXO_P2P_CAND_HOST),
            "a=candidate:77 1 UDP 2130706431 192.0.2.10 50000 typ host\r\n");
  const std::string prflx = vexo_p2p_ice_cand_line(1, 5, a, VEXO_P2P_CAND_PRFLX);
  // The expected tail is 10 characters long, counting the carriage return and newline.
  EXPECT_EQ(prflx.substr(prflx.size() - 10), "typ host\r\n");  // other types print as host
  // The type is compared only when rc is 0, so the 0 in the refused rows is a filler.
  struct Case {
    const char* line;
    int rc;
    int type;
  };
  // Accepted rows cover a lower-case protocol, a non-numeric foundation, an IPv6 address and
  // trailing raddr/rport fields; a prflx line is read back as host. The refused rows each break
  // one thing: component 2, TCP, no type, a name instead of an address, and a port above 65535.
  const Case cases[] = {
      {"a=candidate:1 1 UDP 2130706431 198.18.0.1 4000 typ host", 0, VEXO_P2P_CAND_HOST},
      {"a=candidate:abc 1 udp 1694498815 2001:db8::1 4000 typ srflx raddr 0.0.0.0 rport 0", 0,
       VEXO_P2P_CAND_SRFLX},
      {"a=candidate:1 1 UDP 16777215 198.18.0.1 4000 typ relay", 0, VEXO_P2P_CAND_RELAY},
      {"a=candidate:1 1 UDP 5 198.18.0.1 4000 typ prflx", 0, VEXO_P2P_CAND_HOST},
      {"a=candidate:1 2 UDP 2130706431 198.18.0.1 4000 typ host", -1, 0},
      {"a=candidate:1 1 TCP 2130706431 198.18.0.1 4000 typ host", -1, 0},
      {"a=candidate:1 1 UDP 2130706431 198.18.0.1 4000", -1, 0},
      {"a=candidate:1 1 UDP 2130706431 host.example 4000 typ host", -1, 0},
      {"a=candidate:1 1 UDP 2130706431 198.18.0.1 99999 typ host", -1, 0},
  };
  for (const auto& c : cases) {
    vexo_p2p_ice_remote_line r;
    EXPECT_EQ(vexo_p2p_ice_parse_cand_line(c.line, &r), c.rc) << c.line;
    if (c.rc == 0) {
      EXPECT_EQ(r.type, c.type) << c.line;
    }
  }
  // Pair priority is 2^32 * min + 2 * max, plus 1 when the first argument is the larger. For 10
  // and 20 that is 10 * 2^32 + 40, and with the two swapped the tie-break bit makes it 41, so the
  // two directions stay distinct.
  EXPECT_EQ(vexo_p2p_ice_pair_priority(10, 20), (uint64_t{10} << 32) + 40);
  EXPECT_EQ(vexo_p2p_ice_pair_priority(20, 10), (uint64_t{10} << 32) + 41);
}

TEST(P2pIceSdp, ServerUrls) {
  const char* json = R"([
        {"urls": "stun:198.18.0.1:3478"},
        {"urls": "stun:198.18.0.1"},
        {"urls": "turn:198.18.0.2:3478?transport=udp", "username": "u", "credential": "p"},
        {"urls": "turn:198.18.0.2:3478?transport=tcp", "username": "u", "credential": "p"},
        {"urls": "turn:198.18.0.2:3478", "username": "u"},
        {"urls": "stun:stun.example:3478"},
        {"urls": "nat:198.18.0.3:3478"}, {"urls": "nat:198.18.0.4:3478"}, {"urls": "nat:198.18.0.5:3478"},
        {"urls": "ftp:x:1"}
    ])";
  vexo_p2p_ice_servers s;
  // Entries that cannot be used are dropped without failing the parse. With the flag at 0, the ten
  // entries leave one STUN server, one TURN server and two of the three nat addresses.
  ASSERT_EQ(vexo_p2p_ice_parse_servers(json, 0, &s), 0);
  ASSERT_EQ(s.servers.size(), 2u);
  EXPECT_EQ(s.servers[0].kind, VEXO_P2P_ICE_SERVER_STUN);
  EXPECT_EQ(s.servers[1].kind, VEXO_P2P_ICE_SERVER_TURN);
  EXPECT_EQ(s.servers[1].username, "u");
  ASSERT_EQ(s.nat.size(), 2u);
  EXPECT_EQ(s.nat[1].first, "198.18.0.4");
  vexo_p2p_ice_servers with6;
  vexo_p2p_ice_parse_servers(json, 1, &with6);
  EXPECT_EQ(with6.servers.size(), 3u);  // names are kept when IPv6 can look them up
  // This input has neither an array at the top nor a string under urls, and the parse as a whole
  // is refused.
  vexo_p2p_ice_servers bad;
  EXPECT_EQ(vexo_p2p_ice_parse_servers("{\"urls\":1}", 1, &bad), -1);
}

TEST(P2pIce, NoServersGathersNothingAndFailsOnceRemoteIsComplete) {
  // Session timers now move only when the test advances the clock, which makes the timing
  // repeatable. The switch belongs to no loop or session, so it is turned off again at the end for
  // the tests that follow.
  misc_clock_use_manual(true, 0);
  uv_loop_t loop;
  uv_loop_init(&loop);
  Agent a;
  ASSERT_TRUE(make_agent(&loop, a, VEXO_P2P_ICE_ROLE_CONTROLLING, "[]", "abcd",
                         "0123456789abcdefghijklmn"));
  // Advancing by zero still runs work that is already due. With an empty server list no host
  // candidate is reported either, only the empty line that ends gathering.
  misc_clock_advance(0);
  EXPECT_EQ(a.lines, std::vector<std::string>{""});
  // A second without any remote candidate must not end the session: more could still be signalled.
  misc_clock_advance(1000);
  EXPECT_TRUE(a.completes.empty());
  vexo_p2p_ice_set_remote_credentials(a.ice, "wxyz", "remote-password-remote-pw");
  vexo_p2p_ice_add_remote_cand(a.ice, "a=candidate:1 1 UDP 2130706431 198.18.0.9 4000 typ host");
  vexo_p2p_ice_add_remote_cand(
      a.ice, "a=candidate:1 1 UDP 1 198.18.0.9 4000 typ host");  // same address: updated
  vexo_p2p_ice_add_remote_cand(a.ice, "end-of-candidates");
  // The remote side has now said it is complete and there is no local candidate to pair with, so
  // the session fails, exactly once. Sending on it afterwards is refused.
  misc_clock_advance(100);
  EXPECT_EQ(a.completes, std::vector<int>{-1});
  EXPECT_EQ(vexo_p2p_ice_send(a.ice, reinterpret_cast<const uint8_t*>("x"), 1), P2P_EINVAL);
  vexo_p2p_ice_destroy(a.ice);
  vexo_p2p_ice* bad = nullptr;
  // An unreadable server list makes creation itself fail, so there is no session to destroy here.
  vexo_p2p_ice_opt opt{};
  opt.loop = &loop;
  snprintf(opt.ice_servers, sizeof opt.ice_servers, "not json");
  EXPECT_EQ(vexo_p2p_ice_create(&opt, &bad), P2P_ENOMEM);
  // libuv finishes closing handles in a loop iteration, and uv_loop_close reports busy while any
  // remain. This pass must come after the destroy and before the loop, a stack object, goes away.
  uv_run(&loop, UV_RUN_NOWAIT);
  uv_loop_close(&loop);
  misc_clock_use_manual(false);
}

// Two agents, one in each namespace on a shared link, on one thread and one loop (each agent's
// sockets are made while the thread is in its namespace), on the manual clock.
class P2pIcePair : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies can rely on working
  // namespaces and an installed coturn.
  void SetUp() override {
    if (!lab.ok()) GTEST_SKIP() << lab.why();
    if (!p2ptest::have_program("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
  }
  p2ptest::NetLab lab;
};

TEST_F(P2pIcePair, HostPairConnectsKeepsAliveIgnoresSpoofAndSettlesRoles) {
  const std::string na = lab.add("a"), nb = lab.add("b");
  ASSERT_TRUE(lab.link(na, "eth0", "198.18.3.1/24", nb, "eth0", "198.18.3.2/24"));
  p2ptest::Coturn stun;
  ASSERT_TRUE(stun.start("198.18.3.1", na)) << stun.log;
  const std::string servers = R"([{"urls": "stun:198.18.3.1:3478"}])";
  // The second round has both sides controlling: a 487 makes one of them give way.
  for (const int role_b : {VEXO_P2P_ICE_ROLE_CONTROLLED, VEXO_P2P_ICE_ROLE_CONTROLLING}) {
    SCOPED_TRACE(role_b);
    // Only the first round includes the spoofed check, the long keep-alive stretch and the loss of
    // the peer; the second is about settling the roles.
    const bool full = role_b == VEXO_P2P_ICE_ROLE_CONTROLLED;
    Agent a, b;
    // Starts true in the round that sends no spoof, so the check after the lambda holds there as
    // well.
    bool spoof_sent = !full;
    p2ptest::run_in_netns(na, [&] {
      misc_clock_use_manual(true, 0);
      uv_loop_t loop;
      uv_loop_init(&loop);
      // Moves the manual clock, then gives the loop a little real time to carry packets. The
      // condition is always false, so run_until uses its full limit of 2 ms.
      auto pump = [&](uint64_t step) {
        misc_clock_advance(step);
        p2ptest::run_until(
            &loop, [] { return false; }, 2);
      };
      ASSERT_TRUE(make_agent(&loop, a, VEXO_P2P_ICE_ROLE_CONTROLLING, servers, "aaaa",
                             "apasswordapasswordapassw"));
      pump(0);
      // Opened before the thread changes namespace, so its packets leave from a's address, on a
      // port the system picks. Its callbacks supply no buffer and ignore whatever comes back.
      uv_udp_t* spoofer = nullptr;
      vexo_p2p_sockaddr any;
      vexo_p2p_sockaddr_parse(&any, "198.18.3.1", 0);
      p2p_udp_open(
          &loop, &any, nullptr,
          [](uv_handle_t*, size_t, uv_buf_t* b) { *b = uv_buf_init(nullptr, 0); },
          [](uv_udp_t*, ssize_t, const uv_buf_t*, const sockaddr*, unsigned) {}, &spoofer);
      ASSERT_TRUE(p2ptest::enter_netns(nb));
      ASSERT_TRUE(make_agent(&loop, b, role_b, servers, "bbbb", "bpasswordbpasswordbpassw"));
      pump(0);
      ASSERT_FALSE(a.lines.empty());
      ASSERT_FALSE(b.lines.empty());
      EXPECT_NE(a.lines[0].find(" 198.18.3.1 "), std::string::npos) << a.lines[0];
      EXPECT_NE(b.lines[0].find(" 198.18.3.2 "), std::string::npos) << b.lines[0];

      vexo_p2p_ice_set_remote_credentials(a.ice, "bbbb", "bpasswordbpasswordbpassw");
      vexo_p2p_ice_set_remote_credentials(b.ice, "aaaa", "apasswordapasswordapassw");
      // A check that claims another ufrag, with a MESSAGE-INTEGRITY nobody can verify.
      vexo_p2p_ice_remote_line host_b;
      // b's first candidate gives the address to aim the spoof at, and later the port that a's
      // chosen path must show.
      ASSERT_EQ(vexo_p2p_ice_parse_cand_line(b.lines[0].c_str(), &host_b), 0);
      vexo_p2p_stun_msg m;
      // 0x0001 is a STUN Binding request. An ICE username is the receiver's ufrag, a colon and the
      // sender's, so the first half fits b while the second is not a's "aaaa".
      vexo_p2p_stun_msg_init(&m, 0x0001, VEXO_P2P_STUN_MAGIC, nullptr);
      vexo_p2p_stun_msg_add_string_attr(&m, VEXO_P2P_STUN_ATTR_USERNAME, "bbbb:evil", 9);
      vexo_p2p_stun_msg_add_uint_attr(&m, VEXO_P2P_STUN_ATTR_PRIORITY, 1);
      vexo_p2p_stun_msg_add_uint64_attr(&m, VEXO_P2P_STUN_ATTR_ICE_CONTROLLING, 1);
      vexo_p2p_stun_msg_add_msgint_attr(&m);
      uint8_t pkt[512];
      vexo_p2p_buf out{pkt, sizeof pkt};
      const char* guess = "guessed-password";
      vexo_p2p_stun_msg_encode(
          &m, &out, 0, {reinterpret_cast<uint8_t*>(const_cast<char*>(guess)), strlen(guess)});
      vexo_p2p_stun_msg_destroy(&m);
      // Sent before any candidate has been signalled, so b meets the spoof before a can have
      // started a genuine check. The session must still connect normally afterwards.
      if (full) spoof_sent = p2p_udp_send(spoofer, pkt, out.len, &host_b.addr) == 0;
      pump(0);

      size_t sa = 0, sb = 0;
      // At most 400 steps of 10 ms, or 4 s of manual time. Signalling happens inside the loop so
      // that candidates reported late are still passed on.
      for (int i = 0; i < 400 && (a.completes.empty() || b.completes.empty()); i++) {
        signal(a, b, sa);
        signal(b, a, sb);
        pump(10);
      }
      EXPECT_EQ(a.completes, std::vector<int>{1});
      EXPECT_EQ(b.completes, std::vector<int>{1});
      vexo_p2p_ice_info info;
      vexo_p2p_ice_get_info(a.ice, &info);
      EXPECT_EQ(info.path_type, VEXO_P2P_ICE_PATH_DIRECT);
      EXPECT_STREQ(info.remote_addr, (std::string("198.18.3.2:") +
                                      std::to_string(vexo_p2p_sockaddr_get_port(&host_b.addr)))
                                         .c_str());
      // Keep-alives hold the pair for 12 s; data flows both ways.
      for (int i = 0; full && i < 120; i++) pump(100);
      EXPECT_EQ(a.completes, std::vector<int>{1});
      EXPECT_EQ(b.completes, std::vector<int>{1});
      EXPECT_EQ(vexo_p2p_ice_send(a.ice, reinterpret_cast<const uint8_t*>("ping"), 4), 0);
      EXPECT_EQ(vexo_p2p_ice_send(b.ice, reinterpret_cast<const uint8_t*>("pong"), 4), 0);
      for (int i = 0; i < 20 && (a.received.empty() || b.received.empty()); i++) pump(10);
      EXPECT_EQ(b.received, std::vector<std::string>{"ping"});
      EXPECT_EQ(a.received, std::vector<std::string>{"pong"});
      // The peer goes away: the next keep-alive times out and the session fails once.
      vexo_p2p_ice_destroy(b.ice);
      for (int i = 0; full && i < 300 && a.completes.size() < 2; i++) pump(100);
      if (full) {
        // The second status has to be the only addition: the loss is reported once, after the
        // earlier success.
        EXPECT_EQ(a.completes, (std::vector<int>{1, -1}));
      }
      vexo_p2p_ice_destroy(a.ice);
      p2p_udp_close(spoofer);
      uv_run(&loop, UV_RUN_NOWAIT);
      uv_loop_close(&loop);
      misc_clock_use_manual(false);
    });
    // An ASSERT inside the lambda returns from the lambda only. Checking here also catches a first
    // round that stopped before the spoof went out.
    EXPECT_TRUE(spoof_sent);
  }
}

TEST_F(P2pIcePair, RelayPairWhenDirectPathsAreBlocked) {
  // a -- srv -- b: srv does not forward, so only its own addresses (and coturn) are reachable.
  const std::string na = lab.add("a"), nb = lab.add("b"), ns = lab.add("srv");
  ASSERT_TRUE(lab.link(na, "eth0", "198.18.4.1/24", ns, "ea", "198.18.4.254/24"));
  ASSERT_TRUE(lab.link(nb, "eth0", "198.18.5.1/24", ns, "eb", "198.18.5.254/24"));
  // The default routes let each agent send towards the other's subnet. The packets then reach srv
  // and stop there, instead of failing locally for want of a route.
  ASSERT_TRUE(lab.run(na, {"/usr/sbin/ip", "route", "add", "default", "via", "198.18.4.254"}));
  ASSERT_TRUE(lab.run(nb, {"/usr/sbin/ip", "route", "add", "default", "via", "198.18.5.254"}));
  ASSERT_TRUE(lab.run(ns, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=0"}));
  p2ptest::Coturn turn;
  // coturn listens on its address in both subnets, so each agent can reach it without any
  // forwarding.
  ASSERT_TRUE(turn.start("198.18.4.254", ns, {"--listening-ip=198.18.5.254"})) << turn.log;
  const std::string sa_servers =
      R"([{"urls": "stun:198.18.4.254:3478"}, {"urls": "turn:198.18.4.254:3478", "username": "dev", "credential": "secret"}])";
  const std::string sb_servers =
      R"([{"urls": "stun:198.18.5.254:3478"}, {"urls": "turn:198.18.5.254:3478", "username": "dev", "credential": "secret"}])";
  Agent a, b;
  p2ptest::run_in_netns(na, [&] {
    misc_clock_use_manual(true, 0);
    uv_loop_t loop;
    uv_loop_init(&loop);
    auto pump = [&](uint64_t step) {
      misc_clock_advance(step);
      p2ptest::run_until(
          &loop, [] { return false; }, 2);
    };
    ASSERT_TRUE(make_agent(&loop, a, VEXO_P2P_ICE_ROLE_CONTROLLING, sa_servers, "aaaa",
                           "apasswordapasswordapassw"));
    pump(0);
    ASSERT_TRUE(p2ptest::enter_netns(nb));
    ASSERT_TRUE(make_agent(&loop, b, VEXO_P2P_ICE_ROLE_CONTROLLED, sb_servers, "bbbb",
                           "bpasswordbpasswordbpassw"));
    pump(0);
    vexo_p2p_ice_set_remote_credentials(a.ice, "bbbb", "bpasswordbpasswordbpassw");
    vexo_p2p_ice_set_remote_credentials(b.ice, "aaaa", "apasswordapasswordapassw");
    size_t sa = 0, sb = 0;
    // Allows up to 15 s of manual time, against 4 s in the host test, because the relay has to be
    // set up and the direct pairs cannot succeed.
    for (int i = 0; i < 1500 && (a.completes.empty() || b.completes.empty()); i++) {
      signal(a, b, sa);
      signal(b, a, sb);
      pump(10);
    }
    EXPECT_EQ(a.completes, std::vector<int>{1});
    EXPECT_EQ(b.completes, std::vector<int>{1});
    vexo_p2p_ice_info info;
    vexo_p2p_ice_get_info(a.ice, &info);
    // Without this check, a direct path left open by mistake would let the test pass without using
    // the relay.
    EXPECT_EQ(info.path_type, VEXO_P2P_ICE_PATH_RELAYED);
    EXPECT_EQ(vexo_p2p_ice_send(a.ice, reinterpret_cast<const uint8_t*>("via relay"), 9), 0);
    for (int i = 0; i < 50 && b.received.empty(); i++) pump(10);
    EXPECT_EQ(b.received, std::vector<std::string>{"via relay"});
    vexo_p2p_ice_destroy(a.ice);
    vexo_p2p_ice_destroy(b.ice);
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    misc_clock_use_manual(false);
  });
}

// The library against aioice as the remote agent, in both roles and in a role conflict.
TEST_F(P2pIcePair, AgainstIndependentAgent) {
  if (!p2ptest::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  const std::string na = lab.add("a"), nb = lab.add("b");
  ASSERT_TRUE(lab.link(na, "eth0", "198.18.6.1/24", nb, "eth0", "198.18.6.2/24"));
  p2ptest::Coturn stun;
  ASSERT_TRUE(stun.start("198.18.6.1", na)) << stun.log;
  struct Case {
    int ours;
    const char* theirs;
  };
  const Case cases[] = {
      {VEXO_P2P_ICE_ROLE_CONTROLLING, "controlled"},
      {VEXO_P2P_ICE_ROLE_CONTROLLED, "controlling"},
      {VEXO_P2P_ICE_ROLE_CONTROLLING, "controlling"},  // a role conflict both sides settle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("theirs ") + c.theirs);
    p2ptest::LinePeer peer;
    const std::string err = gwtest::scratch_dir("p2p_ice_peer") + "/peer.log";
    ASSERT_TRUE(peer.start({"/usr/sbin/ip", "netns", "exec", nb, "/usr/bin/python3",
                            p2ptest::source_path("p2plib/tests/ice_peer.py"), c.theirs},
                           err));
    Agent a;
    // Every line the peer has printed in this round. Nothing is removed, so has() stays true once
    // a line was seen; it compares whole lines, not prefixes.
    std::vector<std::string> from_peer;
    auto has = [&](const char* w) {
      return std::find(from_peer.begin(), from_peer.end(), w) != from_peer.end();
    };
    p2ptest::run_in_netns(na, [&] {
      uv_loop_t loop;
      uv_loop_init(&loop);
      // This test stays on the real clock, because the peer is a separate process that cannot
      // follow a manual one. The peer's output is collected before each test of the condition, so
      // the condition sees the newest lines.
      auto pump = [&](const std::function<bool()>& done, int ms) {
        return p2ptest::run_until(
            &loop,
            [&] {
              for (auto& l : peer.poll_lines()) from_peer.push_back(l);
              return done();
            },
            ms);
      };
      ASSERT_TRUE(make_agent(&loop, a, c.ours, R"([{"urls": "stun:198.18.6.1:3478"}])", "lib1",
                             "librarypasswordlibrarypw"));
      // The independent agent's interpreter loads its modules first: seconds on a loaded machine.
      ASSERT_TRUE(pump(
          [&] { return has("gathered") && !a.lines.empty() && a.lines.back().empty(); }, 60000));
      // Both sides have finished gathering by now, so complete lists are exchanged in one go
      // rather than a candidate at a time.
      peer.write_line("ufrag " + a.ufrag);
      peer.write_line("pwd " + a.pwd);
      for (auto l : a.lines) {
        if (l.empty()) continue;
        // The exchange is one message per line, so the line ending that candidates carry must go;
        // otherwise the peer would read an extra blank line. The loop works on a copy, which
        // leaves a.lines as reported.
        l.erase(l.find_last_not_of("\r\n") + 1);
        peer.write_line("cand " + l);
      }
      peer.write_line("end");
      std::string ufrag, pwd;
      for (const auto& l : from_peer) {
        // rfind with position 0 tests only the start of the line. "ufrag " is 6 characters, so
        // "ufrag abcd" yields "abcd".
        if (l.rfind("ufrag ", 0) == 0) ufrag = l.substr(6);
        if (l.rfind("pwd ", 0) == 0) pwd = l.substr(4);
      }
      vexo_p2p_ice_set_remote_credentials(a.ice, ufrag.c_str(), pwd.c_str());
      for (const auto& l : from_peer) {
        if (l.rfind("cand ", 0) == 0) {
          // Skips the 5 characters of "cand ". Each candidate the other implementation produced
          // has to be accepted.
          EXPECT_EQ(vexo_p2p_ice_add_remote_cand(a.ice, l.c_str() + 5), 0) << l;
        }
      }
      vexo_p2p_ice_add_remote_cand(a.ice, "end");
      // Waits for the peer's own "connected" as well as our completion, so that the data below is
      // not sent before the peer is ready for it.
      EXPECT_TRUE(pump([&] { return !a.completes.empty() && has("connected"); }, 25000));
      EXPECT_EQ(a.completes, std::vector<int>{1});
      EXPECT_EQ(vexo_p2p_ice_send(a.ice, reinterpret_cast<const uint8_t*>("hi"), 2), 0);
      EXPECT_TRUE(pump([&] { return !a.received.empty(); }, 10000));
      // The prefix shows that the peer received the data and answered it, rather than our own
      // bytes coming back.
      EXPECT_EQ(a.received, std::vector<std::string>{"echo:hi"});
      vexo_p2p_ice_destroy(a.ice);
      uv_run(&loop, UV_RUN_NOWAIT);
      uv_loop_close(&loop);
    });
    // Reached even if an ASSERT ended the lambda early, since that leaves only the lambda; the
    // remaining role cases then still run.
    unlink(err.c_str());
  }
}
