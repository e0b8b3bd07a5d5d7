// Relay transports and sockets against a scripted relay on loopback, under the manual clock:
// time-outs, repeated UDP requests, stray and short datagrams, TCP framing, tokens and server
// races.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p_test_util.h"
#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/relay/tcp_relay.h"
#include "p2plib/relay/udp_relay.h"
#include "relay_test_util.h"

namespace {

// Drives the relay transports against relays that live in the same process and the same thread, so
// every exchange is played out in a fixed order. A test creates scripted relays, lists them in the
// fixture, creates a transport from a JSON token, then calls pump, which alternates loop turns,
// relay polls and steps of the manual clock. Transport callbacks write statuses and payloads into
// the shared session record, while each relay keeps its own counts; the checks compare the two
// sides. A relay that is not in the list is not polled, and time-outs move forward by pump alone.
const char kCredential[] = "scripted-credential";

// A relay whose every move the test decides: it answers the handshake (when told to) with the
// library's own codec and records what the device sent.
struct ScriptedRelay {
  int kind;
  // For TCP, lfd listens and fd is the accepted connection, -1 until poll() has accepted one. For
  // UDP, fd is the bound socket and lfd stays -1.
  int lfd = -1, fd = -1;
  int port = 0;
  // UDP replies go to whoever sent the latest datagram, because poll() overwrites this address on
  // each receive.
  sockaddr_in peer{};
  bool have_peer = false;
  relaytest::FakeRelay relay{kCredential};
  // False holds back just the response to a request. An ACK is still counted and answered, so a
  // test can send the response by hand later and the handshake still completes.
  bool answer = true;
  int requests = 0, acks = 0, heartbeats = 0;
  // Hex text of the IV of each request. Being a set, it is as large as the request count only when
  // no IV was repeated.
  std::set<std::string> ivs;
  bool completed = false;
  std::string stream;
  std::vector<std::vector<uint8_t>> data;

  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back for url().
  // The socket is non-blocking because poll() drains it on the thread that also runs the loop; a
  // blocking read would stall the test.
  explicit ScriptedRelay(int k) : kind(k) {
    const int type = kind == RELAY_KIND_TCP ? SOCK_STREAM : SOCK_DGRAM;
    const int s = socket(AF_INET, type | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (kind == RELAY_KIND_TCP) {
      listen(s, 4);
      lfd = s;
    } else {
      fd = s;
    }
  }
  ~ScriptedRelay() {
    if (fd >= 0) close(fd);
    if (lfd >= 0) close(lfd);
  }
  std::string url() const {
    return std::string(kind == RELAY_KIND_TCP ? "tcp4" : "udp4") +
           ":127.0.0.1:" + std::to_string(port);
  }

  // Drops the message when nobody is there yet: no accepted connection for TCP, no known sender
  // for UDP. MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
  // SIGPIPE, which would end the test process.
  void send(const std::vector<uint8_t>& m) {
    if (kind == RELAY_KIND_TCP) {
      if (fd >= 0) (void)::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    } else if (have_peer) {
      sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
  }

  // Sorts one whole message by its first two bytes: F5 00 is a heartbeat, F4 00 a handshake
  // message, anything else data. Heartbeats are counted but not answered, and the server race test
  // relies on that silence to make the selected socket fail.
  void handle(const uint8_t* p, size_t n) {
    if (n >= 2 && p[0] == 0xF5 && p[1] == 0) {
      heartbeats++;
      return;
    }
    if (n >= 2 && p[0] == 0xF4 && p[1] == 0) {
      const int type = relay.open(p, n);
      if (type == RELAY_PKT_REQUEST) {
        requests++;
        // The IV is read from bytes 16 to 31 of the request.
        ivs.insert(p2ptest::to_hex(p + 16, 16));
        if (answer) send(relay.response("user-1", "sess-1"));
      } else if (type == RELAY_PKT_ACK) {
        acks++;
        if (relay.ack_ok("user-1", "sess-1")) {
          completed = true;
          send(relay.complete());
        }
      }
      return;
    }
    data.emplace_back(p, p + n);
  }

  // Takes in whatever has arrived without waiting. A UDP datagram is one message as it stands; TCP
  // bytes collect in stream until a full message can be cut off. One TCP connection is accepted
  // per relay, since accepting stops once fd is set.
  void poll() {
    uint8_t buf[8192];
    if (kind == RELAY_KIND_UDP) {
      socklen_t len = sizeof peer;
      ssize_t n;
      while ((n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len)) > 0) {
        have_peer = true;
        handle(buf, static_cast<size_t>(n));
      }
      return;
    }
    if (fd < 0) {
      fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
      const int one = 1;
      // Without this, Nagle's algorithm could hold back a small write, and the framing test sends
      // its pieces separately on purpose.
      if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (fd < 0) return;
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
      stream.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    // Bytes 2 and 3 hold the big-endian body length, which leaves out the 4 header bytes: 00 0C
    // means 12 + 4 = 16 bytes in all. An incomplete message stays in stream for the next poll.
    while (stream.size() >= 4) {
      const size_t whole =
          4 + ((static_cast<uint8_t>(stream[2]) << 8) | static_cast<uint8_t>(stream[3]));
      if (stream.size() < whole) break;
      handle(reinterpret_cast<const uint8_t*>(stream.data()), whole);
      stream.erase(0, whole);
    }
  }
};

// What the transport reported through its callbacks, in order. In these tests status 1 follows a
// completed handshake and -1 a failure.
struct Session {
  std::vector<int> statuses;
  std::vector<std::string> data;
  relay_tp_t** destroy_on_data = nullptr;  // the session ends the transport from its data callback
};

class RelaySock : public ::testing::Test {
 protected:
  void SetUp() override {
    misc_clock_use_manual(true, 5000);
    uv_loop_init(&loop);
  }
  // The order matters: uv_loop_close refuses a loop that still has open handles, so the transport
  // goes first and a few turns let pending close callbacks run. The relays are not polled here,
  // because they were locals of the test body and are already gone.
  void TearDown() override {
    destroy();
    for (int i = 0; i < 5; i++) uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    misc_clock_use_manual(false);
  }
  void destroy() {
    if (tp) relay_tp_destroy(tp);
    tp = nullptr;
  }
  // Joins the strings without escaping, so a URL or credential must not contain quotes or
  // backslashes. Two URLs a and b become "a","b" inside the list.
  static std::string token(const std::vector<std::string>& urls,
                           const std::string& cred = kCredential) {
    std::string list;
    for (const auto& u : urls) list += (list.empty() ? "\"" : ",\"") + u + "\"";
    return "{\"urls\":[" + list +
           "],\"domain\":\"relay.local\",\"sessionId\":\"sess-1\",\"username\":\"user-1\","
           "\"credential\":\"" +
           cred + "\"}";
  }
  int create(int kind, const std::string& tok) {
    relay_tp_cfg cfg{};
    cfg.loop = &loop;
    cfg.role = 1;
    snprintf(cfg.local_id, sizeof cfg.local_id, "device-1");
    snprintf(cfg.remote_id, sizeof cfg.remote_id, "phone-1");
    // Callers often pass a temporary string, so this pointer is good just until create() returns
    // to them.
    cfg.token = tok.c_str();
    cfg.on_status = [](relay_tp_t* t, int st) {
      static_cast<Session*>(t->user)->statuses.push_back(st);
    };
    cfg.on_data = [](relay_tp_t* t, const uint8_t* d, int n) {
      auto* sess = static_cast<Session*>(t->user);
      sess->data.emplace_back(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
      // The payload is stored before the transport is destroyed, and t must not be touched
      // afterwards. Clearing the pointer, which is the fixture's own tp, tells the test it
      // happened and keeps destroy() from ending the transport twice.
      if (sess->destroy_on_data && *sess->destroy_on_data) {
        relay_tp_destroy(*sess->destroy_on_data);
        *sess->destroy_on_data = nullptr;
      }
    };
    const int r =
        kind == RELAY_KIND_TCP ? vexo_p2p_tcp_create(&cfg, &tp) : vexo_p2p_udp_create(&cfg, &tp);
    // Both callbacks dereference user, so they depend on first being called after this assignment,
    // from a later loop turn.
    if (tp) tp->user = &session;
    return r;
  }
  // Runs loop, relays and virtual time (step ms per turn) until pred holds or virtual_ms pass.
  bool pump(const std::function<bool()>& pred, uint64_t virtual_ms, uint64_t step = 10) {
    // The condition is checked before each step of the clock and once more after the last. With
    // 12000 ms and a step of 10 that is up to 1201 turns. A condition that is always false simply
    // lets the given time pass.
    for (uint64_t t = 0; t <= virtual_ms; t += step) {
      // Several rounds per clock step let a request, its response and the ACK cross before virtual
      // time moves on.
      for (int i = 0; i < 3; i++) {
        uv_run(&loop, UV_RUN_NOWAIT);
        for (auto* r : relays) r->poll();
      }
      if (pred()) return true;
      misc_clock_advance(step);
      // A short real pause gives the kernel time to deliver loopback traffic, which the manual
      // clock does not control.
      usleep(200);
    }
    return pred();
  }
  relay_sock* selected() { return relay_tp_selected_sock(tp); }

  uv_loop_t loop;
  relay_tp_t* tp = nullptr;
  Session session;
  // Not owned: these point to locals of the running test, so each test or loop round sets the list
  // again before it pumps.
  std::vector<ScriptedRelay*> relays;
};

}  // namespace

// Each refusal must show three things: the error code, no transport left behind, and the log line
// that names the relay kind.
TEST_F(RelaySock, TokensWithoutUsableMembersAreRefused) {
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty credential", token({"tcp4:127.0.0.1:9"}, "")},
      {"no urls", "{\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}"},
      {"urls not a list",
       "{\"urls\":\"tcp4:1.2.3.4:5\",\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\","
       "\"credential\":\"c\"}"},
      {"no username", "{\"urls\":[],\"domain\":\"d\",\"sessionId\":\"s\",\"credential\":\"c\"}"},
      {"numeric session id",
       "{\"urls\":[],\"domain\":\"d\",\"sessionId\":5,\"username\":\"u\",\"credential\":\"c\"}"},
      {"not JSON", "tcp4:127.0.0.1:9"},
      {"too long", token({std::string(2100, 'x')})},
  };
  for (const auto& [name, tok] : bad) {
    // A new capture per row, so a line logged for an earlier token cannot satisfy this row's
    // check.
    relaytest::LogCapture log;
    EXPECT_EQ(create(RELAY_KIND_TCP, tok), P2P_ENOMEM) << name;
    EXPECT_EQ(tp, nullptr);
    EXPECT_TRUE(log.has("tcpRelay token invalid\n")) << name;
  }
  relaytest::LogCapture log;
  EXPECT_EQ(create(RELAY_KIND_UDP, token({}, "")), P2P_ENOMEM);
  EXPECT_TRUE(log.has("udpRelay token invalid\n"));
}

// Of the nine TCP entries just the first survives. The TLS and IPv6 ones are logged and skipped;
// the rest have the wrong protocol, no port, a port above 65535, or no usable text. The last
// argument says whether IPv6 is available, which is why udp6 is accepted in the second call.
TEST_F(RelaySock, UrlSchemesPickTheServers) {
  std::vector<relay_url> urls;
  std::string sid, user, cred;
  relaytest::LogCapture log;
  ASSERT_TRUE(relay_token_parse(
      RELAY_KIND_TCP,
      token({"tcp4:10.1.2.3:443", "tls4:10.1.2.3:443", "tls6:x:443", "tcp6:anything:8443",
             "udp4:10.1.2.3:443", "tcp4:10.1.2.3", "tcp4:10.1.2.3:99999", "", "tcp4"})
          .c_str(),
      &urls, &sid, &user, &cred, 0));
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].host, "10.1.2.3");
  EXPECT_EQ(urls[0].port, 443);
  EXPECT_EQ(urls[0].ipv6, 0);
  EXPECT_TRUE(log.has("currently tls4 not supported\n"));
  EXPECT_TRUE(log.has("currently tls6 not supported\n"));
  EXPECT_TRUE(log.has("client no ipv6 address, ignore domain connect\n"));
  urls.clear();
  ASSERT_TRUE(relay_token_parse(RELAY_KIND_UDP,
                                token({"udp6:*:3478", "udp4:10.1.2.3:3478"}).c_str(), &urls, &sid,
                                &user, &cred, 1));
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].host, "relay.local");  // the token's domain, resolved to IPv6
  EXPECT_EQ(urls[0].port, 3478);
  EXPECT_EQ(urls[0].ipv6, 1);
  EXPECT_EQ(urls[1].port, 3478);
}

