#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/tests/base_test_util.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/mqtt_qos1.h"
#include "cloud/port/cmmod.h"
#include "mqtt_broker_fixture.h"

using namespace gwtest;

namespace {

int resolve_test(const char* host, uint32_t* addr) {
  if (!strcmp(host, "bad.test")) return -3000;
  *addr = htonl(INADDR_LOOPBACK);
  return 0;
}
uint32_t mqtt_client_no_wait(uint32_t) {
  return 0;
}

struct PubResult {
  std::atomic<int> calls{0};
  std::atomic<int> rc{1};
};
void on_pub(int rc, void* p) {
  auto* r = static_cast<PubResult*>(p);
  r->rc = rc;
  r->calls++;
}

struct Seen {
  std::mutex mu;
  std::vector<std::string> msgs;
  std::vector<int> denies;
  std::atomic<int> conns{0}, disconns{0};
  // When set, each received message is answered with a QoS 1 publish from the receive callback.
  std::atomic<MQTT_CLIENT_S*> answer_from{nullptr};
  PubResult answer;
  std::atomic<int> answer_ret{1};
};
Seen* g_seen = nullptr;

// How many keep-alive starts to refuse before letting them through.
std::atomic<int> g_alive_refusals{0};
int refusing_alive_start(TM_MSG_S* tm, uint32_t ms, int type) {
  if (g_alive_refusals > 0) {
    g_alive_refusals--;
    return -7;
  }
  return cmmod_start_tm_msg(tm, ms, type);
}

// What mosquitto logs when a client's stream makes no sense or its answer to it cannot be written
// (a failed PUBACK is reported as "out of memory").
void expect_no_broken_stream(const std::string& log) {
  for (const char* bad : {"out of memory", "protocol error", "malformed"})
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A permit callback that holds the connection task while its new link's socket is open and its
// CONNECT not yet written, as long as g_hold_before_connect is set (bounded).
MQTT_CLIENT_S* const* g_permit_handle = nullptr;
std::atomic<bool> g_hold_before_connect{false}, g_held{false};
int permit_holding_before_connect() {
  if (g_permit_handle && mqtt_client_state(*g_permit_handle) == MQTT_CONNECT &&
      g_hold_before_connect) {
    g_held = true;
    wait_until([] { return !g_hold_before_connect; }, 10000);
  }
  return 1;
}

void on_recv(const uint8_t* d, uint32_t n) {
  if (MQTT_CLIENT_S* c = g_seen->answer_from.load())
    g_seen->answer_ret = mqtt_publish_async(c, "smart/device/out/dev1", 1, (const uint8_t*)"a", 1,
                                            60, on_pub, &g_seen->answer);
  std::lock_guard<std::mutex> lk(g_seen->mu);
  g_seen->msgs.emplace_back((const char*)d, n);
}
void on_conn() {
  g_seen->conns++;
}
void on_disconn() {
  g_seen->disconns++;
}
void on_deny(uint8_t n) {
  std::lock_guard<std::mutex> lk(g_seen->mu);
  g_seen->denies.push_back(n);
}

struct Client : ::testing::Test {
  Seen seen;
  // Completions a client may still deliver when a failed assertion ends the test body: kept
  // beyond the client, which TearDown releases.
  std::deque<std::vector<PubResult>> held;
  std::vector<PubResult>& results(size_t n) { return held.emplace_back(n); }
  MQTT_CLIENT_S* c = nullptr;
  MQ_PERMIT_CONN_CB permit = nullptr;
  void SetUp() override {
    // The handle's timers run on "sys_timer" and its keep-alive on "cmmod".
    ASSERT_EQ(cmmod_init(), 0);
    g_seen = &seen;
    mqtt_set_resolver(resolve_test);
    mqtt_set_backoff_random(mqtt_client_no_wait);
    mqtt_set_response_timeout_ms(1500);
  }
  void TearDown() override {
    g_hold_before_connect = false;
    unwatch();
    if (c) mqtt_client_release(c);
    g_permit_handle = nullptr;
    mqtt_set_response_timeout_ms(0);
    mqtt_set_slot_wait_ms(0);
    mqtt_set_send_limits(0, 0);
    mqtt_set_alive_starter(nullptr);
    mqtt_set_backoff_random(nullptr);
    mqtt_set_resolver(nullptr);
  }
  void make(uint16_t port, const char* pw, std::vector<const char*> hosts = {"broker.test"},
            const char* topic = "smart/device/in/dev1", uint16_t keepalive = 60) {
    MQ_CLIENT_IF_S mi{topic, "dev1", "dev1", pw};
    ASSERT_EQ(
        create_mqtt_hand(hosts.data(), (uint8_t)hosts.size(), port, 0, &mi, keepalive, on_recv, &c),
        0);
    mqtt_register_cb(c, on_conn, on_disconn, on_deny, permit, nullptr);
    ASSERT_EQ(mqtt_client_start(c, "mq_cntl_task"), 0);
  }
  // Online, and told so: the client turns online just before its thread calls the connection
  // callback, so a test that counts callbacks waits for this one too.
  bool online() {
    return wait_until([&] { return get_mqtt_conn_stat(c) == 1 && seen.conns > seen.disconns; });
  }
  // The cloud's side: a client of the broker subscribed to the device's report topic; what it
  // receives lands in seen.msgs.
  MQTT_CLIENT_S* cloud = nullptr;
  bool watch_reports(uint16_t port) {
    const char* hosts[] = {"broker.test"};
    MQ_CLIENT_IF_S ci{"smart/device/out/dev1", "cloud-1", "cloud", "cloudpw"};
    if (create_mqtt_hand(hosts, 1, port, 0, &ci, 60, on_recv, &cloud) != 0) return false;
    mqtt_client_start(cloud, "cloud");
    return wait_until([&] { return get_mqtt_conn_stat(cloud) == 1; });
  }
  void unwatch() {
    if (cloud) mqtt_client_release(cloud);
    cloud = nullptr;
  }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lk(seen.mu);
    return seen.msgs;
  }
  int publish(const std::string& text, PubResult* r, uint32_t to_s = 30) {
    return mqtt_publish_async(c, "smart/device/out/dev1", 1, (const uint8_t*)text.data(),
                              (uint32_t)text.size(), to_s, on_pub, r);
  }
};

TEST_F(Client, RefusesIncompleteHandles) {
  const char* hosts[] = {"h"};
  MQ_CLIENT_IF_S mi{"t", "id", "u", "p"};
  MQTT_CLIENT_S* h = nullptr;
  EXPECT_EQ(create_mqtt_hand(hosts, 0, 1, 0, &mi, 0, on_recv, &h), -2);
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1, 0, &mi, 0, nullptr, &h), -2);
  MQ_CLIENT_IF_S no_topic{nullptr, "id", "u", "p"};
  EXPECT_EQ(create_mqtt_hand(hosts, 1, 1, 0, &no_topic, 0, on_recv, &h), -2);
  EXPECT_EQ(mqtt_publish_async(nullptr, "t", 1, (const uint8_t*)"x", 1, 0, nullptr, nullptr), -2);
}

