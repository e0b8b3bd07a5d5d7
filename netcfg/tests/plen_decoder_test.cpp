// The packet-length broadcast decoder on lengths written from the air format.
#include <gtest/gtest.h>

#include "air_encoders.h"
#include "decoder_test_util.h"
#include "netcfg/plen/plen_decoder.h"

namespace {

using air::Values;
using dect::seen;

// Each test drives the decoder one frame at a time with chosen lengths, and the dect callbacks
// store locks and results in the shared seen(), which the test then checks.
class PlenDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    seen().clear();
    ASSERT_EQ(plen_bc_init(dect::on_lock, dect::on_fin, nullptr, 0), 0);
  }
  void TearDown() override { plen_bc_exit(); }
  // A value travels as the frame length base + x, so value 1 on the default base goes out as 100.
  // Only the last frame's return value comes back, so the list must end on the frame whose result
  // is checked; an empty list gives 0.
  int feed(const Values& v, int dir = 0, int base = 99) {
    int r = 0;
    for (int x : v)
      r = __plen_bc_hd_parse(dect::kPhone, dect::kBssid, static_cast<uint16_t>(base + x), 1, dir);
    return r;
  }
  int feed_lengths(const Values& lengths) {
    int r = 0;
    for (int l : lengths)
      r = __plen_bc_hd_parse(dect::kPhone, dect::kBssid, static_cast<uint16_t>(l), 1, 0);
    return r;
  }
};

TEST_F(PlenDecoder, RecoversSsidPasswordAndToken) {
  struct Case {
    std::string ssid, pw, token;
  } cases[] = {
      {"home", "secret12", "AYabcd1234wxyz"},
      {"open-net", "", ""},  // P = K = 0: two zero bytes, then the SSID
      {"abcde", "de", ""},   // T = 9 (with the length bytes): three sequences
      {std::string(32, 'S'), std::string(64, 'p'), std::string(16, 't')},
  };
  for (const Case& c : cases) {
    // Runs plen_bc_init again and empties seen(), so that no case starts with the counts of the
    // one before.
    SetUp();
    EXPECT_EQ(feed(air::Plen(c.ssid, c.pw, c.token).all()), 0) << c.ssid;
    // One more frame after the payload is complete: the count of 1 below means it neither lost the
    // result nor delivered it twice.
    feed({7});
    EXPECT_EQ(seen().fins, 1) << c.ssid;
    EXPECT_EQ(seen().fin_type, WF_NW_CFG_BROADCAST);
    EXPECT_EQ(seen().result(), c.ssid + "|" + c.pw + "|" + c.token);
  }
}

TEST_F(PlenDecoder, TheGuideInAnyRotation) {
  for (const Values& g : {Values{100, 102, 105, 109}, Values{105, 109, 100, 102}}) {
    SetUp();
    feed_lengths(g);
    EXPECT_EQ(feed_lengths(g), 0);  // two captures of base 99
    // The head and sequences go out on base 99, so the 0 at the end also shows that both rotations
    // gave that base.
    const air::Plen p("rot", "pw", "tk");
    feed(p.head), feed(p.head);
    EXPECT_EQ(feed(p.seqs), 0);
  }
  // A base of 128 or more is no guide.
  SetUp();
  // The same steps of 2, 3 and 4 as a real guide, but here 229 stands for value 1, which makes the
  // base 228.
  feed_lengths({229, 231, 234, 238});
  EXPECT_EQ(feed_lengths({229, 231, 234, 238}), -1);
  EXPECT_TRUE(seen().lock_channels.empty());
}

TEST_F(PlenDecoder, ASequenceBeyondTheLengthStartsTheSequencesAgain) {
  const air::Plen p("abcde", "de", "");  // T = 9: indexes 0 to 2
  // 24 bytes at four to a sequence give indexes 0 to 5. A sequence takes six values, so the last
  // one starts at 30.
  const Values stray = air::sequences(std::vector<uint8_t>(24, 7), true);
  feed(p.guide), feed(p.guide), feed(p.head), feed(p.head);
  feed(Values(p.seqs.begin(), p.seqs.begin() + 12));  // 0 and 1
  feed(Values(stray.begin() + 30, stray.end()));      // index 5: the mask is cleared
  // Sequence 2 alone does not finish the payload, since 0 and 1 were forgotten with the mask. It
  // is kept itself, so sending those two again completes the set.
  EXPECT_NE(feed(Values(p.seqs.begin() + 12, p.seqs.end())), 0);
  EXPECT_EQ(feed(Values(p.seqs.begin(), p.seqs.begin() + 12)), 0);
}

