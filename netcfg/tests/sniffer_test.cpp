// The sniffer driver and its frame classifier over a radio of the test's own: hop list, locks,
// filters and the re-scan after a silent sender; and whole captures of each provisioning method
// made by the phone's generator (sim/phone/smart_air.py), replayed by channel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "cloud/port/cmmod.h"
#include "core/door/door_threads.h"
#include "decoder_test_util.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/sniffer/frame_classifier.h"
#include "netcfg/sniffer/nw_cfg.h"
#include "netcfg_test_util.h"
#include "platform/tests/scratch_dir.h"

namespace {

using nct::Bytes;

// The radio: a scan result, the channel it is tuned to, and the capture callback.
struct Radio {
  // Guards the fields below: the driver reaches them through kRadio while a test reads or changes
  // them.
  std::mutex mu;
  std::vector<WF_AP_INFO_S> aps;
  // Lets a test see that the driver scanned again.
  int scans = 0;
  uint8_t channel = 1;
  // Channels the driver asked for, in order. The fixture's tune() leaves no entry here, so front()
  // and back() show the driver's own choices.
  std::vector<uint8_t> tuned;
  // Null while the sniffer is off.
  WF_SNIFFER_CB cb = nullptr;
  int mode = WWM_STATION;
};
// The operations in kRadio are plain function pointers and cannot capture anything, so they reach
// the radio through this function.
Radio& radio() {
  static Radio r;
  return r;
}
// Addresses differ only in their last byte, so last identifies the access point.
WF_AP_INFO_S ap_info(uint8_t ch, uint8_t last, const char* ssid) {
  WF_AP_INFO_S a{};
  a.channel = ch;
  const uint8_t b[6] = {2, 0xaa, 0xbb, 0xcc, 0xdd, last};
  std::memcpy(a.bssid, b, 6);
  std::snprintf(a.ssid, sizeof a.ssid, "%s", ssid);
  return a;
}

// Stands in for the Wi-Fi driver. The scan result is allocated with new[] by the first operation
// and must go back through the second, which uses delete[]. An empty scan gives a null list and a
// count of 0.
const netcfg::NwCfgWifiOps kRadio = {
    [](WF_AP_INFO_S** out, uint32_t* n) {
      std::lock_guard<std::mutex> g(radio().mu);
      ++radio().scans;
      *n = static_cast<uint32_t>(radio().aps.size());
      *out = *n ? new WF_AP_INFO_S[*n] : nullptr;
      if (*n) std::memcpy(*out, radio().aps.data(), *n * sizeof(WF_AP_INFO_S));
      return 0;
    },
    [](WF_AP_INFO_S* a) {
      delete[] a;
      return 0;
    },
    [](uint8_t ch) {
      std::lock_guard<std::mutex> g(radio().mu);
      radio().channel = ch;
      radio().tuned.push_back(ch);
      return 0;
    },
    [](uint8_t* ch) {
      std::lock_guard<std::mutex> g(radio().mu);
      *ch = radio().channel;
      return 0;
    },
    [](int en, WF_SNIFFER_CB cb) {
      std::lock_guard<std::mutex> g(radio().mu);
      radio().cb = en ? cb : nullptr;
      return 0;
    },
    [](WF_WK_MODE_E m) {
      std::lock_guard<std::mutex> g(radio().mu);
      radio().mode = m;
      return 0;
    },
    [] { return 0; },
};

// An 802.11 data frame to (ds 1) or from (ds 2) the access point.
Bytes data_frame(const uint8_t da[6], const uint8_t sa[6], const uint8_t bssid[6], int ds,
                 uint16_t seq, size_t total) {
  // Never shorter than the 24-byte MAC header. The filling has no meaning, as the senders put
  // their data in the length.
  Bytes f(std::max<size_t>(total, 24), 0xAA);
  f[0] = 0x08;
  f[1] = static_cast<uint8_t>(ds);
  // The order of the addresses depends on the direction: BSSID, sender, destination towards the
  // access point, and destination, BSSID, sender from it.
  const uint8_t* a1 = ds == 1 ? bssid : da;
  const uint8_t* a2 = ds == 1 ? sa : bssid;
  const uint8_t* a3 = ds == 1 ? da : sa;
  std::memcpy(&f[4], a1, 6);
  std::memcpy(&f[10], a2, 6);
  std::memcpy(&f[16], a3, 6);
  // The sequence number takes the upper 12 bits of a little-endian field and the fragment number
  // stays 0. Number 77 (0x4D) gives 0x4D0, so the bytes are 0xD0 and 0x04.
  f[22] = static_cast<uint8_t>(seq << 4);
  f[23] = static_cast<uint8_t>(seq >> 4);
  return f;
}
constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// One pcap record: the channel of its radiotap header and the MAC frame after it.
struct AirFrame {
  uint8_t channel;
  Bytes frame;
};
// Gives an empty list for a file that is absent, too short or of another format; replay() then
// fails on the number of frames.
std::vector<AirFrame> read_pcap(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const Bytes b((std::istreambuf_iterator<char>(f)), {});
  std::vector<AirFrame> out;
  auto le16 = [&](size_t p) { return static_cast<uint16_t>(b[p] | b[p + 1] << 8); };
  auto le32 = [&](size_t p) { return static_cast<uint32_t>(le16(p) | le16(p + 2) << 16); };
  // Little-endian pcap with microsecond times, and link type 127, which is radiotap.
  if (b.size() < 24 || le32(0) != 0xa1b2c3d4 || le32(20) != 127) return out;
  // The file header takes 24 bytes. Each record then has a 16-byte header with the captured length
  // at offset 8.
  for (size_t p = 24; p + 16 <= b.size();) {
    const uint32_t n = le32(p + 8);
    const size_t rt = p + 16;
    // A record cut off at the end of the file is dropped and the frames before it are kept.
    if (rt + n > b.size()) break;
    const uint16_t rt_len = le16(rt + 2);
    // The bits tell which fields follow. They stand in bit order, each aligned to its own size
    // from the start of the radiotap header, so those before the channel must be stepped over.
    const uint32_t present = le32(rt + 4);
    size_t at = rt + 8;
    if (present & 1) at = ((at - rt + 7) & ~size_t(7)) + rt + 8;  // TSFT
    if (present & 2) ++at;                                        // flags
    if (present & 4) ++at;                                        // rate
    uint8_t ch = 0;
    if (present & 8) {
      // The frequency is aligned to two bytes: after flags alone, offset 9 moves to 10.
      at = ((at - rt + 1) & ~size_t(1)) + rt;
      const uint16_t mhz = le16(at);
      // Channels are 5 MHz apart from 2407, so 2437 gives 6. Channel 14 at 2484 is off that grid
      // and the division would give 15.
      ch = static_cast<uint8_t>(mhz == 2484 ? 14 : (mhz - 2407) / 5);
    }
    // The frame begins after the header's stated length, not at the parsing position, so radiotap
    // fields beyond the channel do no harm.
    out.push_back({ch, Bytes(b.begin() + rt + rt_len, b.begin() + rt + n)});
    p = rt + n;
  }
  return out;
}

// Puts the driver on the test's radio. air() hands it a frame as the hardware would, while hops()
// and locked() read its state through nw_cfg_test_state.
class Sniffer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(cmmod_init(), 0); }
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(radio().mu);
      radio().aps.clear();
      radio().scans = 0;
      radio().tuned.clear();
      radio().channel = 1;
    }
    netcfg::nw_cfg_set_wifi_ops(&kRadio);
    dect::seen().clear();
  }
  void TearDown() override {
    // The driver is stopped while its radio operations are still set, and only then are they taken
    // away.
    wf_nw_cfg_stop();
    // Clears the reset mark that a test may have set, which would otherwise make the driver refuse
    // results in later tests.
    KeyDetectReset();
    netcfg::nw_cfg_set_wifi_ops(nullptr);
    // Puts 400 back after the 50 that replay() sets.
    wf_nw_wifi_switch_signal_channel_time_set(400);
  }
  // The callback is copied under the mutex and called without it. A frame that completes a lock
  // makes the driver tune the radio, which takes the same mutex and would deadlock here.
  static void air(const Bytes& f) {
    WF_SNIFFER_CB cb;
    {
      std::lock_guard<std::mutex> g(radio().mu);
      cb = radio().cb;
    }
    ASSERT_NE(cb, nullptr);
    cb(f.data(), static_cast<uint16_t>(f.size()), static_cast<uint16_t>(f.size()));
  }
  // Moves the radio without the driver knowing, to choose the channel on which the next frames are
  // heard.
  static void tune(uint8_t ch) {
    std::lock_guard<std::mutex> g(radio().mu);
    radio().channel = ch;
  }
  static std::vector<uint8_t> hops() {
    uint8_t hop[15], n = 0;
    netcfg::nw_cfg_test_state(hop, &n, nullptr, nullptr);
    return std::vector<uint8_t>(hop, hop + n);
  }
  // 0 as long as no sender is locked.
  static uint8_t locked() {
    uint8_t ch = 0;
    netcfg::nw_cfg_test_state(nullptr, nullptr, &ch, nullptr);
    return ch;
  }
  // Sends the AirKiss guide twice from the phone (to the access point) on the radio's channel.
  static void airkiss_guide(const uint8_t* bssid, uint16_t* seq) {
    // Lengths 101 to 104 are the values 1 to 4 on base 100. The number goes up with each frame and
    // is handed back to the caller, since the driver's filter drops a repeated one.
    for (int k = 0; k < 2; ++k)
      for (int v = 1; v <= 4; ++v)
        air(data_frame(kBcast, dect::kPhone, bssid, 1, (*seq)++, 100 + v));
  }
};