TEST_F(Client, ConnectsToMosquittoReceivesAndPublishesWithAck) {
  Mosquitto mq("dev1", "0123456789abcdef");
  // The first host does not resolve: the second is used.
  make(mq.port, "0123456789abcdef", {"bad.test", "broker.test"});
  ASSERT_TRUE(online());
  mqtt_add_topic_without_subcribe(c, "/av/d/dev1");  // slot taken for the next connection
  EXPECT_EQ(seen.conns.load(), 1);
  std::string log = mq.log();
  EXPECT_NE(log.find("as dev1 (p1, c1, k60, u'dev1')"), std::string::npos) << log;

  // The cloud publishes a command on the device's topic.
  MQTT_CLIENT_S* cloud = nullptr;
  const char* hosts[] = {"broker.test"};
  MQ_CLIENT_IF_S ci{"smart/device/out/dev1", "cloud-1", "cloud", "cloudpw"};
  ASSERT_EQ(create_mqtt_hand(hosts, 1, mq.port, 0, &ci, 60, on_recv, &cloud), 0);
  mqtt_client_start(cloud, "cloud");
  ASSERT_TRUE(wait_until([&] { return get_mqtt_conn_stat(cloud) == 1; }));
  PubResult down;
  ASSERT_EQ(mqtt_publish_async(cloud, "smart/device/in/dev1", 1, (const uint8_t*)"cmd-1", 5, 5,
                               on_pub, &down),
            0);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(seen.mu);
    return !seen.msgs.empty();
  }));
  EXPECT_EQ(seen.msgs[0], "cmd-1");

  // The device reports with QoS 1 and gets the broker's PUBACK.
  PubResult up;
  ASSERT_EQ(
      mqtt_publish_async(c, "smart/device/out/dev1", 1, (const uint8_t*)"rep", 3, 5, on_pub, &up),
      0);
  ASSERT_TRUE(wait_until([&] { return up.calls == 1; }));
  EXPECT_EQ(up.rc.load(), 0);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(seen.mu);
    return seen.msgs.size() == 2;
  }));
  EXPECT_EQ(seen.msgs[1], "rep");
  mqtt_client_release(cloud);
}