TEST_F(RelaySock, UdpRequestRepeatsEvery50msWithFreshIvsThenTimesOut) {
  ScriptedRelay silent(RELAY_KIND_UDP);
  silent.answer = false;
  relays = {&silent};
  relaytest::LogCapture log;
  ASSERT_EQ(create(RELAY_KIND_UDP, token({silent.url()})), 0);
  ASSERT_TRUE(pump([&] { return !session.statuses.empty(); }, 12000));
  EXPECT_EQ(session.statuses, std::vector<int>{-1});
  // One request every 50 ms over a 10 s time-out gives 200; the margin of 10 either way absorbs
  // the clock steps.
  EXPECT_GE(silent.requests, 190);
  EXPECT_LE(silent.requests, 210);
  EXPECT_EQ(static_cast<int>(silent.ivs.size()), silent.requests);  // a new IV on every copy
  EXPECT_TRUE(log.has("udp wait handshake response timeout\n"));
  EXPECT_TRUE(log.has("udp handshake timeout\n"));
}

// The harmless datagrams come first and the fatal one last, since the socket has to survive the
// former for the latter to prove anything.
TEST_F(RelaySock, UdpStrayShortAndOverlongDatagrams) {
  ScriptedRelay relay(RELAY_KIND_UDP);
  relay.answer = false;
  relays = {&relay};
  ASSERT_EQ(create(RELAY_KIND_UDP, token({relay.url()})), 0);
  // Waiting for a request also fills relay.peer, the device's address, which the stranger borrows
  // below.
  ASSERT_TRUE(pump([&] { return relay.requests > 0; }, 1000));
  relay_sock* s = tp->entries[0]->sock;
  ASSERT_NE(s, nullptr);
  const uint8_t shorty[3] = {0xF5, 0, 0};
  // From another address: ignored.
  ScriptedRelay stranger(RELAY_KIND_UDP);
  // The stranger sends to the device from its own port. Its 3 bytes are the same ones that fail
  // the socket when the server sends them at the end, so surviving them shows that the sender is
  // checked.
  stranger.peer = relay.peer;
  stranger.have_peer = true;
  stranger.send({shorty, shorty + 3});
  // From the server: an announced length past the datagram is ignored, data before the handshake
  // too.
  relay.send({0xF4, 0x00, 0x00, 0x40, 0x00, 0x01});
  relay.send({0x01, 0x02, 0x03, 0x04, 0x05});
  pump([] { return false; }, 200);
  EXPECT_EQ(s->state, RELAY_SOCK_REQUEST);
  EXPECT_TRUE(session.data.empty());
  relay.send({shorty, shorty + 3});
  ASSERT_TRUE(pump([&] { return s->state == RELAY_SOCK_FAILED; }, 500));
}

