// The AirKiss decoder on lengths written from the air format: guide, magic, prefix, sequences;
// the result once, the random byte, and the refusals that keep the result inside its slots.
#include <gtest/gtest.h>

#include "air_encoders.h"
#include "decoder_test_util.h"
#include "netcfg/airkiss/airkiss.h"

namespace {

using air::Values;
using dect::seen;

class AirKissDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    seen().clear();
    ASSERT_EQ(ak_bc_init(dect::on_lock, dect::on_fin, nullptr, 0), 0);
  }
  void TearDown() override { ak_bc_exit(); }
  int feed(const Values& v, int dir = 0, int base = 100) {
    int r = 0;
    for (int x : v)
      r = ak_bc_frame_parse(dect::kPhone, dect::kBssid, static_cast<uint16_t>(base + x), 6, dir);
    return r;
  }
};

TEST_F(AirKissDecoder, RecoversSsidPasswordAndRandomOnce) {
  struct Case {
    std::string ssid, pw;
    uint8_t random;
  } cases[] = {
      {"home", "secret12", 0x5A},
      {"open-net", "", 0x11},                                // P = 0: random is byte 0
      {"house", "abcd", 0x01},                               // T = 10: three sequences
      {"0123456789abcdef0123456789abcdef", "p@ss w0rd", 9},  // 32-byte SSID
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(ak_bc_get_random(), -1);
    EXPECT_EQ(feed(air::AirKiss(c.ssid, c.pw, c.random).all()), 0) << c.ssid;
    EXPECT_EQ(seen().fins, 0);  // on the next frame
    EXPECT_EQ(ak_bc_get_random(), c.random);
    feed({7, 7});
    EXPECT_EQ(seen().fins, 1) << c.ssid;
    EXPECT_EQ(seen().fin_type, WF_NW_CFG_AIRKISS);
    EXPECT_EQ(seen().result(), c.ssid + "|" + c.pw + "|") << c.ssid;
    EXPECT_EQ(seen().lock_channels, std::vector<int>{6});
  }
}

TEST_F(AirKissDecoder, GuideFixesTheBaseTwiceEqual) {
  EXPECT_EQ(feed({1, 2, 3}, 0, 100), -1);
  EXPECT_EQ(feed({4}, 0, 100), NW_CFG_ADVANCED);  // 101..104: base 100, first capture locks
  EXPECT_EQ(seen().lock_channels.size(), 1u);
  EXPECT_EQ(feed({1, 2, 3, 4}, 0, 105), NW_CFG_ADVANCED);  // another base: both dropped
  EXPECT_EQ(feed({1, 2, 3, 4}, 0, 100), NW_CFG_ADVANCED);
  EXPECT_EQ(feed({1, 2, 3, 4}, 0, 100), 0);
  // 164 is then v = 64: a prefix field, taken with the rest of the prefix.
  const air::AirKiss a("net", "pw", 3);
  EXPECT_EQ(feed(a.magic), NW_CFG_ADVANCED);
  EXPECT_EQ(feed(a.magic), NW_CFG_ADVANCED);
  EXPECT_EQ(feed(a.prefix), NW_CFG_ADVANCED);
  EXPECT_EQ(feed(a.seqs), 0);
}

TEST_F(AirKissDecoder, ABadSequenceIsTakenOnlyWhenResent) {
  const air::AirKiss a("home", "secret12", 0x42);
  Values bad = a.seqs;
  bad[3] ^= 0x01;  // one data byte of sequence 0
  feed(a.guide), feed(a.guide), feed(a.magic), feed(a.magic), feed(a.prefix);
  EXPECT_NE(feed(bad), 0);
  feed({7});
  EXPECT_EQ(seen().fins, 0);
  EXPECT_EQ(feed(Values(a.seqs.begin(), a.seqs.begin() + 6)), 0);
  feed({7});
  EXPECT_EQ(seen().result(), "home|secret12|");
}

// A sequence beyond the last one whose 7-bit CRC matches must not keep the decoder from ever
// finishing.
TEST_F(AirKissDecoder, ASequenceBeyondTheLastIsIgnored) {
  const air::AirKiss a("house", "abcd", 1);  // T = 10: indexes 0 to 2
  Values stray = air::sequences(
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, false);
  stray.erase(stray.begin(), stray.begin() + 30);  // index 5 alone, its CRC right
  feed(a.guide), feed(a.guide), feed(a.magic), feed(a.magic), feed(a.prefix);
  feed(stray);
  EXPECT_EQ(feed(a.seqs), 0);
}

TEST_F(AirKissDecoder, AnSsidThatCannotFitIsRefused) {
  struct Case {
    const char* what;
    std::string ssid, pw;
  } cases[] = {
      {"SSID of 40 bytes", std::string(40, 's'), "pw"},
  };
  for (const Case& c : cases) {
    SetUp();
    feed(air::AirKiss(c.ssid, c.pw, 1).all());
    feed({7, 7});
    EXPECT_EQ(seen().fins, 0) << c.what;
    EXPECT_EQ(ak_bc_get_random(), -1) << c.what;
  }
  // A password length beyond the total: T - P - 1 negative.
  SetUp();
  air::AirKiss a("ab", "", 1);  // T = 3
  air::AirKiss longer("ab", std::string(20, 'p'), 1);
  feed(a.guide), feed(a.guide), feed(a.magic), feed(a.magic), feed(longer.prefix);
  feed(a.seqs);
  feed({7, 7});
  EXPECT_EQ(seen().fins, 0);
}

TEST_F(AirKissDecoder, DirectionsKeepTheirBaseAndShareTheData) {
  const air::AirKiss a("home", "secret12", 0x5A);
  feed(a.guide, 0, 100), feed(a.guide, 0, 100), feed(a.magic, 0, 100), feed(a.magic, 0, 100);
  feed(a.prefix, 0, 100);
  feed(Values(a.seqs.begin(), a.seqs.begin() + 12), 0, 100);
  feed(a.guide, 1, 120), feed(a.guide, 1, 120);
  EXPECT_EQ(feed(Values(a.seqs.begin() + 12, a.seqs.end()), 1, 120), 0);
  EXPECT_EQ(ak_bc_get_random(), 0x5A);
}

TEST_F(AirKissDecoder, MimoRecordsOfOtherStrengthsAreIgnored) {
  const air::AirKiss a("mimo", "pw", 7);
  auto rec = [](int v, int8_t rssi) {
    return __mimo_ak_bc_hd_parse(rssi, 1, 0, static_cast<uint16_t>(90 + v), 11);
  };
  for (int k = 0; k < 2; ++k)
    for (int v : a.guide) rec(v, -40);
  EXPECT_EQ(seen().lock_channels, std::vector<int>{11});
  Values rest = a.magic;
  for (const Values* g : {&a.magic, &a.prefix, &a.seqs})
    rest.insert(rest.end(), g->begin(), g->end());
  for (int v : rest) {
    EXPECT_EQ(rec(7, -70), -1);  // 30 away from the lock strength
    rec(v, -45);
  }
  EXPECT_EQ(ak_bc_get_random(), 7);
  EXPECT_EQ(ak_bc_frame_parse(dect::kPhone, dect::kBssid, 100, 15, 0), -2);  // channel 15
}

}  // namespace
