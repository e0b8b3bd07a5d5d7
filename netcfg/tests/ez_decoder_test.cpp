// The EZ multicast decoder, fed with what thing configuration encodes (the round trip) and with
// symbols written by hand for its edge rules.
#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto/crc.h"
#include "decoder_test_util.h"
#include "netcfg/ez/ez_decoder.h"
#include "netcfg/thing_config/tc_encoder.h"

namespace {

using dect::seen;
using Sym = std::array<uint8_t, 3>;

class EzDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    seen().clear();
    ASSERT_EQ(ez_mc_init(dect::on_lock, dect::on_fin), 0);
  }
  void TearDown() override { ez_mc_exit(); }
  static int sym(const Sym& s, int channel = 6, const uint8_t* bssid = dect::kBssid) {
    const uint8_t da[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>(s[0] & 0x7F), s[1], s[2]};
    return ez_mc_frame_parse(da, dect::kPhone, bssid, 60, channel);
  }
  static int header() {
    int r = 0;
    for (const auto& h : netcfg::kTcHeader) r = sym({h[0], h[1], h[2]});
    return r;
  }
  // The three items as thing configuration sends them.
  static std::vector<Sym> items(const std::string& ssid, const std::string& pw,
                                const std::string& token) {
    auto u8 = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    netcfg::TcItem it[3];
    netcfg::tc_encode_item(netcfg::TC_ITEM_SSID, u8(ssid), ssid.size(),
                           hash_crc32(u8(ssid), ssid.size()), &it[0]);
    std::vector<uint8_t> cipher;
    if (!pw.empty()) netcfg::tc_password_cipher(pw.c_str(), &cipher);
    netcfg::tc_encode_item(netcfg::TC_ITEM_PASSWD, cipher.data(), cipher.size(),
                           pw.empty() ? 0 : hash_crc32(u8(pw), pw.size()), &it[1]);
    netcfg::tc_encode_item(netcfg::TC_ITEM_TOKEN, u8(token), token.size(),
                           hash_crc32(u8(token), token.size()), &it[2]);
    std::vector<Sym> out;
    for (const auto& i : it)
      for (int k = 0; k < i.count; ++k) out.push_back({i.e[k][0], i.e[k][1], i.e[k][2]});
    return out;
  }
};

TEST_F(EzDecoder, RoundTripWithThingConfiguration) {
  struct Case {
    std::string ssid, pw, token;
  } cases[] = {
      {"home", "secret12", "AYabcd1234wxyz"},
      {"open", "", "AY12345678abcd"},                                 // no password: no cipher
      {"0123456789abcdef0123456789abcdef", "sixteen-chars-pw", "T"},  // 32 + 32-byte cipher
      {"odd", "x", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(header(), 0) << c.ssid;
    EXPECT_EQ(seen().lock_channels, std::vector<int>{6});
    int r = -1;
    for (const Sym& s : items(c.ssid, c.pw, c.token)) r = sym(s);
    EXPECT_EQ(r, 0) << c.ssid;
    EXPECT_EQ(seen().fins, 0);
    sym({0, 0, 0});
    sym({0, 0, 0});
    EXPECT_EQ(seen().fins, 1) << c.ssid;
    EXPECT_EQ(seen().fin_type, WF_NW_CFG_EZ);
    EXPECT_EQ(seen().result(), c.ssid + "|" + c.pw + "|" + c.token);
    EXPECT_EQ(seen().info.p_len, c.pw.size());
  }
}

TEST_F(EzDecoder, HeaderPartsInAnyOrderAndOnlyWhenRight) {
  EXPECT_EQ(sym({122, '1', '0'}), NW_CFG_ADVANCED);
  EXPECT_EQ(sym({122, '1', '0'}), NW_CFG_ADVANCED);  // repeated
  EXPECT_EQ(sym({121, 'T', 'X'}), NW_CFG_ADVANCED);  // a wrong character: part 1 not marked
  EXPECT_EQ(sym({120, 'Z', 'Q'}), NW_CFG_ADVANCED);
  EXPECT_EQ(sym({121, 'T', 'S'}), 0);
}

TEST_F(EzDecoder, AStraySymbolKeepsARecordIncomplete) {
  header();
  const auto all = items("0123456789abcdef", "", "tok");  // SSID: symbols 0 to 10
  sym({0x40 | 11, 'x', 'y'});
  int r = 0;
  for (const Sym& s : all) r = sym(s);
  EXPECT_EQ(r, -1);
  SetUp();
  header();
  for (const Sym& s : all) r = sym(s);
  EXPECT_EQ(r, 0);
}

TEST_F(EzDecoder, AWrongCrcWaitsForTheRightOne) {
  header();
  auto all = items("home", "secret12", "AYabcd1234wxyz");
  Sym good = all[1];  // SSID CRC, low half
  all[1][2] ^= 0xFF;
  int r = 0;
  for (const Sym& s : all) r = sym(s);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(sym(good), 0);  // the right symbol resent replaces the damaged one
}

// The symbol space allows 58 bytes a record; nothing is stored past a slot, and a length beyond
// it is refused.
TEST_F(EzDecoder, OverlongRecordsAreRefused) {
  header();
  EXPECT_EQ(sym({0x40, 33, 33}), -1);  // SSID of 33
  EXPECT_EQ(sym({0x20, 17, 17}), -1);  // token of 17
  EXPECT_EQ(sym({0x00, 59, 59}), -1);  // password cipher of 59
  for (int i = 3; i <= 31; ++i) {
    EXPECT_EQ(sym({static_cast<uint8_t>(0x40 | i), 'a', 'b'}), -1);
    EXPECT_EQ(sym({static_cast<uint8_t>(0x20 | i), 'a', 'b'}), -1);
    EXPECT_EQ(sym({static_cast<uint8_t>(0x00 | i), 'a', 'b'}), -1);
  }
  EXPECT_EQ(sym({0x60 | 3, 'a', 'b'}), -1);  // no record has that tag
}

TEST_F(EzDecoder, LockChannelByHitsOrBssids) {
  // Five hits on 6 and five on 1; the locking frame from 3 locks the lower of the two.
  // BSSIDs alternate, so four equal ones never lock first.
  uint8_t other[6] = {9, 9, 9, 9, 9, 9};
  sym({120, 'Z', 'Q'}, 1);
  for (int k = 0; k < 4; ++k) sym({0x40, 1, 1}, 1, k % 2 ? dect::kBssid : other);
  for (int k = 0; k < 5; ++k) sym({0x40, 1, 1}, 6, k % 2 ? other : dect::kBssid);
  EXPECT_TRUE(seen().lock_channels.empty());
  sym({121, 'T', 'S'}, 3, other);
  sym({122, '1', '0'}, 3);
  EXPECT_EQ(seen().lock_channels, std::vector<int>{1});

  // Four equal BSSIDs after a header part (counted from the frame after it) lock before the
  // header completes.
  SetUp();
  sym({120, 'Z', 'Q'}, 11);
  for (int k = 0; k < 3; ++k) sym({0x40, 1, 1}, 11);
  EXPECT_TRUE(seen().lock_channels.empty());
  sym({0x40, 1, 1}, 11);
  EXPECT_EQ(seen().lock_channels, std::vector<int>{11});
  EXPECT_EQ(ez_mc_frame_parse(nullptr, dect::kPhone, dect::kBssid, 1, 6), -2);
}

}  // namespace