TEST_F(RelaySock, UdpDataAfterTheHandshakeGoesWholeToTheSession) {
  ScriptedRelay relay(RELAY_KIND_UDP);
  relays = {&relay};
  ASSERT_EQ(create(RELAY_KIND_UDP, token({relay.url()})), 0);
  ASSERT_TRUE(pump([&] { return !session.statuses.empty(); }, 2000));
  ASSERT_EQ(session.statuses, std::vector<int>{1});
  relay.send({0x51, 0x00, 0xAA, 0xBB});  // does not start F4 00 / F5 00: session data
  relay.send({0xF4, 0x01, 0x02, 0x03});  // F4 but not F4 00: data too
  ASSERT_TRUE(pump([&] { return session.data.size() == 2; }, 500));
  EXPECT_EQ(p2ptest::to_hex(reinterpret_cast<const uint8_t*>(session.data[0].data()),
                            session.data[0].size()),
            "5100aabb");
  const uint8_t d[] = {1, 2, 3};
  EXPECT_EQ(vexo_p2p_udp_send(tp, d, 3), 0);
  ASSERT_TRUE(pump([&] { return !relay.data.empty(); }, 500));
  EXPECT_EQ(p2ptest::to_hex(relay.data[0].data(), relay.data[0].size()), "010203");  // bare, no TLV
  EXPECT_EQ(vexo_p2p_udp_stop_read(tp), 0);
  EXPECT_EQ(vexo_p2p_udp_resume_read(tp), 0);
}