TEST_F(Client, BadPasswordCountsRefusals) {
  Mosquitto mq("dev1", "0123456789abcdef");
  make(mq.port, "wrongwrongwrong0");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(seen.mu);
    return seen.denies.size() >= 3;
  }));
  std::lock_guard<std::mutex> lk(seen.mu);
  EXPECT_EQ(std::vector<int>(seen.denies.begin(), seen.denies.begin() + 3),
            (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(get_mqtt_conn_stat(c), 0);
}

// A refused connect is logged with the socket's own error, not with the EINPROGRESS that every
// attempt's non-blocking connect starts with.
TEST_F(Client, ARefusedConnectIsLoggedWithItsCause) {
  base_test::LogCapture log;
  // Bound and never listening: every connect to it is refused, and no one else can listen there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, (sockaddr*)&sa, sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr*)&sa, &len);
  make(ntohs(sa.sin_port), "pw");
  std::string line;
  const bool logged = wait_until([&] {
    for (const auto& l : log.take())
      if (l.find("mqtt socket connect fail") != std::string::npos) return line = l, true;
    return false;
  });
  close(fd);
  ASSERT_TRUE(logged);
  EXPECT_NE(line.find("errno:" + std::to_string(ECONNREFUSED)), std::string::npos) << line;
}

TEST_F(Client, BrokerRestartFailsPendingAndReconnects) {
  Mosquitto mq("dev1", "0123456789abcdef");
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(online());
  mq.kill_broker();
  ASSERT_TRUE(wait_until([&] { return seen.disconns == 1; }));
  EXPECT_EQ(get_mqtt_conn_stat(c), 0);
  PubResult off;
  EXPECT_NE(
      mqtt_publish_async(c, "smart/device/out/dev1", 1, (const uint8_t*)"x", 1, 5, on_pub, &off),
      0);
  EXPECT_EQ(off.calls.load(), 0);  // refused at once, slot released
  ASSERT_TRUE(mq.start());
  ASSERT_TRUE(online());
  EXPECT_EQ(seen.conns.load(), 2);
  EXPECT_GE(mqtt_client_fail_cnt(c), 1u);
}

// A broker that freezes (SIGSTOP) while reports wait for their PUBACK, three rounds: the third
// expiry gives the link up; reconnecting to the frozen broker times out; once it runs again the
// device must come back online by itself and its next report must get through. The links given
// up stay open until the broker ends them, so the broker, running again, can still acknowledge
// what it reads of them: it logs no failed client (closed at once, they made it fail its PUBACK).
TEST_F(Client, FrozenBrokerWithPendingReportsIsLeftAndRejoined) {
  Mosquitto mq("dev1", "0123456789abcdef");
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(online());
  ASSERT_TRUE(watch_reports(mq.port));
  for (int round = 1; round <= 3; round++) {
    mq.pause();
    std::vector<PubResult>& rs = results(3);
    for (int i = 0; i < 3; i++) ASSERT_EQ(publish("v" + std::to_string(i), &rs[i], 1), 0);
    ASSERT_TRUE(wait_until([&] { return seen.disconns == round; })) << round;
    for (auto& r : rs) {
      EXPECT_EQ(r.calls.load(), 1);
      EXPECT_EQ(r.rc.load(), OPRT_MQ_QOS1_TIMEOUT);
    }
    // At least one attempt on the frozen broker: the kernel takes the connection, nobody answers.
    const uint32_t fails = mqtt_client_fail_cnt(c);
    ASSERT_TRUE(wait_until([&] { return mqtt_client_fail_cnt(c) > fails; }));
    mq.resume();
    ASSERT_TRUE(online()) << round;
    EXPECT_EQ(seen.conns.load(), round + 1);
    PubResult& after = results(1)[0];
    const std::string text = "after-" + std::to_string(round);
    ASSERT_EQ(publish(text, &after), 0);
    ASSERT_TRUE(wait_until([&] { return after.calls == 1; }));
    EXPECT_EQ(after.rc.load(), 0);
    ASSERT_TRUE(wait_until([&] {
      auto r = reports();
      return std::find(r.begin(), r.end(), text) != r.end();
    }));
  }
  const std::string log = mq.log();
  expect_no_broken_stream(log);
  // Every link ended after a whole packet, with a FIN and never a reset.
  EXPECT_EQ(log.find("Socket error"), std::string::npos) << log;
  EXPECT_EQ(log.find("disconnected:"), std::string::npos) << log;
}

// Bytes a socket holds that its peer has not acknowledged.
int unacked(int fd) {
  int n = -1;
  ioctl(fd, SIOCOUTQ, &n);
  return n;
}

// A broker that stops while large reports are written (a small send buffer, writes bounded to
// 300 ms): the socket takes part of one report and the write gives up. That link is given up at
// once, never another packet after part of one; the broker, running again, passes on only whole
// reports and sees only the cut (its log: "disconnected: Success"), and the device's next report
// gets through on a new link.
TEST_F(Client, AWriteCutShortOnAStoppedBrokerGivesUpTheLink) {
  mqtt_set_send_limits(4096, 300);
  Mosquitto mq("dev1", "0123456789abcdef");
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(online());
  ASSERT_TRUE(watch_reports(mq.port));
  const int fd = mqtt_get_socket_fd(c);
  std::vector<std::string> sent;
  bool torn = false;
  // The socket takes part of a report only if some room is left when the stopped broker's window
  // closes. A write that found none sent nothing: the link rightly stays, and the broker runs
  // again to take what is queued before the next try.
  for (int attempt = 0, i = 0; attempt < 4 && !torn; attempt++) {
    mq.pause();
    bool failed = false;
    int before = 0;
    for (; i < 400 && !failed; i++) {
      std::string text = "big-" + std::to_string(i) + "-";
      text.resize(12000, static_cast<char>('a' + i % 26));
      before = unacked(fd);
      failed = mqtt_publish_async(c, "smart/device/out/dev1", 0, (const uint8_t*)text.data(),
                                  (uint32_t)text.size(), 0, nullptr, nullptr) != 0;
      if (!failed) sent.push_back(text);
    }
    ASSERT_TRUE(failed);
    torn = unacked(fd) > before;
    if (torn) break;
    EXPECT_EQ(get_mqtt_conn_stat(c), 1);
    mq.resume();
    PubResult sync;
    const std::string text = "sync-" + std::to_string(attempt);
    ASSERT_EQ(publish(text, &sync), 0);
    ASSERT_TRUE(wait_until([&] { return sync.calls == 1; }));
    sent.push_back(text);
  }
  ASSERT_TRUE(torn);
  ASSERT_TRUE(wait_until([&] { return seen.disconns == 1; }));
  // While stopped the broker cannot take these: they are refused, not written after the cut one.
  for (const char* text : {"late-1", "late-2"})
    EXPECT_NE(mqtt_publish_async(c, "smart/device/out/dev1", 0, (const uint8_t*)text, 6, 0, nullptr,
                                 nullptr),
              0);
  mq.resume();
  ASSERT_TRUE(online());
  PubResult after;
  ASSERT_EQ(publish("after", &after), 0);
  ASSERT_TRUE(wait_until([&] { return after.calls == 1; }));
  EXPECT_EQ(after.rc.load(), 0);
  ASSERT_TRUE(wait_until([&] {
    auto r = reports();
    return std::find(r.begin(), r.end(), "after") != r.end();
  }));
  sent.push_back("after");
  for (const auto& r : reports())
    EXPECT_NE(std::find(sent.begin(), sent.end(), r), sent.end())
        << "a report the device never sent: " << r.substr(0, 40) << "... (" << r.size()
        << " bytes)";
  expect_no_broken_stream(mq.log());
}

// The keep-alive cannot be started after SUBACK: the link is closed before it counts as online
// and the device connects again. Online, a start refused when an answer re-arms the ping ends the
// link too: no link stays up without its keep-alive.
TEST_F(Client, AKeepAliveThatCannotStartClosesTheLink) {
  base_test::LogCapture log;
  mqtt_set_alive_starter(refusing_alive_start);
  g_alive_refusals = 1;
  Mosquitto mq("dev1", "0123456789abcdef");
  make(mq.port, "0123456789abcdef", {"broker.test"}, "smart/device/in/dev1", 1);
  ASSERT_TRUE(online());
  EXPECT_TRUE(log.contains("module_start_tm_msg err op_ret:-7"));
  EXPECT_EQ(seen.conns.load(), 1);
  EXPECT_EQ(seen.disconns.load(), 0);  // the refused link never was online
  EXPECT_EQ(count_of(mq.log(), "New client connected from"), 2u) << mq.log();
  g_alive_refusals = 1;  // the next start is the re-arm after the first ping's answer
  ASSERT_TRUE(wait_until([&] { return seen.disconns == 1; }));
  ASSERT_TRUE(wait_until([&] { return seen.conns == 2 && get_mqtt_conn_stat(c) == 1; }));
}

// Until its link is online only the connection task writes to it: a report from another thread
// while the socket is open and CONNECT not yet written (the permit callback holds the task there)
// is refused. Written, it came ahead of CONNECT: the broker took it for a protocol error and
// ended the connection.
TEST_F(Client, NothingIsWrittenAheadOfTheHandshake) {
  Mosquitto mq("dev1", "0123456789abcdef");
  g_permit_handle = &c;
  g_held = false;
  g_hold_before_connect = true;
  permit = permit_holding_before_connect;
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(wait_until([] { return g_held.load(); }));
  PubResult& early = results(1)[0];
  EXPECT_NE(publish("early", &early), 0);
  EXPECT_NE(mqtt_publish_async(c, "smart/device/out/dev1", 0, (const uint8_t*)"early-0", 7, 0,
                               nullptr, nullptr),
            0);
  g_hold_before_connect = false;
  ASSERT_TRUE(online());
  EXPECT_EQ(early.calls.load(), 0);
  EXPECT_EQ(seen.disconns.load(), 0);
  expect_no_broken_stream(mq.log());
}

// Broker behaviours a real broker does not show.
const std::vector<uint8_t> kConnack = {0x20, 2, 0, 0};
std::vector<uint8_t> suback_for(const std::vector<uint8_t>& sub) {
  return {0x90, 3, sub[2], sub[3], 0};
}
// A QoS 0 PUBLISH (short topic and payload).
std::vector<uint8_t> publish_packet(const std::string& t, const std::string& payload) {
  std::vector<uint8_t> p = {0x30, (uint8_t)(2 + t.size() + payload.size()), 0, (uint8_t)t.size()};
  p.insert(p.end(), t.begin(), t.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST_F(Client, SilentBrokerTimesOutAndReconnects) {
  for (int step : {0, 1}) {  // 0: never answers CONNECT, 1: never answers SUBSCRIBE
    ScriptedBroker b([step](int fd, int) {
      ScriptedBroker* self = nullptr;
      (void)self;
      std::vector<uint8_t> p;
      pollfd pf{fd, POLLIN, 0};
      // read CONNECT
      uint8_t buf[512];
      if (poll(&pf, 1, 3000) > 0) recv(fd, buf, sizeof buf, 0);
      if (step == 1) ScriptedBroker::send_bytes(fd, kConnack);
      // then nothing: keep the socket open until the client gives up
      for (int i = 0; i < 100; i++) {
        if (poll(&pf, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
    });
    make(b.port, "pw");
    ASSERT_TRUE(wait_until([&] { return b.connections >= 2; })) << step;
    EXPECT_EQ(seen.conns.load(), 0);
    mqtt_client_release(c);
    c = nullptr;
  }
}

// Keep-alive of one second. The first ping is answered by other data only: pinging goes on (were
// only a PINGRESP to arm the next ping, this link would never ping again). The second gets its
// PINGRESP; the third no answer at all: the response time-out ends the link and the device
// connects again.
TEST_F(Client, KeepAlivePingsGoOnAndAnUnansweredPingEndsTheLink) {
  std::atomic<int> pings{0};
  ScriptedBroker b([&](int fd, int n) {
    b.read_packet(fd);
    ScriptedBroker::send_bytes(fd, kConnack);
    auto sub = b.read_packet(fd);
    if (sub.size() < 4) return;
    ScriptedBroker::send_bytes(fd, suback_for(sub));
    if (n > 1) return b.hold(fd);
    for (;;) {
      auto p = b.read_packet(fd, 10000);
      if (p.empty()) return;
      if (p[0] != 0xC0) continue;
      int k = ++pings;
      if (k == 1) ScriptedBroker::send_bytes(fd, publish_packet("smart/device/in/dev1", "x"));
      if (k == 2) ScriptedBroker::send_bytes(fd, {0xD0, 0});
      if (k == 3) return b.hold(fd);
    }
  });
  make(b.port, "pw", {"broker.test"}, "smart/device/in/dev1", 1);
  ASSERT_TRUE(wait_until([&] { return b.connections >= 2; }));
  EXPECT_EQ(pings.load(), 3);
  EXPECT_EQ(seen.disconns.load(), 1);
  ASSERT_TRUE(online());
}

// A QoS 1 PUBLISH of n payload bytes with message id 7.
std::vector<uint8_t> qos1_publish(const std::string& t, size_t n) {
  size_t rem = 2 + t.size() + 2 + n;
  std::vector<uint8_t> p = {0x32};
  for (size_t r = rem;; r /= 128) {
    p.push_back(uint8_t((r % 128) | (r >= 128 ? 0x80 : 0)));
    if (r < 128) break;
  }
  p.insert(p.end(), {0, uint8_t(t.size())});
  p.insert(p.end(), t.begin(), t.end());
  p.insert(p.end(), {0, 7});
  p.insert(p.end(), n, 'x');
  return p;
}

TEST_F(Client, OversizePublishIsSkippedAndTheLinkKept) {
  std::atomic<int> acked_id{-1};
  ScriptedBroker b([&](int fd, int) {
    b.read_packet(fd);
    ScriptedBroker::send_bytes(fd, kConnack);
    auto sub = b.read_packet(fd);
    if (sub.size() < 4) return;
    ScriptedBroker::send_bytes(fd, suback_for(sub));
    // 20 000 bytes in pieces, the id split between two of them, then a message of normal size.
    auto big = qos1_publish("smart/device/in/dev1", 20000);
    for (size_t off = 0; off < big.size(); off += 25) {
      ScriptedBroker::send_bytes(
          fd,
          std::vector<uint8_t>(big.begin() + off, big.begin() + std::min(off + 25, big.size())));
      if (off < 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ScriptedBroker::send_bytes(fd, publish_packet("SMART/DEVICE/IN/DEV1", "ok"));
    auto ack = b.read_packet(fd);
    if (ack.size() == 4 && ack[0] == 0x40) acked_id = ack[2] << 8 | ack[3];
    b.hold(fd);
  });
  make(b.port, "pw");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(seen.mu);
    return !seen.msgs.empty();
  }));
  EXPECT_EQ(seen.msgs, std::vector<std::string>{"ok"});
  // Acknowledged so that the broker does not deliver it again.
  EXPECT_TRUE(wait_until([&] { return acked_id == 7; }));
  EXPECT_EQ(b.connections.load(), 1);
  EXPECT_EQ(seen.disconns.load(), 0);
}

TEST_F(Client, OversizeMessagesFromMosquittoKeepTheDeviceOnline) {
  Mosquitto mq("dev1", "0123456789abcdef");
  char tmpl[] = "/tmp/gw_big_XXXXXX";
  int fd = mkstemp(tmpl);
  std::string big(17 * 1024, 'x');
  ASSERT_EQ(write(fd, big.data(), big.size()), (ssize_t)big.size());
  close(fd);
  auto cloud_pub = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {
        "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mq.port), "-u", "cloud", "-P",
        "cloudpw",       "-q", "1",         "-t", "smart/device/in/dev1"};
    a.insert(a.end(), extra.begin(), extra.end());
    Mosquitto::run(a);
  };
  auto got = [&](const std::string& m) {
    return wait_until([&] {
      std::lock_guard<std::mutex> lk(seen.mu);
      return std::find(seen.msgs.begin(), seen.msgs.end(), m) != seen.msgs.end();
    });
  };
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(online());
  cloud_pub({"-f", tmpl});
  cloud_pub({"-r", "-f", tmpl});
  cloud_pub({"-m", "after"});
  EXPECT_TRUE(got("after"));
  EXPECT_EQ(seen.disconns.load(), 0);
  EXPECT_EQ(seen.conns.load(), 1);
  EXPECT_EQ(get_mqtt_conn_stat(c), 1);

  // A device that connects while the oversized message is retained gets it at once: it
  // comes online and stays there.
  mqtt_client_release(c);
  c = nullptr;
  seen.conns = seen.disconns = 0;
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(online());
  cloud_pub({"-m", "again"});
  EXPECT_TRUE(got("again"));
  EXPECT_EQ(seen.disconns.load(), 0);
  EXPECT_EQ(seen.conns.load(), 1);
  {
    std::lock_guard<std::mutex> lk(seen.mu);
    for (auto& m : seen.msgs) EXPECT_LT(m.size(), 100u);
  }
  unlink(tmpl);
}

TEST_F(Client, PubackBeforePublishReturnsAndSlotLimit) {
  std::atomic<bool> ack{true};
  std::atomic<int> b_fd{-1};
  ScriptedBroker b([&](int fd, int) {
    b_fd = fd;
    b.read_packet(fd);
    ScriptedBroker::send_bytes(fd, kConnack);
    auto sub = b.read_packet(fd);
    if (sub.size() < 4) return;
    ScriptedBroker::send_bytes(fd, suback_for(sub));
    for (;;) {
      auto p = b.read_packet(fd, 200);
      if (b.stopping) return;
      if (p.empty()) continue;
      if ((p[0] & 0xF0) == 0x30 && ack) {
        size_t tl = (p[2] << 8) | p[3];
        ScriptedBroker::send_bytes(fd, {0x40, 2, p[4 + tl], p[5 + tl]});
      }
    }
  });
  make(b.port, "pw");
  ASSERT_TRUE(online());
  // The broker answers at once, often before the publish call has returned.
  std::vector<PubResult>& rs = results(50);
  for (auto& r : rs) {
    ASSERT_EQ(
        mqtt_publish_async(c, "smart/device/out/dev1", 1, (const uint8_t*)"x", 1, 5, on_pub, &r),
        0);
    ASSERT_TRUE(wait_until([&] { return r.calls == 1; }, 5000));
    EXPECT_EQ(r.rc.load(), 0);
  }
  // Without acknowledgements eight slots fill; the ninth waits its bound and is refused before
  // sending.
  ack = false;
  mqtt_set_slot_wait_ms(100);
  std::vector<PubResult>& pend = results(9);
  for (int i = 0; i < 8; i++) EXPECT_EQ(publish("x", &pend[i], 60), 0);
  EXPECT_EQ(publish("x", &pend[8], 60), -1);
  EXPECT_EQ(pend[8].calls.load(), 0);
  // No callback: no slot needed.
  EXPECT_EQ(mqtt_publish_async(c, "smart/device/out/dev1", 1, (const uint8_t*)"x", 1, 60, nullptr,
                               nullptr),
            0);
  // The receive callback runs on the thread that reads PUBACKs: there a publish does not wait
  // (with an hour's bound it would hang the link) but is refused at once.
  mqtt_set_slot_wait_ms(3600 * 1000);
  seen.answer_from = c;
  ScriptedBroker::send_bytes(b_fd, publish_packet("smart/device/in/dev1", "cmd"));
  ASSERT_TRUE(wait_until([&] { return seen.answer_ret != 1; }));
  EXPECT_EQ(seen.answer_ret.load(), -1);
  seen.answer_from = nullptr;
  mqtt_client_release(c);
  c = nullptr;
  for (int i = 0; i < 8; i++) EXPECT_EQ(pend[i].rc.load(), OPRT_MQ_QOS1_TIMEOUT);
}

// A burst of reports on a stalled broker: eight go out, the rest wait for PUBACKs and go out as
// slots come free, in order; nothing is lost.
TEST_F(Client, BurstOnAStalledBrokerWaitsForSlotsAndLosesNothing) {
  Mosquitto mq("dev1", "0123456789abcdef");
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(online());
  ASSERT_TRUE(watch_reports(mq.port));
  mqtt_set_slot_wait_ms(30000);  // far beyond the stall, even under a sanitizer's load
  const int kBurst = 20;
  std::vector<PubResult>& rs = results(kBurst);
  std::vector<int> ret(kBurst, 1);
  std::atomic<int> returned{0};
  mq.pause();
  std::thread burst([&] {
    for (int i = 0; i < kBurst; i++) {
      ret[i] = publish("r" + std::to_string(i), &rs[i]);
      returned++;
    }
  });
  // The stopped broker acknowledges nothing: the ninth report waits for a slot.
  ASSERT_TRUE(wait_until([&] { return returned == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(returned.load(), 8);
  mq.resume();
  burst.join();
  std::vector<std::string> want;
  for (int i = 0; i < kBurst; i++) {
    EXPECT_EQ(ret[i], 0) << i;
    EXPECT_TRUE(wait_until([&] { return rs[i].calls == 1; })) << i;
    EXPECT_EQ(rs[i].rc.load(), 0) << i;
    want.push_back("r" + std::to_string(i));
  }
  ASSERT_TRUE(wait_until([&] { return reports().size() >= want.size(); }));
  EXPECT_EQ(reports(), want);
}

// A report that finds no slot within the bound, or whose link ends while it waits, is refused
// with an error and never sent.
TEST_F(Client, SlotWaitEndsAtItsBoundOrWithTheLink) {
  Mosquitto mq("dev1", "0123456789abcdef");
  make(mq.port, "0123456789abcdef");
  ASSERT_TRUE(online());
  ASSERT_TRUE(watch_reports(mq.port));
  mqtt_set_slot_wait_ms(300);
  mq.pause();
  std::vector<PubResult>& rs = results(8);
  for (int i = 0; i < 8; i++) ASSERT_EQ(publish("r" + std::to_string(i), &rs[i]), 0);
  PubResult& late = results(1)[0];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(publish("late", &late), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  mq.resume();
  PubResult& end = results(1)[0];
  ASSERT_TRUE(wait_until([&] { return rs[7].calls == 1; }));
  ASSERT_EQ(publish("end", &end), 0);
  ASSERT_TRUE(wait_until([&] { return reports().size() >= 9; }));
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "end"}));
  EXPECT_EQ(late.calls.load(), 0);

  // Waiting with an hour's bound: the broker dies and the wait ends with the link.
  ASSERT_TRUE(wait_until([&] { return end.calls == 1; }));
  mqtt_set_slot_wait_ms(3600 * 1000);
  mq.pause();
  std::vector<PubResult>& more = results(8);
  for (auto& r : more) ASSERT_EQ(publish("m", &r), 0);
  std::atomic<int> waited{1};
  std::thread waiter([&] { waited = publish("w", &late); });
  mq.kill_broker();
  const bool ended = wait_until([&] { return waited != 1; });
  if (!ended) mqtt_client_release(c), c = nullptr;  // its end ends the wait
  waiter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(waited.load(), -1);
  EXPECT_EQ(late.calls.load(), 0);
  mqtt_client_release(c);
  c = nullptr;
  for (auto& r : more) EXPECT_EQ(r.rc.load(), OPRT_MQ_QOS1_TIMEOUT);
}

// The connection task reads the tick, then expires: a publish that took its slot in between has
// a later start than that tick, and has waited no time at all.
TEST(Qos1Table, APublishTakenAfterTheTickWasReadIsNotExpiredByIt) {
  static std::atomic<uint64_t> tick{100000};
  static int result = 1;
  MqQos1Table t;
  ASSERT_TRUE(t.reserve(
      7, [](int r, void*) { result = r; }, nullptr, [] { return tick.load(); }, 5, 0));
  EXPECT_FALSE(t.expire(99990));
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(t.expire(104999));
  EXPECT_EQ(result, 1);
  t.expire(105000);
  EXPECT_EQ(result, OPRT_MQ_QOS1_TIMEOUT);
}

TEST(Backoff, BoundsFollowTheFailureCount) {
  mqtt_set_backoff_random([](uint32_t bound) { return bound - 1; });
  EXPECT_EQ(mqtt_backoff_ms(1), 6000u + 1000 - 1);
  EXPECT_EQ(mqtt_backoff_ms(10), 15000u + 1000 - 1);
  EXPECT_EQ(mqtt_backoff_ms(1000), 300000u);
  mqtt_set_backoff_random(mqtt_client_no_wait);
  EXPECT_EQ(mqtt_backoff_ms(5), 1000u);
  mqtt_set_backoff_random(nullptr);
  for (int i = 0; i < 50; i++) {
    uint32_t v = mqtt_backoff_ms(3);
    EXPECT_GE(v, 1000u);
    EXPECT_LT(v, 1000u + 8000u);
  }
}

}  // namespace
