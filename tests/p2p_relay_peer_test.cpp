// TCP and UDP relay transports against the local relay server (sim/relay/relay.py): the signed
// handshake, refusals and faults, and two library instances exchanging KCP channel data through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/relay/tcp_relay.h"
#include "p2plib/relay/udp_relay.h"
#include "p2plib/tests/kcp_harness.h"
#include "p2plib/tests/relay_test_util.h"

// Runs two relay transports of the library in one process, on one libuv loop, with the relay
// server as a child process between them. The server must come up first, because the token that
// each transport is made from carries its port; then the peers are created, and pump() turns the
// loop until a condition holds. Callbacks record status changes and data in each peer, while the
// server's printed lines tell what the relay saw. Tests of timeouts switch to a manual clock that
// pump() advances, so seconds pass without waiting. Each test runs once over TCP and once over
// UDP.
extern char** environ;

namespace {

// Goes both to the relay's command line and into the tokens, so the two sides hold the same secret
// unless a fault is asked for.
const char kCredential[] = "relay-credential-0123456789";

// The relay server as a child process: "READY tcp=N udp=M" first, then a line per event.
class RelayServer {
 public:
  // Blocks until the READY line has been read, for at most 20 s. After a failure tcp_port is still
  // 0, which is what the tests assert on before they go on.
  explicit RelayServer(const std::string& fault = "", bool ipv6 = false) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends: with its own copy of in[1] open, its standard
    // input could never reach end of file.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = std::string(GW_SOURCE_DIR) + "/sim/relay/relay.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "serve", "--credential",
                                     kCredential};
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    if (ipv6) args.push_back("--ipv6");
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // must not change until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // poll_lines() reads until nothing is left; on a blocking pipe that last read would hang the
    // test.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends on a failed spawn, a port read or the deadline. The break below leaves only the inner
    // loop; the port it has just filled in ends this one.
    while (pid_ > 0 && tcp_port == 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      poll(&p, 1, 100);
      poll_lines();
      for (const auto& l : lines)
        if (sscanf(l.c_str(), "READY tcp=%d udp=%d", &tcp_port, &udp_port) == 2) break;
    }
  }
  // Closes the child's input, asks it to end and reaps it, so that no relay process is left over
  // for the next case.
  ~RelayServer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Takes in whatever the relay has printed so far without waiting. A read may end in the middle
  // of a line, so the rest stays in pending_: "READY tcp=40" followed by "00 udp=4001" and a
  // newline becomes one entry in lines.
  void poll_lines() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      lines.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
  // Searches every line since the start, not just new ones, for a part of the text. It does not
  // wait, so an event that the relay has yet to print counts as not seen.
  bool saw(const std::string& s) {
    poll_lines();
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  int tcp_port = 0, udp_port = 0;
  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// One library instance's relay transport, with what it reported and received.
struct Peer {
  // Picks the TCP or UDP function for sending and destroying, so it must be set before either and
  // must match the call that created tp.
  int kind;
  relay_tp_t* tp = nullptr;
  // Kept in order of arrival: the tests expect 1 for a transport that came up and -1 for one that
  // failed, so {1, -1} is a connection made and then lost.
  std::vector<int> statuses;
  std::function<void(const uint8_t*, int)> on_data;

  int send(const uint8_t* d, int n) {
    return kind == RELAY_KIND_TCP ? vexo_p2p_tcp_send(tp, d, n) : vexo_p2p_udp_send(tp, d, n);
  }
  ~Peer() {
    if (kind == RELAY_KIND_TCP)
      vexo_p2p_tcp_destroy(tp);
    else
      vexo_p2p_udp_destroy(tp);
  }
};

class RelayPeer : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { uv_loop_init(&loop); }
  // The peers go first, while their loop still works. libuv finishes closing handles only in later
  // turns of the loop, and uv_loop_close refuses a loop with open handles, hence the few turns
  // between. The clock is put back here too, since a failed ASSERT leaves a test before its own
  // reset.
  void TearDown() override {
    a.reset();
    b.reset();
    for (int i = 0; i < 5; i++) uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    misc_clock_use_manual(false);
  }
  int kind() const { return GetParam(); }
  std::string token(int port) const {
    const std::string scheme = kind() == RELAY_KIND_TCP ? "tcp" : "udp";
    return "{\"urls\":[\"tls4:127.0.0.1:1\",\"" + scheme + "4:127.0.0.1:" + std::to_string(port) +
           "\"],\"domain\":\"relay.local\",\"sessionId\":\"sess-1\",\"username\":\"user-1\","
           "\"credential\":\"" +
           kCredential + "\"}";
  }
  std::unique_ptr<Peer> make(const std::string& tok, int role, const char* local,
                             const char* remote) {
    auto p = std::make_unique<Peer>();
    p->kind = kind();
    relay_tp_cfg cfg{};
    cfg.loop = &loop;
    cfg.role = role;
    snprintf(cfg.local_id, sizeof cfg.local_id, "%s", local);
    snprintf(cfg.remote_id, sizeof cfg.remote_id, "%s", remote);
    cfg.token = tok.c_str();
    // Both callbacks find their Peer through tp->user and do not check it, so it has to be set
    // before the loop can deliver anything.
    cfg.on_status = [](relay_tp_t* tp, int st) {
      static_cast<Peer*>(tp->user)->statuses.push_back(st);
    };
    cfg.on_data = [](relay_tp_t* tp, const uint8_t* d, int n) {
      auto* peer = static_cast<Peer*>(tp->user);
      if (peer->on_data) peer->on_data(d, n);
    };
    const int r = kind() == RELAY_KIND_TCP ? vexo_p2p_tcp_create(&cfg, &p->tp)
                                           : vexo_p2p_udp_create(&cfg, &p->tp);
    EXPECT_EQ(r, 0);
    // The loop does not turn between the create call and this one. The raw pointer stays good
    // after the return, because moving a unique_ptr leaves the Peer where it is.
    if (kind() == RELAY_KIND_TCP)
      vexo_p2p_tcp_set_user_data(p->tp, p.get());
    else
      vexo_p2p_udp_set_user_data(p->tp, p.get());
    return p;
  }
  // Runs the loop (and, under the manual clock, virtual time) until pred holds or real_ms pass.
  // Real time a pump may take before a test calls it a hang: each turn sleeps a millisecond and
  // moves the virtual clock by its step, so a loaded machine takes many times the virtual time.
  static constexpr int kHangMs = 300000;
  bool pump(const std::function<bool()>& pred, int real_ms, uint64_t virtual_step = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (std::chrono::steady_clock::now() < until) {
      uv_run(&loop, UV_RUN_NOWAIT);
      if (pred()) return true;
      // The step sets how much real time the relay gets: at 20 ms a turn, 10 virtual seconds pass
      // in 500 turns, about half a second; at 2 ms they take 5000 turns, at least 5 s.
      if (virtual_step) misc_clock_advance(virtual_step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }
  void connect_both(RelayServer& relay) {
    // Both ends use one token, hence one session, and their ids mirror each other: the local id of
    // one is the remote id of the other.
    const std::string tok = token(kind() == RELAY_KIND_TCP ? relay.tcp_port : relay.udp_port);
    a = make(tok, 1, "device-1", "phone-1");  // the answering side: clientType 0
    b = make(tok, 0, "phone-1", "device-1");
  }

  uv_loop_t loop;
  std::unique_ptr<Peer> a, b;
};

// Names the two runs of each test, so that one transport can be picked with a filter.
std::string kind_name(const ::testing::TestParamInfo<int>& info) {
  return info.param == RELAY_KIND_TCP ? "Tcp" : "Udp";
}

}  // namespace

TEST_P(RelayPeer, HandshakeThenKcpStreamCrossesTheRelayIntact) {
  RelayServer relay;
  ASSERT_GT(relay.tcp_port, 0) << "relay.py did not start";
  relaytest::LogCapture log;
  connect_both(relay);
  ASSERT_TRUE(pump([&] { return !a->statuses.empty() && !b->statuses.empty(); }, kHangMs));
  EXPECT_EQ(a->statuses, std::vector<int>{1});
  EXPECT_EQ(b->statuses, std::vector<int>{1});
  EXPECT_TRUE(relay.saw("ok -> 200")) << log.text();  // the relay checked our ack's proof
  EXPECT_FALSE(relay.saw(" bad "));
  if (kind() == RELAY_KIND_TCP) {
    EXPECT_TRUE(log.has("currently tls4 not supported\n"));
  }
  relay_tp_info info;
  ASSERT_EQ(relay_tp_get_info(a->tp, &info), 0);
  EXPECT_EQ(
      std::string(info.selected),
      "127.0.0.1:" + std::to_string(kind() == RELAY_KIND_TCP ? relay.tcp_port : relay.udp_port));
  // The token lists two urls, but only the usable one became a socket.
  ASSERT_EQ(info.count, 1);
  EXPECT_GE(info.socks[0].complete_time, info.socks[0].response_time);

  // KCP on both ends, the relay's data path as its output.
  kcptest::Endpoint ka(7), kb(7);
  // KCP drops segments of another conversation, so both endpoints carry the number 7. What ka puts
  // out passes through a, the relay and b into kb, and kb's segments come back the same way.
  ka.on_output = [&](const uint8_t* p, int n) { a->send(p, n); };
  kb.on_output = [&](const uint8_t* p, int n) { b->send(p, n); };
  // These callbacks refer to locals of this test. That holds because the loop is not turned after
  // the pump below until TearDown has destroyed both peers.
  a->on_data = [&](const uint8_t* p, int n) {
    ikcp_input(ka.kcp, reinterpret_cast<const char*>(p), n,
               static_cast<uint32_t>(misc_get_time_ms()));
  };
  b->on_data = [&](const uint8_t* p, int n) {
    ikcp_input(kb.kcp, reinterpret_cast<const char*>(p), n,
               static_cast<uint32_t>(misc_get_time_ms()));
  };
  constexpr uint32_t kCount = 300;
  uint32_t next = 0, got = 0, back = 0;
  bool intact = true, in_order = true;
  std::vector<uint8_t> msg(kcptest::kMsgSize), rx(kcptest::kMsgSize);
  // The predicate does the work of each turn: it sends, updates both ends and reads. No virtual
  // step is given, so KCP runs on the real clock.
  const bool done = pump(
      [&] {
        const auto now = static_cast<uint32_t>(misc_get_time_ms());
        while (next < kCount) {
          kcptest::make_message(msg.data(), next, now);
          // A refused message is not counted in next, so the same index is built and offered again
          // on the next turn.
          if (!ka.send(msg.data(), kcptest::kMsgSize)) break;
          next++;
        }
        ikcp_update(ka.kcp, now);
        ikcp_update(kb.kcp, now);
        ka.sent.clear();
        kb.sent.clear();
        int n;
        while ((n = ikcp_recv_mbufwithdata(kb.kcp, reinterpret_cast<char*>(rx.data()),
                                           kcptest::kMsgSize)) > 0) {
          uint32_t index;
          memcpy(&index, rx.data(), 4);
          if (n != kcptest::kMsgSize || !kcptest::message_intact(rx.data())) intact = false;
          // A lost, repeated or swapped message makes the index differ from the count so far, so
          // this one comparison catches all three.
          if (index != got) in_order = false;
          got++;
          // Every tenth message is echoed back, so the reverse path carries data too.
          if (index % 10 == 0) kb.send(rx.data(), n);
        }
        while ((n = ikcp_recv_mbufwithdata(ka.kcp, reinterpret_cast<char*>(rx.data()),
                                           kcptest::kMsgSize)) > 0)
          if (n == kcptest::kMsgSize && kcptest::message_intact(rx.data())) back++;
        // Indexes 0, 10 and so on up to 290 are echoed, which makes 30, or kCount / 10. An echo
        // that is lost or damaged keeps back below that, and the pump runs out its time.
        return got == kCount && back == kCount / 10;
      },
      kHangMs);
  EXPECT_TRUE(done) << "delivered " << got << " of " << kCount << ", echoed " << back;
  EXPECT_TRUE(intact);
  EXPECT_TRUE(in_order);
}

TEST_P(RelayPeer, UnsignedOrBadlySignedRelayMessagesAreRefused) {
  for (const char* fault : {"bad-sig", "unsigned"}) {
    SCOPED_TRACE(fault);
    RelayServer relay(fault);
    ASSERT_GT(relay.tcp_port, 0);
    relaytest::LogCapture log;
    // Set before the peers are made, so that their handshake starts and times out on the same
    // clock.
    misc_clock_use_manual(true, 1000);
    connect_both(relay);
    // The relay answers, the answer is refused; after 10 s the transport gives up. Small
    // virtual steps until the refusal, so the timeout cannot overtake a slow relay's answer.
    const std::string refusal =
        std::string(fault) == "bad-sig" ? "sig not match\n" : "handshake TLV without signature\n";
    EXPECT_TRUE(pump([&] { return log.has(refusal); }, kHangMs, 2)) << log.text();
    // The refusal is in the log by now, so larger steps may run out the rest of the 10 s.
    ASSERT_TRUE(pump([&] { return !a->statuses.empty() && !b->statuses.empty(); }, kHangMs, 20));
    EXPECT_EQ(a->statuses, std::vector<int>{-1});
    EXPECT_EQ(b->statuses, std::vector<int>{-1});
    // The relay did get a request but never reached completion: the exchange stopped at our
    // refusal of its answer.
    EXPECT_TRUE(relay.saw("request"));
    EXPECT_FALSE(relay.saw("complete"));
    EXPECT_TRUE(log.has("handshake timeout\n"));
    // Destroyed inside the round, while this round's relay and manual clock are still there; the
    // next round makes new ones.
    a.reset();
    b.reset();
    misc_clock_use_manual(false);
  }
}

TEST_P(RelayPeer, RefusalsAndFailedProofsFailTheSocket) {
  struct Case {
    const char* fault;
    const char* log;
  };
  // Pairs a fault of the relay with the log text it must cause: three refusal codes, an answer
  // with a wrong proof, and a failure at the last step.
  for (const Case& c :
       {Case{"refuse-1000", "session occupied\n"}, Case{"refuse-1001", "session not exist\n"},
        Case{"refuse-400", "Bad Request 400\n"}, Case{"bad-proof", "hmac not match"},
        Case{"complete-201", "ACK -> FAILED"}}) {
    SCOPED_TRACE(c.fault);
    RelayServer relay(c.fault);
    ASSERT_GT(relay.tcp_port, 0);
    relaytest::LogCapture log;
    misc_clock_use_manual(true, 1000);
    const std::string tok = token(kind() == RELAY_KIND_TCP ? relay.tcp_port : relay.udp_port);
    // One peer is enough, as the relay's fault already shows in its own handshake.
    a = make(tok, 1, "device-1", "phone-1");
    // Small virtual steps: the 10 s handshake timeout must not overtake a slow relay's answer.
    ASSERT_TRUE(pump([&] { return !a->statuses.empty(); }, kHangMs, 2));
    EXPECT_EQ(a->statuses, std::vector<int>{-1});
    // A plain timeout would also report -1; the text proves that the transport failed for the
    // reason under test.
    EXPECT_TRUE(log.has(c.log)) << log.text();
    a.reset();
    misc_clock_use_manual(false);
  }
}

TEST_P(RelayPeer, MissingRelayHeartbeatsFailTheTransport) {
  RelayServer relay("no-heartbeat");
  ASSERT_GT(relay.tcp_port, 0);
  relaytest::LogCapture log;
  misc_clock_use_manual(true, 1000);
  connect_both(relay);
  // Steps of 1 ms let the handshake finish well within its timeout; once it is up, steps of 50 ms
  // run through the silence quickly.
  ASSERT_TRUE(pump([&] { return !a->statuses.empty(); }, kHangMs, 1));
  ASSERT_EQ(a->statuses, std::vector<int>{1});
  ASSERT_TRUE(pump([&] { return a->statuses.size() == 2; }, kHangMs, 50));
  // The transport must come up before it fails, or the test would only repeat a failed handshake.
  EXPECT_EQ(a->statuses, (std::vector<int>{1, -1}));
  EXPECT_TRUE(log.has("keepalive [-1]")) << log.text();
}

TEST_P(RelayPeer, Ipv6RelayReachedThroughItsName) {
  int v4 = 0, v6 = 0;
  misc_check_ip_stack(&v4, &v6);
  if (!v6) GTEST_SKIP() << "no IPv6 address on this machine: \"tcp6:\"/\"udp6:\" urls are skipped";
  RelayServer relay("", true);
  ASSERT_GT(relay.tcp_port, 0);
  relaytest::LogCapture log;
  const std::string scheme = kind() == RELAY_KIND_TCP ? "tcp6" : "udp6";
  // The url has "*" in place of an address and the domain field holds "::1"; the log line checked
  // below shows that this is where the transport went.
  const std::string tok =
      "{\"urls\":[\"" + scheme +
      ":*:" + std::to_string(kind() == RELAY_KIND_TCP ? relay.tcp_port : relay.udp_port) +
      "\"],\"domain\":\"::1\",\"sessionId\":\"sess-6\",\"username\":\"user-6\",\"credential\":\"" +
      kCredential + "\"}";
  a = make(tok, 1, "device-1", "phone-1");
  b = make(tok, 0, "phone-1", "device-1");
  ASSERT_TRUE(pump([&] { return !a->statuses.empty() && !b->statuses.empty(); }, kHangMs));
  EXPECT_EQ(a->statuses, std::vector<int>{1});
  EXPECT_TRUE(log.has("server ipv6 addr: [::1:")) << log.text();
  std::string got;
  // Assigns instead of appending, so the comparison below passes only if the last delivery held
  // the whole message.
  b->on_data = [&](const uint8_t* p, int n) {
    got.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  };
  const std::string hello = "over IPv6";
  ASSERT_EQ(a->send(reinterpret_cast<const uint8_t*>(hello.data()), static_cast<int>(hello.size())),
            0);
  ASSERT_TRUE(pump([&] { return !got.empty(); }, kHangMs));
  EXPECT_EQ(got, hello);
}

// The values are the kinds that GetParam() hands to the fixture.
INSTANTIATE_TEST_SUITE_P(Transports, RelayPeer, ::testing::Values(RELAY_KIND_TCP, RELAY_KIND_UDP),
                         kind_name);