// Channel 6 is found twice but listed once, channels 0 and 15 are left out, and 6 stays ahead of 1
// because the list is not sorted.
TEST_F(Sniffer, HopListFromTheScanInItsOrder) {
  radio().aps = {ap_info(6, 1, "a"), ap_info(1, 2, "b"), ap_info(6, 3, "c"), ap_info(0, 4, "bad"),
                 ap_info(15, 5, "bad")};
  ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
  EXPECT_EQ(hops(), (std::vector<uint8_t>{6, 1}));
  {
    std::lock_guard<std::mutex> g(radio().mu);
    EXPECT_EQ(radio().tuned.front(), 6);
    EXPECT_EQ(radio().mode, WWM_SNIFFER);
  }
  wf_nw_cfg_stop();
  // Stopping must take the capture callback off the radio.
  EXPECT_EQ(radio().cb, nullptr);
  radio().aps.clear();  // nothing found: every channel
  ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
  EXPECT_EQ(hops().size(), 14u);
  EXPECT_EQ(wf_nw_cfg_start(dect::on_fin), 0);  // running: no change
  // A null callback is refused even while the driver runs.
  EXPECT_EQ(wf_nw_cfg_start(nullptr), -2);
}

TEST_F(Sniffer, BeaconsOfNewAccessPointsExtendTheHopListUntilALock) {
  radio().aps = {ap_info(6, 1, "a")};
  ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
  auto beacon = [](uint8_t last, uint8_t ch) {
    Bytes f(36, 0);
    // 0x80 is a beacon. Its elements begin after the 24-byte header and 12 bytes of fixed fields,
    // hence the 36.
    f[0] = 0x80;
    const uint8_t b[6] = {2, 0xaa, 0xbb, 0xcc, 0xdd, last};
    std::memcpy(&f[16], b, 6);
    // Elements are id, length, data: SSID "nw", one rate, and the channel in element 3.
    const Bytes ies = {0, 2, 'n', 'w', 1, 1, 0x82, 3, 1, ch};
    f.insert(f.end(), ies.begin(), ies.end());
    air(f);
  };
  // Fourteen new addresses on channels 1 to 14. Channel 6 is already listed from the scan, so the
  // other thirteen bring the list to 14.
  for (uint8_t ch = 1; ch <= 14; ++ch) beacon(static_cast<uint8_t>(0x40 + ch), ch);
  EXPECT_EQ(hops().size(), 14u);  // never beyond
  // Channel 1 was the first new one heard, so it follows the scanned 6.
  EXPECT_EQ(hops()[1], 1);
  // A lock ends it: a new access point's beacon is ignored then.
  wf_nw_cfg_stop();
  radio().aps = {ap_info(6, 1, "a")};
  ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
  uint16_t seq = 1;
  tune(6);
  airkiss_guide(radio().aps[0].bssid, &seq);
  ASSERT_EQ(locked(), 6);
  beacon(0x70, 11);
  EXPECT_EQ(hops(), std::vector<uint8_t>{6});
}

