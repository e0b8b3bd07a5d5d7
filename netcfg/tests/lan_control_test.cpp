// The LAN control server on a loopback port: framing over TCP, the three-phone limit, idle
// clients on the injected clock, replies and their keys, data-point commands, reports and
// signaling, against phones written from the wire format.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/dp/dp_internal.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/port/cmmod.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/records/gw_view.h"
#include "cloud/tests/dp_fixture.h"
#include "core/door/door_threads.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg_test_util.h"
#include "platform/tests/scratch_dir.h"

namespace {

using nct::Bytes;
using nct::DevFrame;
using nct::Phone;
using nct::phone_frame;

constexpr char kLocalKey[] = "0123456789abcdef";

class LanControl : public ::testing::Test {
 protected:
  nct::Setting port_setting_{"GW_LAN_TCP_PORT", "0"};
  // The data-point engine takes LAN commands on the "cmmod" thread.
  static void SetUpTestSuite() { ASSERT_EQ(smart_frame_init(), 0); }

  void SetUp() override {
    set_view(false);
    set_gw_ext_stat(EXT_STAT_NORMAL);
    ASSERT_EQ(lan_pro_cntl_init(0), 0);
    ASSERT_TRUE(nct::wait_until([&] { return (port_ = netcfg::lan_pro_cntl_port()) != 0; }));
  }
  void TearDown() override {
    lan_pro_cntl_exit();
    lan_ipc_frm_unregister_cb();
    netcfg::lan_set_replay_check(false);
    gw_view_set(nullptr);
    set_gw_ext_stat(EXT_STAT_NORMAL);
  }

  static void set_view(bool activated) {
    GW_VIEW_S v{};
    std::snprintf(v.dev_id, sizeof v.dev_id, "%s", activated ? "gw1" : "");
    std::snprintf(v.local_key, sizeof v.local_key, "%s", activated ? kLocalKey : "");
    v.wsm_stat = activated ? 2 : 0;
    gw_view_set(&v);
  }
  static const uint8_t* key(bool activated) {
    static uint8_t dflt[16];
    lan_key_default(dflt);
    return activated ? reinterpret_cast<const uint8_t*>(kLocalKey) : dflt;
  }
  // One command with an encrypted JSON payload, and its reply.
  static DevFrame ask(Phone& p, uint32_t type, const std::string& json, bool activated,
                      uint32_t fr_num = 5) {
    p.send(phone_frame(fr_num, type, nct::ecb_encrypt(key(activated), json)));
    DevFrame f;
    EXPECT_TRUE(p.recv(&f)) << "no reply to command " << type;
    return f;
  }
  static bool beats(Phone& p) {
    p.send(phone_frame(3, 9, {}));
    DevFrame f;
    return p.recv(&f) && f.fr_type == 9 && f.fr_num == 0 && f.ret == 0;
  }
  static Bytes envelope(const std::string& json, uint32_t seq, uint32_t t = 0) {
    uint8_t* out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(envelope_pack(PACK_SRC_LAN, "3.3", kLocalKey, json.c_str(), 0, seq,
                            t ? t : uni_get_posix_time(), &out, &n),
              0);
    Bytes b(out, out + n);
    Free(out);
    return b;
  }

