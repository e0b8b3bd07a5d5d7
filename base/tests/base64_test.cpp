// Base64 encode and decode: RFC 4648 vectors, bounds of the decoder, OpenSSL as reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "base/crypto/base64.h"

namespace {

// Checks base64_encode and base64_decode three ways: fixed texts in both directions, inputs the
// decoder must refuse, and random bytes compared with OpenSSL's encoder. encode() sizes its buffer
// for whole groups of four plus the terminator, and fills it with 'Z' so that a zero ending the
// text can only have come from the encoder.
std::string encode(const std::string& s) {
  std::vector<char> out(4 * ((s.size() + 2) / 3) + 1, 'Z');
  base64_encode(reinterpret_cast<const uint8_t*>(s.data()), out.data(), int(s.size()));
  return out.data();
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff", "/w=="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encode(plain), text);
    // The longest plain text here has 6 bytes, so capacity never decides these results.
    uint8_t out[16];
    int n = base64_decode(text.c_str(), out, sizeof out);
    ASSERT_EQ(n, int(plain.size())) << text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), plain);
  }
  EXPECT_STREQ(base64char, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Base64, DecoderRefusesWhatItCannotHold) {
  uint8_t out[8] = {};
  const struct {
    const char* text;
    size_t cap;
    int want;
  } cases[] = {
      {"Zm9", 8, -1},                           // not whole groups: never read past the text
      {"Zm9vY", 8, -1},   {"Zm9vYmFy", 5, -2},  // six bytes into five
      {"Zm9vYmFy", 6, 6}, {"/w==", 1, 1},
      {"!!!!", 8, 3},  // characters outside the alphabet count as 63
      {nullptr, 8, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base64_decode(c.text, out, c.cap), c.want) << (c.text ? c.text : "null");
  // Decoded again because a later row of the table reused the buffer. Four times 63 is 24 one
  // bits, hence 0xFF in the first byte.
  EXPECT_EQ(base64_decode("!!!!", out, 8), 3);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(base64_decode("Zg==", nullptr, 8), -1);
}

TEST(Base64, RandomRoundTripMatchesOpenSsl) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(rng() % 100);
    for (auto& b : data) b = uint8_t(rng());
    std::vector<char> ours(4 * ((data.size() + 2) / 3) + 1);
    std::vector<unsigned char> ref(ours.size() + 1);
    base64_encode(data.data(), ours.data(), int(data.size()));
    EVP_EncodeBlock(ref.data(), data.data(), int(data.size()));
    ASSERT_STREQ(ours.data(), reinterpret_cast<char*>(ref.data()));
    // The spare byte keeps back.data() from being null when data is empty, since the decoder
    // answers -1 to a null output.
    std::vector<uint8_t> back(data.size() + 1);
    ASSERT_EQ(base64_decode(ours.data(), back.data(), back.size()), int(data.size()));
    back.resize(data.size());
    ASSERT_EQ(back, data);
  }
}

}  // namespace