// Channels of this band overlap, so a strong sender is also heard next to its own channel. The
// scan knows the BSSID on 11, and the driver moves there instead of staying on 10.
TEST_F(Sniffer, TheScannedChannelOfTheBssidWinsAtTheLock) {
  radio().aps = {ap_info(11, 9, "router")};
  ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
  tune(10);  // heard on a neighbouring channel
  uint16_t seq = 1;
  airkiss_guide(radio().aps[0].bssid, &seq);
  EXPECT_EQ(locked(), 11);
  {
    std::lock_guard<std::mutex> g(radio().mu);
    EXPECT_EQ(radio().tuned.back(), 11);
  }
}

// Numbers are compared modulo 4096, and a step of 1 to 2048 forward is taken. From 100, 2148 is
// 2048 ahead and passes, 2149 is too far, and 99 counts as 4095 ahead. From 4095 to 0 is a step of
// 1.
TEST_F(Sniffer, SequenceFilterPerDirection) {
  struct Case {
    uint16_t last, seq;
    bool taken;
  } cases[] = {{100, 100, false}, {100, 101, true},   {4095, 0, true},
               {100, 2148, true}, {100, 2149, false}, {100, 99, false}};
  for (const Case& c : cases) {
    netcfg::SeqFilter f;
    // The first number only sets the starting point.
    ASSERT_TRUE(f.accept(c.last));
    EXPECT_EQ(f.accept(c.seq), c.taken) << c.last << " " << c.seq;
  }
}