TEST_F(PlenDecoder, ThePayloadCrcIsAgreedTwoOutOfThree) {
  const air::Plen p("home", "secret12", "AY");
  // Head values 4 and 5 carry the payload CRC, the high half under 0x50 and the low half under
  // 0x60: 0xA7 becomes 0x5A and 0x67.
  auto head_with = [&](int d) {
    Values h = p.head;
    h[4] = 0x50 | (d >> 4);
    h[5] = 0x60 | (d & 0xF);
    return h;
  };
  // The XOR changes both halves, so neither of the two head values stays right.
  const int right = ((p.head[4] & 0xF) << 4) | (p.head[5] & 0xF), wrong = right ^ 0x5A;
  struct Case {
    std::vector<int> crcs;
    bool finishes;
  } cases[] = {
      {{right, wrong, right}, true}, {{wrong, right, right}, true}, {{wrong, wrong}, false}};
  for (const Case& c : cases) {
    SetUp();
    feed(p.guide), feed(p.guide);
    for (int d : c.crcs) feed(head_with(d));
    feed(p.seqs);
    feed({7});
    EXPECT_EQ(seen().fins, c.finishes ? 1 : 0) << c.crcs[0] << " " << c.crcs[1];
  }
}

// Lengths out of their slots never reach the result, and nothing is read past the payload.
TEST_F(PlenDecoder, PayloadsThatCannotFitAreDiscarded) {
  // The payload is password length, password, token length, token, SSID.
  std::vector<uint8_t> p65(70, 'x');
  p65[0] = 65;  // password of 65
  // 4 + 17 = 21 of 30 bytes, so the token fits the payload and only its own limit of 16 refuses
  // it.
  std::vector<uint8_t> k17 = {2, 'p', 'w', 17};
  k17.resize(30, 't');
  std::vector<uint8_t> s33 = {0, 0};
  s33.resize(35, 's');
  std::vector<uint8_t> p255(116, 'y');
  // In 116 bytes the token length would sit at index 256, past the end.
  p255[0] = 255;
  for (const auto& payload : {p65, k17, s33, p255}) {
    SetUp();
    feed(air::Plen(payload).all());
    feed({7});
    EXPECT_EQ(seen().fins, 0) << int(payload[0]) << " " << payload.size();
  }
}

TEST_F(PlenDecoder, DirectionsAddUp) {
  const air::Plen p("home", "secret12", "AYabcd1234wxyz");
  feed(p.guide, 0, 50), feed(p.guide, 0, 50), feed(p.head, 0, 50), feed(p.head, 0, 50);
  feed(Values(p.seqs.begin(), p.seqs.begin() + 18), 0, 50);
  // The other direction sends its own guide because its base is 70, but no head: the head and the
  // three sequences already taken (18 values) are shared by both directions.
  feed(p.guide, 1, 70), feed(p.guide, 1, 70);
  EXPECT_EQ(feed(Values(p.seqs.begin() + 18, p.seqs.end()), 1, 70), 0);
}

TEST_F(PlenDecoder, MimoRecordsLockOnTheGuidesTypeAndStrength) {
  auto rec = [](int32_t type, int v, int8_t rssi) {
    return __mimo_plen_bc_hd_parse(rssi, type, 0, static_cast<uint16_t>(90 + v), 6);
  };
  // A guide whose base is 128 or more only keeps the sniffer listening.
  for (int v : {200, 202, 205}) rec(0, v, -40);
  // Lengths 290, 292, 295 and 299 put value 1 on base 289.
  EXPECT_EQ(rec(0, 209, -40), NW_CFG_ADVANCED);
  EXPECT_TRUE(seen().lock_channels.empty());

  const air::Plen p("mimo", "pw", "tk");
  for (int k = 0; k < 2; ++k)
    for (int v : p.guide) rec(1, v, -40);
  EXPECT_EQ(seen().lock_channels, std::vector<int>{6});
  Values rest = p.head;
  // rest already holds the head, so the list becomes head, head, sequences.
  for (const Values* g : {&p.head, &p.seqs}) rest.insert(rest.end(), g->begin(), g->end());
  for (int v : rest) {
    EXPECT_EQ(rec(1, 7, -70), -1);  // 30 away from the lock strength
    EXPECT_EQ(rec(0, 7, -40), -1);  // the other record type
    // 5 away from the lock strength is still taken, and the result below depends on these frames.
    rec(1, v, -45);
  }
  rec(1, 7, -40);
  EXPECT_EQ(seen().fins, 1);
  EXPECT_EQ(seen().result(), "mimo|pw|tk");
}

}  // namespace