TEST_F(RelaySock, TcpFramingSplitCoalescedAndOversized) {
  ScriptedRelay relay(RELAY_KIND_TCP);
  relays = {&relay};
  ASSERT_EQ(create(RELAY_KIND_TCP, token({relay.url(), "tls4:127.0.0.1:1"})), 0);
  ASSERT_TRUE(pump([&] { return !session.statuses.empty(); }, 2000));
  ASSERT_EQ(session.statuses, std::vector<int>{1});
  const uint8_t d[] = {9, 8, 7, 6, 5};
  ASSERT_EQ(vexo_p2p_tcp_send(tp, d, 5), 0);
  ASSERT_TRUE(pump([&] { return !relay.data.empty(); }, 500));
  // F6 00 is the message type and 00 0C its body length, 12. Inside, 00 07 is the attribute type
  // and 00 05 the payload length, then come the 5 bytes and 3 zeros of padding: 4 + 5 + 3 = 12.
  EXPECT_EQ(p2ptest::to_hex(relay.data[0].data(), relay.data[0].size()),
            "f600000c000700050908070605000000");
  std::vector<uint8_t> big(RELAY_DATA_MAX + 1, 1);
  EXPECT_EQ(vexo_p2p_tcp_send(tp, big.data(), static_cast<int>(big.size())), -1);

  auto data_msg = [](const std::string& payload) {
    std::vector<uint8_t> m = {0xF6, 0, 0, 0, 0, 7, 0, static_cast<uint8_t>(payload.size())};
    m.insert(m.end(), payload.begin(), payload.end());
    // Pads the payload to a multiple of 4, while its own length field keeps the unpadded size.
    // "first" has 5 bytes, so the message is 8 + 8 = 16 long and m[3] becomes 12. Both lengths are
    // written as single bytes, so payloads must stay at 248 bytes or fewer.
    m.resize(8 + (payload.size() + 3) / 4 * 4);
    m[3] = static_cast<uint8_t>(m.size() - 4);
    return m;
  };
  // Split: delivered once, when the last byte is there.
  const auto one = data_msg("split-message");
  // The first cut falls inside the 4-byte header, before the length is complete, and the second 3
  // bytes into the payload.
  relay.send({one.begin(), one.begin() + 3});
  pump([] { return false; }, 50);
  relay.send({one.begin() + 3, one.begin() + 11});
  pump([] { return false; }, 50);
  EXPECT_TRUE(session.data.empty());
  relay.send({one.begin() + 11, one.end()});
  ASSERT_TRUE(pump([&] { return session.data.size() == 1; }, 200));
  EXPECT_EQ(session.data[0], "split-message");
  // Coalesced, around a message that fills the whole 4096-byte assembly buffer: every byte of
  // the 1024-byte reads is kept, none written past the buffer.
  std::vector<uint8_t> burst = data_msg("first");
  std::vector<uint8_t> filler = {0xF7, 0x00, 0x0F, 0xFC};  // unknown root, 4092 bytes of body
  // 0x0FFC is 4092, and with the header the message is exactly 4096 bytes. As "first" takes 16
  // bytes ahead of it, the filler starts and ends away from the 1024-byte read boundaries.
  filler.resize(4096, 0x33);
  burst.insert(burst.end(), filler.begin(), filler.end());
  for (const char* p : {"second", "third"}) {
    const auto m = data_msg(p);
    burst.insert(burst.end(), m.begin(), m.end());
  }
  burst.insert(burst.end(), {0xF5, 0, 0, 0});
  relay.send(burst);
  // Four counts the split message from before plus three from the burst; the filler and the
  // heartbeat deliver nothing to the session.
  ASSERT_TRUE(pump([&] { return session.data.size() == 4; }, 500));
  EXPECT_EQ(session.data[1], "first");
  EXPECT_EQ(session.data[2], "second");
  EXPECT_EQ(session.data[3], "third");
  EXPECT_EQ(vexo_p2p_tcp_pending_bytes(tp), 0);
  // A message that can never fit fails the socket and so the transport.
  relaytest::LogCapture log;
  // 0x0FFD is 4093, so the whole message would be 4097 bytes, one more than fits. The header alone
  // is enough to fail; no body is sent.
  relay.send({0xF6, 0x00, 0x0F, 0xFD});
  ASSERT_TRUE(pump([&] { return session.statuses.size() == 2; }, 500));
  EXPECT_EQ(session.statuses.back(), -1);
  EXPECT_TRUE(log.has("exceeds the 4096-byte assembly buffer")) << log.text();
}