TEST_F(Sniffer, AfterALockOnlyTheLockedSenderCounts) {
  // The scan list is empty, so nothing is known about kBssid and the lock keeps the channel on
  // which the guide was heard.
  ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
  tune(3);
  uint16_t seq = 1;
  airkiss_guide(dect::kBssid, &seq);
  ASSERT_EQ(locked(), 3);
  // The same guide from someone else no longer reaches the decoder: the phone's own is needed.
  const uint8_t other[6] = {2, 9, 9, 9, 9, 9};
  for (int v = 1; v <= 4; ++v) air(data_frame(kBcast, other, dect::kBssid, 1, seq++, 100 + v));
  EXPECT_EQ(dect::seen().lock_channels.size(), 0u);  // the driver's own lock, not the test's
  EXPECT_EQ(locked(), 3);
}

TEST_F(Sniffer, ClassifierSendsEachFrameToItsKind) {
  struct Got {
    std::string what;
  };
  // Static because the callbacks are plain function pointers, which can use a static but not
  // capture a local. It outlives the test, hence the clear().
  static std::vector<std::string> got;
  got.clear();
  // Each callback writes its arguments as one line of text, which the table compares. The
  // direction is 0 towards the access point and 1 from it.
  const netcfg::SnifferCbs cbs = {
      [](const uint8_t* da, const uint8_t* sa, const uint8_t*, uint16_t len, int dir, uint16_t s) {
        got.push_back("bc " + std::to_string(dir) + " " + std::to_string(s) + " " +
                      std::to_string(len) + " " + std::to_string(da[0]) + " " +
                      std::to_string(sa[5]));
      },
      [](const uint8_t* da, const uint8_t*, const uint8_t*, uint16_t len) {
        got.push_back("mc " + std::to_string(da[3]) + " " + std::to_string(len));
      },
      [](const MIMO_REC_S* r, uint16_t) {
        got.push_back("mimo " + std::to_string(r->rssi) + " " + std::to_string(r->type) + " " +
                      std::to_string(r->len) + " " + std::to_string(r->channel));
      },
      [](const char* ssid, uint8_t n, const uint8_t*, uint8_t ch) {
        got.push_back("beacon " + std::string(ssid, n) + " " + std::to_string(ch));
      }};
  // The multicast kind reports the fourth address byte: 0x42 is the 66 in the expected text.
  const uint8_t mc[6] = {1, 0, 0x5e, 0x42, 1, 2};
  Bytes beacon(36, 0);
  beacon[0] = 0x80;
  const Bytes ies = {0, 3, 'n', 'e', 't', 1, 1, 0x82, 3, 1, 9};
  beacon.insert(beacon.end(), ies.begin(), ies.end());
  Bytes beacon_order = beacon;
  // 36 bytes and the five of the SSID element bring us to 41, the id of the rates element.
  beacon_order[41] = 5;  // rates element id wrong
  // Takes away the last byte, which is the channel itself, while the element still claims a length
  // of 1.
  Bytes beacon_cut(beacon.begin(), beacon.end() - 1);
  // A record of 13 bytes, not an 802.11 frame. 0xC4 read as signed is -60, and 0x2C 0x01, low byte
  // first, is length 300.
  const Bytes mimo = {0xFF, 0xC4, 0, 0, 0, 1, 0, 0, 0, 0x2C, 0x01, 6, 0};
  struct Case {
    const char* what;
    Bytes frame;
    std::string got;
  } cases[] = {
      {"to AP broadcast", data_frame(kBcast, dect::kPhone, dect::kBssid, 1, 77, 120),
       "bc 0 77 120 255 85"},
      {"from AP broadcast", data_frame(kBcast, dect::kPhone, dect::kBssid, 2, 4095, 64),
       "bc 1 4095 64 255 85"},
      {"multicast", data_frame(mc, dect::kPhone, dect::kBssid, 1, 1, 61), "mc 66 61"},
      {"unicast", data_frame(dect::kBssid, dect::kPhone, dect::kBssid, 1, 1, 61), ""},
      {"ds bits 3", data_frame(kBcast, dect::kPhone, dect::kBssid, 3, 1, 61), ""},
      {"not data",
       [] {
         Bytes f = data_frame(kBcast, dect::kPhone, dect::kBssid, 1, 1, 61);
         // A management frame, although its addresses and direction bits would suit a broadcast.
         f[0] = 0x40;
         return f;
       }(),
       ""},
      {"short data", Bytes{0x08, 1, 0, 0}, ""},
      {"beacon", beacon, "beacon net 9"},
      {"beacon elements out of order", beacon_order, ""},
      {"beacon cut short", beacon_cut, ""},
      {"mimo", mimo, "mimo -60 1 300 6"},
      {"mimo short", Bytes(mimo.begin(), mimo.end() - 1), ""},
  };
  for (const Case& c : cases) {
    got.clear();
    netcfg::sniffer_classify(c.frame.data(), static_cast<uint16_t>(c.frame.size()), cbs);
    // A frame that reaches no callback leaves the list empty, which is compared as an empty text.
    EXPECT_EQ(got.empty() ? "" : got[0], c.got) << c.what;
  }
}