  uint16_t port_ = 0;
};

TEST_F(LanControl, HeartBeatRepliedByteForByteBeforeActivation) {
  Phone p(port_);
  p.send(nct::hex("000055aa00000001000000090000000872e818610000aa55"));
  EXPECT_EQ(p.recv_raw(28), nct::hex("000055aa00000000000000090000000c00000000b051ab030000aa55"));
}

TEST_F(LanControl, FramesJoinedSplitOrAfterGarbageAreAllAnswered) {
  Phone p(port_);
  Bytes two = phone_frame(1, 9, {});
  const Bytes q = phone_frame(7, 10, nct::ecb_encrypt(key(false), "{}"));
  two.insert(two.begin(), {0x13, 0x00, 0x00, 0x55});  // garbage first
  two.insert(two.end(), q.begin(), q.end());
  p.send(two);
  DevFrame f;
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(f.fr_type, 9u);
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(f.fr_type, 10u);
  EXPECT_EQ(f.fr_num, 7u);  // replies carry the request's number
  // One frame in three pieces, apart in time.
  p.send(Bytes(q.begin(), q.begin() + 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.send(Bytes(q.begin() + 5, q.begin() + 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.send(Bytes(q.begin() + 30, q.end()));
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(f.fr_type, 10u);
}

TEST_F(LanControl, BadFramesGetNoReplyAndTheClientStays) {
  Phone p(port_);
  Bytes bad_crc = phone_frame(1, 9, {});
  bad_crc[18] ^= 1;
  const Bytes cases[] = {bad_crc, phone_frame(1, 9, {}, 5), phone_frame(1, 9, {}, 4080)};
  for (const Bytes& c : cases) {
    p.send(c);
    DevFrame f;
    EXPECT_FALSE(p.recv(&f, 200));
    EXPECT_TRUE(beats(p));
  }
}

// A phone that sends half a frame and stops must not hold the server up.
TEST_F(LanControl, ASlowPhoneNeverStallsTheOthers) {
  Phone slow(port_), quick(port_);
  const Bytes hb = phone_frame(1, 9, {});
  slow.send(Bytes(hb.begin(), hb.begin() + 10));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(beats(quick));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  slow.send(Bytes(hb.begin() + 10, hb.end()));
  DevFrame f;
  EXPECT_TRUE(slow.recv(&f));
}

TEST_F(LanControl, AFourthPhoneIsClosedAtOnce) {
  Phone a(port_), b(port_), c(port_);
  ASSERT_TRUE(beats(a) && beats(b) && beats(c));
  Phone d(port_);
  EXPECT_TRUE(d.closed_by_peer());
  EXPECT_TRUE(beats(a) && beats(b) && beats(c));
  EXPECT_EQ(lan_get_valid_socket_num(), 3);
}

TEST_F(LanControl, IdlePhonesAreClosedOnTheInjectedClock) {
  gw::base::ScopedManualClock clock(1000000);
  gw::base::time_reset();
  Phone idle(port_);
  ASSERT_TRUE(beats(idle));
  clock->advance(29000);
  Phone wake(port_);  // its arrival turns the server
  ASSERT_TRUE(beats(wake));
  EXPECT_TRUE(beats(idle));  // 29 s: kept (and refreshed)
  clock->advance(31000);
  Phone next(port_);
  ASSERT_TRUE(beats(next));
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(wake.closed_by_peer());
  // A jump of 30 days or more is a clock change: nobody is closed for it.
  clock->advance(31ull * 24 * 3600 * 1000);
  Phone after(port_);
  ASSERT_TRUE(beats(after));
  EXPECT_TRUE(beats(next));
  gw::base::time_reset();
}

TEST_F(LanControl, ErrorRepliesAreEncryptedWithoutTheirNul) {
  Phone p(port_);
  p.send(phone_frame(4, 10, nct::bytes("not a cipher text")));
  DevFrame f;
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(f.ret, 1u);
  EXPECT_EQ(f.payload.size(), 32u);  // 16 bytes of text: one block and a padding block
  EXPECT_EQ(nct::ecb_decrypt(key(false), f.payload), "parse data error");

  set_view(true);
  set_gw_ext_stat(EXT_STAT_UPGRADING);
  p.send(phone_frame(5, 7, envelope(R"({"dps":{"1":true}})", 1)));
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(f.ret, 1u);
  EXPECT_EQ(nct::ecb_decrypt(key(true), f.payload), "device is upgrading...");
  EXPECT_EQ(f.payload.size(), 32u);
}

// Before activation a data-point command could only be under a stale or unset local key:
// refused, and nothing reaches the application. After it, the command reaches the engine.
TEST_F(LanControl, DataPointCommandsOnlyOnceActivated) {
  dpfix::Device dev;
  dpfix::install(dev);
  set_view(false);
  Phone p(port_);
  p.send(phone_frame(1, 7, envelope(R"({"dps":{"1":true}})", 1)));
  DevFrame f;
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(f.ret, 1u);
  EXPECT_EQ(nct::ecb_decrypt(key(false), f.payload), "device not activated");

  set_view(true);
  p.send(phone_frame(2, 13, envelope(R"({"devId":"gw1","dps":{"1":true,"2":42}})", 2)));
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(f.ret, 0u);
  EXPECT_TRUE(f.payload.empty());
  ASSERT_TRUE(nct::wait_until([] {
    std::lock_guard<std::mutex> g(dpfix::seen().mu);
    return !dpfix::seen().obj.empty();
  }));
  {
    std::lock_guard<std::mutex> g(dpfix::seen().mu);
    EXPECT_EQ(dpfix::seen().obj.at(0), "0 0 - | 1:0:1 2:1:42");  // source 0: the LAN
  }
  // Without "dps": refused.
  p.send(phone_frame(3, 7, envelope(R"({"devId":"gw1"})", 3)));
  ASSERT_TRUE(p.recv(&f));
  EXPECT_EQ(nct::ecb_decrypt(key(true), f.payload), "data format error");
}

TEST_F(LanControl, TheKeySwitchesAtActivationForBothDirections) {
  dpfix::Device dev;
  dpfix::install(dev);
  set_view(false);
  Phone p(port_);
  // Not activated: the default key both ways (the gateway has no device id yet).
  DevFrame f = ask(p, 10, "{}", false);
  EXPECT_EQ(nct::ecb_decrypt(key(false), f.payload), "devid not found");
  set_view(true);
  f = ask(p, 10, "{}", false);  // the old key no longer opens
  EXPECT_EQ(nct::ecb_decrypt(key(true), f.payload), "parse data error");
  // A value to report: the query answers with it, under the local key.
  gw_dev_lock();
  dev.dp(2)->prop.prop_value.value = 42;
  dev.dp(2)->pv_stat = PV_STAT_LOCAL;
  gw_dev_unlock();
  f = ask(p, 16, R"({"cid":"gw1"})", true);
  EXPECT_EQ(f.ret, 0u);
  EXPECT_NE(nct::ecb_decrypt(key(true), f.payload).find(R"("2":42)"), std::string::npos);
  f = ask(p, 10, R"({"cid":"nobody"})", true);
  EXPECT_EQ(nct::ecb_decrypt(key(true), f.payload), "devid not found");
}

TEST_F(LanControl, CommandsWithMissingMembersAndUnknownCommands) {
  Phone p(port_);
  struct Case {
    uint32_t type;
    const char* json;
    uint32_t ret;
    const char* text;
  } cases[] = {
      {12, R"({"tok":"x"})", 1, "data format error"},
      {12, "[1}", 1, "data format error"},  // "}" ends the text, but it is no JSON
      {12, "[1", 1, "parse data error"},    // no "}" at all
      {14, R"({"type":1})", 1, "data format error"},
      {14, R"({"type":1,"time":60})", 0, ""},  // no permit-join callback in this device
      {14, R"({"TYPE":1,"Time":60})", 0, ""},  // members are found whatever their letter case
      {15, R"({"passwd":"x"})", 1, "data format error"},
      {15, R"({"ssid":"home"})", 1, "inner process failed"},  // not activated
      {15, R"({"SSID":"home"})", 1, "inner process failed"},
      {18, R"({"dpId":"x"})", 1, "query dp failed"},
  };
  for (const Case& c : cases) {
    DevFrame f = ask(p, c.type, c.json, false);
    EXPECT_EQ(f.ret, c.ret) << c.type << " " << c.json;
    EXPECT_EQ(nct::ecb_decrypt(key(false), f.payload), c.text) << c.type << " " << c.json;
  }
  p.send(phone_frame(9, 77, nct::ecb_encrypt(key(false), "{}")));  // unknown: no reply
  DevFrame f;
  EXPECT_FALSE(p.recv(&f, 300));
  EXPECT_TRUE(beats(p));
}

// A binding or a new router that the reset would wipe is refused, for the phone to wait and send
// it again: the reset asked for by the cloud, or under way. Once the reset has failed, the same
// command is taken.
TEST_F(LanControl, ProvisioningDuringAResetIsRefused) {
  static const std::string store = gwtest::scratch_dir("gw_lan_reset") + "/";
  ASSERT_NE(store, "/");
  const uint8_t store_key[16] = {7};
  ASSERT_EQ(ws_db_init(store.c_str(), store_key, 16), 0);
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  const GW_WSM_S before = g->gw_wsm;
  g->gw_wsm.stat = GW_ACTIVED;  // a new router is taken only then
  gw_cntl_rec_unlock();
  struct Case {
    uint32_t type;
    const char* json;
    void (*start)();
  } cases[] = {
      {12, R"({"token":"AYdoorbell1234"})", MarkResetStarting},
      {12, R"({"token":"AYdoorbell1234"})", MarkResetBegun},
      {15, R"({"ssid":"new-home","passwd":"pw-9"})", MarkResetStarting},
      {15, R"({"ssid":"new-home","passwd":"pw-9"})", MarkResetBegun},
  };
  Phone p(port_);
  for (const Case& c : cases) {
    c.start();
    const DevFrame f = ask(p, c.type, c.json, false);
    KeyDetectReset();
    EXPECT_EQ(f.ret, 1u) << c.json;
    EXPECT_EQ(nct::ecb_decrypt(key(false), f.payload), "device is resetting") << c.json;
    EXPECT_EQ(ask(p, c.type, c.json, false).ret, 0u) << c.json;
  }
  GW_WSM_S stored{};
  ASSERT_EQ(wd_gw_wsm_read(&stored), 0);
  EXPECT_STREQ(stored.ssid, "new-home");
  gw_cntl_rec_lock();
  g->gw_wsm = before;
  gw_cntl_rec_unlock();
}

TEST_F(LanControl, ReportsGoToEveryPhoneAndAFaultyOneIsSkipped) {
  set_view(true);
  Phone a(port_), b(port_), c(port_);
  ASSERT_TRUE(beats(a) && beats(b) && beats(c));
  const std::string text = R"({"devId":"gw1","dps":{"1":true}})";
  RFC_DATA_S* rfc = nullptr;
  ASSERT_EQ(__sf_mk_rfc_msg_data(text.c_str(), static_cast<uint32_t>(text.size()), &rfc), 0);
  ASSERT_EQ(lan_dp_sata_report(rfc, static_cast<int>(rfc->len)), 0);
  put_rfc_data(rfc);  // the reference MQTT would have dropped
  for (Phone* p : {&a, &b, &c}) {
    DevFrame f;
    ASSERT_TRUE(p->recv(&f));
    EXPECT_EQ(f.fr_type, 8u);
    EXPECT_EQ(f.fr_num, 0u);
    char* plain = nullptr;
    ASSERT_EQ(envelope_parse(PACK_SRC_LAN, "3.3", kLocalKey, f.payload.data(),
                             static_cast<uint32_t>(f.payload.size()), &plain),
              0);
    EXPECT_EQ(std::string(plain).rfind(R"({"devId":"gw1","dps":{"1":true},"t":)", 0), 0u) << plain;
    Free(plain);
  }
  b.close();
  ASSERT_TRUE(nct::wait_until([] { return __get_lpc_socket_num() == 2; }));
  EXPECT_EQ(lan_data_report_cb(8, 0, "xyz", 3), 0);
  for (Phone* p : {&a, &c}) {
    DevFrame f;
    ASSERT_TRUE(p->recv(&f));
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "xyz");
  }
}

struct Signal {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<int> fds;
  std::string dev_id;
};
Signal& sig() {
  static Signal s;
  return s;
}
int on_signal(int fd, const char* dev_id, const char* data, int len) {
  std::lock_guard<std::mutex> g(sig().mu);
  sig().texts.emplace_back(data, static_cast<size_t>(len));
  sig().fds.push_back(fd);
  sig().dev_id = dev_id;
  return 0;
}

TEST_F(LanControl, SignalingGoesOnlyToThePhoneItCameFrom) {
  set_view(true);
  {
    std::lock_guard<std::mutex> g(sig().mu);
    sig().texts.clear();
  }
  Phone none(port_);  // without a callback command 32 is consumed silently
  none.send(phone_frame(1, 32, nct::ecb_encrypt(key(true), R"({"header":{"from":"x"}})")));
  DevFrame f;
  EXPECT_FALSE(none.recv(&f, 200));
  none.close();
  ASSERT_TRUE(nct::wait_until([] { return __get_lpc_socket_num() == 0; }));

  ASSERT_EQ(lan_ipc_frm_register_cb(on_signal), 0);
  Phone a(port_), b(port_);
  const std::string offer = R"({"header":{"from":"phoneA","to":"gw1","type":"offer"},"msg":{}})";
  a.send(phone_frame(1, 32, nct::ecb_encrypt(key(true), offer)));
  b.send(phone_frame(1, 32, nct::ecb_encrypt(key(true), R"({"header":{"from":"phoneB"}})")));
  ASSERT_TRUE(nct::wait_until([] {
    std::lock_guard<std::mutex> g(sig().mu);
    return sig().texts.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> g(sig().mu);
    EXPECT_TRUE(sig().texts[0] == offer || sig().texts[1] == offer);
    EXPECT_EQ(sig().dev_id, "gw1");
  }
  const std::string answer = R"({"header":{"from":"gw1","to":"phoneA","type":"answer"}})";
  lan_ipc_tcp_send(answer.c_str(), static_cast<int>(answer.size()));
  ASSERT_TRUE(a.recv(&f));
  EXPECT_EQ(f.fr_type, 32u);
  EXPECT_EQ(nct::ecb_decrypt(key(true), f.payload), answer);
  EXPECT_FALSE(b.recv(&f, 300));

  // phoneA leaves; a new phone very likely gets its descriptor number, never its signaling.
  a.close();
  ASSERT_TRUE(nct::wait_until([] { return __get_lpc_socket_num() == 1; }));
  Phone c(port_);
  ASSERT_TRUE(beats(c));
  lan_ipc_tcp_send(answer.c_str(), static_cast<int>(answer.size()));
  EXPECT_FALSE(c.recv(&f, 300));
  EXPECT_FALSE(b.recv(&f, 100));
}

TEST_F(LanControl, ReplayCheckRefusesOldSequencesAndStaleTimes) {
  netcfg::lan_set_replay_check(true);
  dpfix::Device dev;
  dpfix::install(dev);
  set_view(true);
  Phone p(port_);
  const std::string cmd = R"({"dps":{"1":true}})";
  struct Case {
    uint32_t seq;
    int64_t t_offset;
    uint32_t ret;
  } cases[] = {{5, 0, 0}, {5, 0, 1}, {4, 0, 1}, {6, -3600, 1}, {6, 0, 0}};
  for (const Case& c : cases) {
    p.send(phone_frame(
        1, 7, envelope(cmd, c.seq, static_cast<uint32_t>(uni_get_posix_time() + c.t_offset))));
    DevFrame f;
    ASSERT_TRUE(p.recv(&f));
    EXPECT_EQ(f.ret, c.ret) << c.seq << " " << c.t_offset;
  }
}

TEST_F(LanControl, StopIsPromptAndClosesEveryPhone) {
  Phone p(port_);
  ASSERT_TRUE(beats(p));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lan_pro_cntl_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(p.closed_by_peer());
  EXPECT_EQ(lan_get_valid_socket_num(), 0);
  EXPECT_EQ(lan_pro_cntl_init(0), 0);  // and starts again
  ASSERT_TRUE(nct::wait_until([&] { return netcfg::lan_pro_cntl_port() != 0; }));
  Phone q(netcfg::lan_pro_cntl_port());
  EXPECT_TRUE(beats(q));
}

}  // namespace