// Three servers get a request and one answers. The transport must settle on that one, drop the
// others, and later fail when the chosen server stays silent.
TEST_F(RelaySock, FirstServerToStreamWinsAndOnlyItsDataCounts) {
  for (int kind : {RELAY_KIND_TCP, RELAY_KIND_UDP}) {
    SCOPED_TRACE(kind);
    ScriptedRelay slow(kind), fast(kind), silent(kind);
    slow.answer = false;
    silent.answer = false;
    relays = {&slow, &fast, &silent};
    // The fixture's session lasts across both rounds, so old statuses would end the first wait at
    // once.
    session = Session{};
    ASSERT_EQ(create(kind, token({slow.url(), fast.url(), silent.url()})), 0);
    ASSERT_TRUE(pump([&] { return !session.statuses.empty(); }, 3000));
    ASSERT_EQ(session.statuses, std::vector<int>{1});
    relay_tp_info info;
    relay_tp_get_info(tp, &info);
    EXPECT_EQ(std::string(info.selected), "127.0.0.1:" + std::to_string(fast.port));
    EXPECT_EQ(tp->entries.size(), 1u);  // the others are gone
    // The slow server now answers: nothing of it reaches the session any more.
    slow.answer = true;
    const uint8_t d[] = {0x42, 0x42, 0x42, 0x42};
    EXPECT_EQ(relay_tp_send(tp, d, 4), 0);
    pump([] { return false; }, 12000,
         50);  // past the silent server's and the transport's time-outs
    EXPECT_EQ(session.statuses.back(), -1)
        << "no relay heartbeats: the selected socket fails after 10 s";
    EXPECT_TRUE(fast.heartbeats >= 9);
    EXPECT_TRUE(!fast.data.empty());
    // Ends the transport before the next round, because create() stores the new one in the same
    // tp.
    destroy();
  }
}