TEST_F(Sniffer, ASilentSenderStartsTheSearchAgain) {
  // The driver's patience is measured on this clock, so the long silence passes without waiting
  // for it.
  gw::base::ScopedManualClock clock(5000000);
  gw::base::time_reset();
  radio().aps = {ap_info(6, 1, "a"), ap_info(11, 2, "b")};
  const uint8_t* router = radio().aps[1].bssid;
  ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
  int scans;
  {
    std::lock_guard<std::mutex> g(radio().mu);
    radio().channel = 11;
  }
  uint16_t seq = 1;
  uint8_t bssid[6];
  // router points into the scan list, which is replaced below; the copy does not depend on it.
  std::memcpy(bssid, router, 6);
  airkiss_guide(bssid, &seq);
  ASSERT_EQ(locked(), 11);
  {
    std::lock_guard<std::mutex> g(radio().mu);
    scans = radio().scans;
    // Set in the same locked step as the count, so whichever scan comes next returns only the new
    // access point.
    radio().aps = {ap_info(1, 3, "new")};
  }
  clock->advance(29000);
  // Real time for the driver's thread to look at the advanced clock; without it the lock would be
  // checked before the driver could have dropped it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(locked(), 11);
  // The clock moves on with each poll until the driver scans again, so the test does not depend on
  // the exact moment.
  EXPECT_TRUE(nct::wait_until([&] {
    clock->advance(1000);
    std::lock_guard<std::mutex> g(radio().mu);
    return radio().scans > scans;
  }));
  // Waited for separately, as the scan may be counted before the lock is cleared.
  EXPECT_TRUE(nct::wait_until([] { return locked() == 0; }));
  // The list is built anew from the second scan: neither 6 nor 11 is left in it.
  EXPECT_EQ(hops(), std::vector<uint8_t>{1});
  gw::base::time_reset();
}

