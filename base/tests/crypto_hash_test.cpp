// MD5, SHA-1, HMAC-SHA1 and CRC against published vectors and independent references.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "base/crypto/crc.h"
#include "base/crypto/hmac_sha1.h"
#include "base/crypto/md5.h"
#include "base/crypto/sha1.h"

namespace {

// Checks the digests and checksums against fixed vectors, OpenSSL and a bitwise CRC. The helpers
// md5_of, sha1_of and hmac_of take a whole message and return its digest through hex(), so a
// mismatch prints as readable text. A hash context goes through init, then its updates, then
// final, and is local to the code that uses it. The random tests have fixed seeds, so a failure
// comes back on the next run.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xa9 becomes 'a', then '9'.
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The pointer borrows the string's storage, so the string must outlive its use. In a call such as
// bytes("abc") the temporary lives until the whole expression ends, which covers the hash call
// around it; keeping the pointer in a variable would leave it dangling.
const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::string md5_of(const std::string& s) {
  MD5_CTX_S c;
  uint8_t d[16];
  md5_init(&c);
  md5_update(&c, bytes(s), s.size());
  md5_final(&c, d);
  return hex(d, 16);
}

std::string sha1_of(const std::string& s) {
  SHA1_CTX_S c;
  uint8_t d[20];
  sha1_init(&c);
  sha1_update(&c, bytes(s), s.size());
  sha1_final(&c, d);
  return hex(d, 20);
}

TEST(Md5, Rfc1321Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(md5_of(in), want) << in;
}

TEST(Sha1, Fips180Vectors) {
  EXPECT_EQ(sha1_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // One million bytes are exactly 15625 blocks of 64, so the padding and length need a block of
  // their own.
  EXPECT_EQ(sha1_of(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  SHA1_CTX_S c;
  uint8_t d[20];
  sha1_init(&c);
  // Two text pieces must give the digest of "abc" in one piece; a terminator counted in either
  // would change it.
  sha1_update_text(&c, "ab");
  sha1_update_text(&c, "c");
  sha1_final(&c, d);
  EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Data fed in random pieces must hash as OpenSSL hashes it whole (buffer edges, lengths).
TEST(Digests, PiecewiseMatchOpenSsl) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // 0 to 299 bytes, so from an empty message to four full 64-byte blocks and a part of a fifth.
    std::vector<uint8_t> data(rng() % 300);
    for (auto& b : data) b = uint8_t(rng());
    MD5_CTX_S m;
    SHA1_CTX_S s;
    md5_init(&m);
    sha1_init(&s);
    for (size_t off = 0; off < data.size();) {
      // Pieces of 0 to 69 bytes can leave a block part filled, complete it or run past it. A piece
      // of 0 tests an empty update: off stays where it is and the loop draws again. The minimum
      // keeps the last piece inside the data.
      size_t n = std::min<size_t>(rng() % 70, data.size() - off);
      md5_update(&m, data.data() + off, n);
      sha1_update(&s, data.data() + off, n);
      off += n;
    }
    uint8_t md[16], sd[20], ref[EVP_MAX_MD_SIZE];
    // Set by each EVP_Digest call, so the comparisons below also check the digest length, 16 bytes
    // and then 20.
    unsigned ref_len = 0;
    md5_final(&m, md);
    sha1_final(&s, sd);
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), ref, &ref_len, EVP_md5(), nullptr), 1);
    ASSERT_EQ(hex(md, 16), hex(ref, ref_len));
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), ref, &ref_len, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(hex(sd, 20), hex(ref, ref_len));
  }
}

std::string hmac_of(const std::string& key, const std::string& data) {
  uint8_t out[20];
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void.
  EXPECT_EQ(hmac_sha1(out, bytes(key), key.size(), bytes(data), data.size()), 0);
  return hex(out, 20);
}

// RFC 2202, all seven SHA-1 cases; 6 and 7 have an 80-byte key, which is hashed first.
TEST(HmacSha1, Rfc2202Vectors) {
  std::string k4;
  // The key is the bytes 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) k4 += char(i);
  const struct {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {k4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_of(c.key, c.data), c.mac) << c.data;
  uint8_t out[20];
  // A null output, or a null key with a length above zero, must be refused with -1.
  EXPECT_EQ(hmac_sha1(nullptr, bytes("k"), 1, bytes("d"), 1), -1);
  EXPECT_EQ(hmac_sha1(out, nullptr, 1, bytes("d"), 1), -1);
}

// Bit by bit, independent of the table.
uint32_t crc32_bitwise(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the lowest bit is set and zero otherwise, so the polynomial is
    // mixed in only when a one is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(Crc, CheckValuesAndTable) {
  EXPECT_EQ(hash_crc32(bytes("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(hash_crc8(bytes("123456789"), 9), 0xA1);
  // With no data the starting ones are simply inverted at the end, which gives 0.
  EXPECT_EQ(hash_crc32(bytes("x"), 0), 0u);
  EXPECT_EQ(hash_crc8(bytes("x"), 0), 0);
  EXPECT_EQ(crc_tab[0], 0u);
  EXPECT_EQ(crc_tab[1], 0x77073096u);
  EXPECT_EQ(crc_tab[255], 0x2D02EF8Du);
}

// Lengths above 64 KiB are summed whole, and the incremental form agrees in any split.
TEST(Crc, LongDataAndPieces) {
  std::mt19937 rng(3);
  // At least 70000 bytes, so a length cut to 16 bits would give a different sum.
  std::vector<uint8_t> data(70000 + rng() % 1000);
  for (auto& b : data) b = uint8_t(rng());
  uint32_t want = crc32_bitwise(data.data(), data.size());
  EXPECT_EQ(hash_crc32(data.data(), data.size()), want);
  uint32_t reg = crc32_init_value();
  // The first piece, 65553 bytes, is itself above 64 KiB and of odd length; at least 4447 bytes
  // remain for the second.
  size_t cut = 65536 + 17;
  reg = crc32_update(reg, data.data(), cut);
  reg = crc32_update(reg, data.data() + cut, data.size() - cut);
  // reg carries the unfinished sum between pieces, so the final step comes once, after the last of
  // them.
  EXPECT_EQ(crc32_final_value(reg), want);
}

}  // namespace