TEST_F(RelaySock, HandshakeTimeOutsPerSocketAndTransport) {
  // One server answers only after 4 s, another never: the silent one fails its socket at 10 s
  // without touching the transport, which has its server by then.
  ScriptedRelay late(RELAY_KIND_TCP), silent(RELAY_KIND_TCP);
  late.answer = false;
  silent.answer = false;
  relays = {&late, &silent};
  relaytest::LogCapture log;
  ASSERT_EQ(create(RELAY_KIND_TCP, token({silent.url(), late.url()})), 0);
  // Both requests must have arrived before time moves, so that the 4 s wait counts from a sent
  // request.
  ASSERT_TRUE(pump([&] { return late.requests == 1 && silent.requests == 1; }, 1000));
  pump([] { return false; }, 4000, 50);
  late.answer = true;
  // Setting answer is not enough here: TCP does not repeat its request, so there is nothing left
  // to trigger the response. The ACK that follows is handled by poll() as usual.
  late.send(late.relay.response("user-1", "sess-1"));
  ASSERT_TRUE(pump([&] { return !session.statuses.empty(); }, 1000));
  EXPECT_EQ(session.statuses, std::vector<int>{1});
  EXPECT_EQ(late.requests, 1);  // TCP sends its request once
  destroy();
  // Alone and silent: the socket gives up on the response, the transport on the handshake.
  ScriptedRelay mute(RELAY_KIND_TCP);
  mute.answer = false;
  relays = {&mute};
  session = Session{};
  ASSERT_EQ(create(RELAY_KIND_TCP, token({mute.url()})), 0);
  ASSERT_TRUE(pump([&] { return !session.statuses.empty(); }, 11000, 50));
  EXPECT_EQ(session.statuses, std::vector<int>{-1});
  pump([] { return false; }, 500,
       50);  // the socket's own time-out falls in the same tick or just after
  EXPECT_TRUE(log.has("tcp wait handshake response timeout\n"));
  EXPECT_TRUE(log.has("tcp handshake timeout\n"));
}