// Captures of the phone's generator, replayed as the radio would: only frames of the channel it
// is tuned to, over and over while the driver hops, until a decoder delivers.
class SnifferCapture : public Sniffer {
 protected:
  std::string pcap_;
  void SetUp() override {
    Sniffer::SetUp();
    // The test runs SetUp once more per case: one file, in a folder that goes at exit.
    static const std::string dir = gwtest::scratch_dir("gw_air");
    ASSERT_FALSE(dir.empty());
    pcap_ = dir + "/air.pcap";
  }
  void TearDown() override {
    // Removes the capture, so a case whose generator fails cannot replay the file of the case
    // before.
    std::remove(pcap_.c_str());
    Sniffer::TearDown();
  }
  void generate(const std::string& args) {
    // The token on standard input (never a word of a command line), for those that carry one.
    const std::string cmd = "printf 'AYdoorbell1234\\n' | /usr/bin/python3 " +
                            std::string(GW_SOURCE_DIR) + "/sim/phone/smart_air.py " + args +
                            " -o " + pcap_ + " >/dev/null";
    // The status is that of the generator, the last command of the pipe. A failure here leaves
    // only this function; the test goes on and replay() stops it for want of frames.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Until done() (by default, until a decoder delivers).
  void replay(const std::function<bool()>& done = [] { return dect::seen().fins != 0; }) {
    const std::vector<AirFrame> frames = read_pcap(pcap_);
    ASSERT_GT(frames.size(), 100u);
    // Shorter than the 400 of the other tests, so the driver comes round to the sender's channel
    // sooner.
    wf_nw_wifi_switch_signal_channel_time_set(50);
    // No change when the driver is already running, which lets a test call replay() a second time
    // on the same search.
    ASSERT_EQ(wf_nw_cfg_start(dect::on_fin), 0);
    // The limit ends the replay when no decoder ever delivers; the caller's checks then fail.
    for (int pass = 0; pass < 200 && !done(); ++pass) {
      for (const AirFrame& f : frames) {
        uint8_t ch;
        {
          // Read anew for each frame, because the driver may hop in the middle of a pass.
          std::lock_guard<std::mutex> g(radio().mu);
          ch = radio().channel;
        }
        if (f.channel != ch) continue;
        // Each pass goes on where the last ended, as a phone that keeps sending: its sequence
        // numbers keep rising.
        Bytes frame = f.frame;
        // Shorter frames have no sequence field to change.
        if (frame.size() >= 24) {
          const uint16_t seq =
              static_cast<uint16_t>(((frame[22] | frame[23] << 8) >> 4) + pass * frames.size());
          // Keeps the fragment number in the low four bits. Only 12 bits of the sum reach the two
          // bytes, so it wraps as on the air: 4100 is sent as 4.
          frame[22] = static_cast<uint8_t>((frame[22] & 0x0F) | (seq << 4));
          frame[23] = static_cast<uint8_t>(seq >> 4);
        }
        air(frame);
      }
      // Gives the driver time to hop before the next pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(SnifferCapture, EachMethodDecodesFromItsCapture) {
  struct Case {
    const char* args;
    int type;
    const char* result;
  } cases[] = {
      {"ez --ssid home-net --password s3cret-pw --token-stdin --channel 6", 0,
       "home-net|s3cret-pw|AYdoorbell1234"},
      {"airkiss --ssid home-net --password s3cret-pw --random-byte 90 --channel 6", 2,
       "home-net|s3cret-pw|"},
      {"plen --ssid home-net --password s3cret-pw --token-stdin --channel 6", 1,
       "home-net|s3cret-pw|AYdoorbell1234"},
  };
  for (const Case& c : cases) {
    // SetUp and TearDown run for each case as well as around the whole test, so each method starts
    // with a stopped driver and empty results.
    SetUp();
    radio().aps = {ap_info(1, 1, "x"), ap_info(6, 6, "home-net"), ap_info(11, 11, "y")};
    generate(std::string(c.args) + " --loss 0.05 --foreign --rounds 3 --seed 7");
    replay();
    EXPECT_EQ(dect::seen().fins, 1) << c.args;
    EXPECT_EQ(dect::seen().fin_type, c.type) << c.args;
    EXPECT_EQ(dect::seen().result(), c.result) << c.args;
    EXPECT_EQ(locked(), 6) << c.args;
    // AirKiss carries no token; the phone's random byte is kept by the decoder and must be the 90
    // given to the generator.
    if (c.type == 2) {
      EXPECT_EQ(ak_bc_get_random(), 90);
    }
    TearDown();
  }
}

// A result the reset would wipe is not handed on, and the search starts again at once: the
// phone's next rounds are taken once the reset has failed.
TEST_F(SnifferCapture, AResultDuringAResetIsDecodedAgainOnceItEnds) {
  radio().aps = {ap_info(1, 1, "x"), ap_info(6, 6, "home-net")};
  generate("ez --ssid home-net --password s3cret-pw --token-stdin --channel 6 --rounds 3 --seed 7");
  // The refusal reaches no callback, so the test learns of it from the log.
  nct::LogLines log;
  MarkResetStarting();
  const auto refused = [&] { return log.contains("sniffer provisioning refused: resetting"); };
  // Also stops on a delivery, so a result wrongly handed on fails the next check at once instead
  // of after 200 passes.
  replay([&] { return refused() || dect::seen().fins != 0; });
  EXPECT_EQ(dect::seen().fins, 0);
  ASSERT_TRUE(refused());
  // Ends the reset without restarting the driver: the search already under way must take the next
  // rounds.
  MarkResetAbandoned();
  replay();
  EXPECT_EQ(dect::seen().fins, 1);
  EXPECT_EQ(dect::seen().result(), "home-net|s3cret-pw|AYdoorbell1234");
}

}  // namespace