TEST_F(RelaySock, TransportDestroyedFromItsOwnDataCallback) {
  for (int kind : {RELAY_KIND_TCP, RELAY_KIND_UDP}) {
    SCOPED_TRACE(kind);
    ScriptedRelay relay(kind);
    relays = {&relay};
    session = Session{};
    ASSERT_EQ(create(kind, token({relay.url()})), 0);
    ASSERT_TRUE(pump([&] { return !session.statuses.empty(); }, 2000));
    // Set after the handshake, and cleared by the session reset at the start of the next round.
    session.destroy_on_data = &tp;
    // Two messages in one read (TCP) or two datagrams (UDP): the first ends the transport.
    const std::vector<uint8_t> two = {0xF6, 0, 0, 8, 0, 7, 0, 1, 'a', 0, 0, 0,
                                      0xF6, 0, 0, 8, 0, 7, 0, 1, 'b', 0, 0, 0};
    if (kind == RELAY_KIND_TCP) {
      relay.send(two);
    } else {
      relay.send({'a', 'a', 'a', 'a'});  // shorter datagrams would fail the socket
      relay.send({'b', 'b', 'b', 'b'});
    }
    ASSERT_TRUE(pump([&] { return tp == nullptr; }, 500));
    // Gives the second message time to show up wrongly, and lets the loop finish the closing work
    // after the transport is gone.
    pump([] { return false; }, 100);
    EXPECT_EQ(session.data, std::vector<std::string>{kind == RELAY_KIND_TCP ? "a" : "aaaa"});
  }
}
