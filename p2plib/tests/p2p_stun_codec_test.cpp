// STUN codec: published vectors, round trips, malformed datagrams, and an independent parser.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "p2p_test_util.h"
#include "p2plib/base/codes.h"
#include "p2plib/stun/stun_auth.h"
#include "p2plib/stun/stun_digest.h"
#include "p2plib/stun/stun_errors.h"
#include "p2plib/stun/stun_msg.h"

using p2ptest::from_hex;
using p2ptest::to_hex;

namespace {

// RFC 5769 2.1: request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, MI and FP (padding is
// spaces).
const char* kReq =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
    "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a68"
    "367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e5"
    "7a3bcf";
// 2.2: IPv4 response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const char* kResp4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f72"
    "20002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06b"
    "e7d780280004c07d4c96";
// 2.3: IPv6 response, [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const char* kResp6 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f72"
    "20002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be6"
    "7bf11784c97c8292c275bfe3ed4180280004c8fb0b4c";
// 2.4: long-term credentials, realm "example.org".
const char* kLongTerm =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae383"
    "83e382afe382b90000001500 1c662f2f3439396b39353464364f4c33346f4c394653"
    "5476793634734100140 00b6578616d706c652e6f726700000800 14f67024656dd64a"
    "3e02b8e0712e85c9a28ca89666";
// In the short-term vectors the password bytes are the HMAC key as they stand. The long-term
// vector needs a derived key instead.
const char* kShortPass = "VOkJxbRl1RmTxUk/WvJxBt";

// The result is a view that owns nothing, so the vector must outlive it and must not be resized
// while it is in use. The non-const reference keeps temporaries out.
vexo_p2p_buf as_buf(std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}
// The buffer type has a non-const pointer, hence the cast, but the key may be a string literal and
// must not be written through it. The length comes from strlen, so this suits text keys without
// zero bytes.
vexo_p2p_buf key_of(const char* k) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(k)), strlen(k)};
}

// Owns both results of a decode, the message and the error response to send back, and frees them
// even when an ASSERT leaves the test early. Pass it by reference: a copy would free the same
// pointers a second time.
struct Decoded {
  vexo_p2p_stun_msg* msg = nullptr;
  vexo_p2p_stun_msg* err = nullptr;
  int rc = 0;
  ~Decoded() {
    vexo_p2p_stun_msg_free(msg);
    vexo_p2p_stun_msg_free(err);
  }
};

// Use a fresh Decoded for each call, since the pointers are overwritten without being freed. With
// the default options the separate check pass is skipped, which lets a test reach the decoder's
// own rules.
void decode(std::vector<uint8_t>& pkt, Decoded& d, unsigned opts = 0) {
  d.rc = vexo_p2p_stun_msg_decode(as_buf(pkt), opts, &d.msg, nullptr, &d.err);
}

// The cast is valid for address attributes alone, and the attribute must have been found. The
// printed text lies in the local buffer and is copied into the returned string before that buffer
// goes away.
std::string addr_text(const vexo_p2p_stun_attr_hdr* a) {
  char buf[80];
  return vexo_p2p_sockaddr_print(&reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(a)->sockaddr,
                                 buf, sizeof buf, VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS);
}

// On success the vector shrinks from 1500 bytes to the length the encoder left in the buffer. On
// failure it is empty, and the code is available through rc. Without a key an empty buffer is
// passed, which is enough for messages that carry no MESSAGE-INTEGRITY.
std::vector<uint8_t> encode(vexo_p2p_stun_msg* m, const char* key = nullptr, int* rc = nullptr) {
  std::vector<uint8_t> out(1500);
  vexo_p2p_buf b{out.data(), out.size()};
  const int r = vexo_p2p_stun_msg_encode(m, &b, 0, key ? key_of(key) : vexo_p2p_buf{nullptr, 0});
  if (rc) *rc = r;
  out.resize(r ? 0 : b.len);
  return out;
}

}  // namespace

TEST(P2pStunDigest, KnownAnswers) {
  // Twenty bytes hold a SHA-1 or HMAC-SHA1 result; the MD5 cases further down use the first
  // sixteen.
  uint8_t d[20];
  vexo_p2p_sha1_ctx c;
  vexo_p2p_sha1_init(&c);
  vexo_p2p_sha1_update(&c, "abc", 3);
  vexo_p2p_sha1_final(&c, d);
  EXPECT_EQ(to_hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string million(1000000, 'a');
  // A finished context has to be initialised again before it can take a new message.
  vexo_p2p_sha1_init(&c);
  // Pieces of 997 bytes do not line up with the 64-byte SHA-1 block, so data is carried over
  // between updates. After 1003 full pieces the last one has 9 bytes.
  for (size_t i = 0; i < million.size(); i += 997)
    vexo_p2p_sha1_update(&c, million.data() + i, std::min<size_t>(997, million.size() - i));
  vexo_p2p_sha1_final(&c, d);
  EXPECT_EQ(to_hex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  const std::vector<uint8_t> key(20, 0x0b);
  vexo_p2p_hmac_sha1(key.data(), key.size(), "Hi There", 8, d);
  EXPECT_EQ(to_hex(d, 20), "b617318655057264e28bc0b6fb378c8ef146be00");
  const std::vector<uint8_t> long_key(80, 0xaa);  // longer than a block: hashed first
  vexo_p2p_hmac_sha1(long_key.data(), long_key.size(),
                     "Test Using Larger Than Block-Size Key - Hash Key First", 54, d);
  EXPECT_EQ(to_hex(d, 20), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  vexo_p2p_md5("", 0, d);
  EXPECT_EQ(to_hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
  vexo_p2p_md5("The quick brown fox jumps over the lazy dog", 43, d);
  EXPECT_EQ(to_hex(d, 16), "9e107d9d372bb6826bd81d3542a419d6");
  // This is the usual check value for CRC-32, the checksum that FINGERPRINT is built on.
  EXPECT_EQ(vexo_p2p_crc32("123456789", 9), 0xCBF43926u);
}

TEST(P2pStunCodec, Rfc5769RequestDecodesAndAuthenticates) {
  auto pkt = from_hex(kReq);
  Decoded d;
  // The check option tests header and FINGERPRINT before decoding. The datagram option also
  // demands that the buffer holds exactly one message with nothing behind it.
  decode(pkt, d, VEXO_P2P_STUN_OPT_CHECK | VEXO_P2P_STUN_OPT_DATAGRAM);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.msg->attr_count, 6);
  const auto* user = reinterpret_cast<vexo_p2p_stun_string_attr*>(
      vexo_p2p_stun_msg_find_attr(d.msg, VEXO_P2P_STUN_ATTR_USERNAME, 0));
  ASSERT_TRUE(user);
  // The value has 9 bytes and is padded to 12 on the wire. It is read by pointer and length, so
  // the padding stays out and no terminator is needed.
  EXPECT_EQ(std::string(user->value.ptr, user->value.len), "evtj:h6vY");
  EXPECT_EQ(vexo_p2p_stun_uint64_attr_value(
                vexo_p2p_stun_msg_find_attr(d.msg, VEXO_P2P_STUN_ATTR_ICE_CONTROLLED, 0)),
            0x932ff9b151263b36ull);
  // The raw packet goes in along with the decoded message because the HMAC covers the bytes as
  // received. The result is 0 or a STUN error code such as 401.
  const auto* k = reinterpret_cast<const uint8_t*>(kShortPass);
  EXPECT_EQ(
      vexo_p2p_stun_authenticate_request(as_buf(pkt), d.msg, "evtj:h6vY", k, strlen(kShortPass)),
      0);
  // Same second part, different first part, shorter or longer: refused.
  for (const char* u : {"evtX:h6vY", "evt:h6vY", "evtjj:h6vY"})
    EXPECT_EQ(vexo_p2p_stun_authenticate_request(as_buf(pkt), d.msg, u, k, strlen(kShortPass)), 401)
        << u;
  // The name is right here and the key is cut to 5 bytes, so it is the HMAC that refuses it.
  EXPECT_EQ(vexo_p2p_stun_authenticate_request(as_buf(pkt), d.msg, "evtj:h6vY", k, 5), 401);

  // Re-encoding with the same key and the spaces as padding gives the same bytes.
  const char old = vexo_p2p_stun_set_padding_char(' ');
  // Padding bytes are covered by the HMAC and the CRC, so with zeros the last two attributes would
  // differ as well. USERNAME is the one that needs padding here: 9 bytes plus 3 spaces.
  auto again = encode(d.msg, kShortPass);
  // The setter changes shared state and returns the previous character. It has to be put back,
  // because other tests expect zero padding.
  vexo_p2p_stun_set_padding_char(old);
  EXPECT_EQ(to_hex(again.data(), again.size()), to_hex(pkt.data(), pkt.size()));
}

TEST(P2pStunCodec, Rfc5769ResponsesGiveMappedAddresses) {
  struct Case {
    const char* hex;
    const char* addr;
  };
  for (const Case& c : {Case{kResp4, "192.0.2.1:32853"},
                        Case{kResp6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto pkt = from_hex(c.hex);
    Decoded d;
    decode(pkt, d, VEXO_P2P_STUN_OPT_CHECK | VEXO_P2P_STUN_OPT_DATAGRAM);
    ASSERT_EQ(d.rc, 0);
    // The address is sent XORed with the cookie, and for IPv6 with the transaction id as well, so
    // this also depends on the id being decoded correctly.
    EXPECT_EQ(addr_text(vexo_p2p_stun_msg_find_attr(d.msg, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0)),
              c.addr);
    const auto* k = reinterpret_cast<const uint8_t*>(kShortPass);
    // A response carries no USERNAME to compare, so authentication rests on the key alone.
    EXPECT_EQ(vexo_p2p_stun_authenticate_response(as_buf(pkt), d.msg, k, strlen(kShortPass)), 0);
    EXPECT_EQ(vexo_p2p_stun_authenticate_response(as_buf(pkt), d.msg, k, 3), 401);
  }
}

TEST(P2pStunCodec, Rfc5769LongTermKey) {
  auto pkt = from_hex(kLongTerm);
  Decoded d;
  decode(pkt, d, VEXO_P2P_STUN_OPT_CHECK | VEXO_P2P_STUN_OPT_DATAGRAM);
  ASSERT_EQ(d.rc, 0);
  const std::string user =
      "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  // The long-term key is the MD5 of user, realm and password joined by colons, taken over the
  // UTF-8 bytes of the name.
  const std::string text = user + ":example.org:TheMatrIX";
  uint8_t key[16];
  vexo_p2p_md5(text.data(), text.size(), key);
  // The digest is passed with an explicit length of 16, since it is binary and may contain zero
  // bytes.
  EXPECT_EQ(vexo_p2p_stun_authenticate_request(as_buf(pkt), d.msg, user.c_str(), key, 16), 0);
}

TEST(P2pStunCodec, EncodeShapes) {
  vexo_p2p_stun_msg m;
  // A fixed transaction id keeps the output the same on each run.
  uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(vexo_p2p_stun_msg_init(&m, 0x0001, VEXO_P2P_STUN_MAGIC, id), 0);
  EXPECT_EQ(encode(&m).size(), 20u);
  // The length field leaves out the 20-byte header, so an empty message has length 0.
  EXPECT_EQ(m.length, 0);
  // SOFTWARE goes out with its length rounded up; USERNAME keeps its exact length.
  vexo_p2p_stun_msg_add_string_attr(&m, VEXO_P2P_STUN_ATTR_SOFTWARE, "vexo_p2p_sdk_v3.3.1", 19);
  vexo_p2p_stun_msg_add_string_attr(&m, VEXO_P2P_STUN_ATTR_USERNAME, "0123456789abcdefghi", 19);
  vexo_p2p_sockaddr a;
  vexo_p2p_sockaddr_parse(&a, "192.0.2.1", 32853);
  vexo_p2p_stun_msg_add_sockaddr_attr(&m, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a);
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  vexo_p2p_stun_msg_add_binary_attr(&m, VEXO_P2P_STUN_ATTR_DATA, data, 3);
  vexo_p2p_stun_msg_add_errcode_attr(&m, 499, "x");
  auto out = encode(&m);
  // Header, then SOFTWARE and USERNAME with 4 + 20 each, the IPv4 address with 4 + 8, DATA with 4
  // + 3 + 1 of padding, and ERROR-CODE with 4 + 4 + 1 + 3 of padding.
  ASSERT_EQ(out.size(), 20u + 24 + 24 + 12 + 8 + 12);
  // Both strings have 19 characters and fill 24 bytes, but the length field says 0x14 (20) here
  // and 0x13 (19) for USERNAME.
  EXPECT_EQ(to_hex(&out[20], 4), "80220014");
  EXPECT_EQ(out[20 + 4 + 19], 0);
  EXPECT_EQ(to_hex(&out[44], 4), "00060013");
  // Port 32853 is 0x8055, and XORed with the upper half of the cookie, 0x2112, it gives 0xa147.
  // The address 0xc0000201 XORed with the whole cookie 0x2112a442 gives 0xe112a643.
  EXPECT_EQ(to_hex(&out[68], 12), "002000080001a147e112a643");
  EXPECT_EQ(to_hex(&out[80], 8), "00130003aabbcc00");  // padding written as zero
  // Code 499 is split into class 4 and number 99 (0x63). The length of 5 is those four bytes plus
  // the one-letter reason.
  EXPECT_EQ(to_hex(&out[88], 12),
            "0009000500000463"
            "78000000");
  // An RFC 3489 message pads every string's length.
  m.magic = 0x01020304;
  out = encode(&m);
  EXPECT_EQ(to_hex(&out[44], 4), "00060014");
  // A message on the stack is ended with destroy; those allocated by the library go to
  // vexo_p2p_stun_msg_free.
  vexo_p2p_stun_msg_destroy(&m);
}

TEST(P2pStunCodec, IntegrityAndFingerprintPlacement) {
  struct Case {
    std::vector<uint16_t> attrs;
    const char* key;
    int rc;
  };
  // FINGERPRINT (0x8028) must be last, and nothing but FINGERPRINT may follow MESSAGE-INTEGRITY
  // (0x0008). In the third row the first pair is in order and PRIORITY (0x0024) behind it breaks
  // the FINGERPRINT rule. The fourth row has no key to sign with.
  const Case cases[] = {
      {{0x8028, 0x0024}, "k", VEXO_P2P_ESTUNFINGERPOS},
      {{0x0008, 0x0008}, "k", VEXO_P2P_ESTUNMSGINTPOS},
      {{0x0008, 0x8028, 0x0024}, "k", VEXO_P2P_ESTUNFINGERPOS},
      {{0x0008}, nullptr, P2P_ENOTPOSSIBLE},
      {{0x0024, 0x0008, 0x8028}, "k", 0},
  };
  for (const auto& c : cases) {
    vexo_p2p_stun_msg m;
    vexo_p2p_stun_msg_init(&m, 1, VEXO_P2P_STUN_MAGIC, nullptr);
    for (uint16_t t : c.attrs) {
      if (t == 0x0008)
        vexo_p2p_stun_msg_add_msgint_attr(&m);
      else
        vexo_p2p_stun_msg_add_uint_attr(&m, t, 7);
    }
    // Starting from -1 makes sure that a code equal to the expected one was really set by the
    // encoder.
    int rc = -1;
    auto out = encode(&m, c.key, &rc);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      // The final length covers both; the HMAC length excluded the FINGERPRINT.
      EXPECT_EQ(out[3], 8 + 24 + 8);
      Decoded d;
      decode(out, d, VEXO_P2P_STUN_OPT_CHECK | VEXO_P2P_STUN_OPT_DATAGRAM);
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(vexo_p2p_stun_authenticate_response(as_buf(out), d.msg,
                                                    reinterpret_cast<const uint8_t*>("k"), 1),
                0);
    }
    vexo_p2p_stun_msg_destroy(&m);
  }
  vexo_p2p_stun_msg m;
  vexo_p2p_stun_msg_init(&m, 1, VEXO_P2P_STUN_MAGIC, nullptr);
  // One byte less than the header needs.
  uint8_t small[19];
  vexo_p2p_buf b{small, sizeof small};
  EXPECT_EQ(vexo_p2p_stun_msg_encode(&m, &b, 0, {}), P2P_ETOOSMALL);
  // Now the header fits, but header and PRIORITY together need 28 bytes. The base must move to the
  // larger array before the next call, because the old one has 19 bytes.
  b.len = 24;
  vexo_p2p_stun_msg_add_uint_attr(&m, VEXO_P2P_STUN_ATTR_PRIORITY, 1);
  uint8_t room[24];
  b.base = room;
  EXPECT_EQ(vexo_p2p_stun_msg_encode(&m, &b, 0, {}), P2P_ETOOSMALL);
  // The buffer was refused for its size just before, so EINVAL here means that the options are
  // judged before the room.
  EXPECT_EQ(vexo_p2p_stun_msg_encode(&m, &b, 2, {}), P2P_EINVAL);
  vexo_p2p_stun_msg_destroy(&m);
}

TEST(P2pStunCodec, TransactionIdsAndNames) {
  vexo_p2p_stun_msg a, b;
  vexo_p2p_stun_msg_init(&a, 1, VEXO_P2P_STUN_MAGIC, nullptr);
  vexo_p2p_stun_msg_init(&b, 1, VEXO_P2P_STUN_MAGIC, nullptr);
  EXPECT_EQ(to_hex(a.tsx_id, 4), "4f584556");
  uint32_t ca, cb;
  // The last four bytes of a generated id act as a counter in host byte order. The two messages
  // must be initialised directly one after the other, or the difference would not be 1.
  memcpy(&ca, a.tsx_id + 8, 4);
  memcpy(&cb, b.tsx_id + 8, 4);
  EXPECT_EQ(cb, ca + 1);
  uint8_t zero[12] = {};
  vexo_p2p_stun_msg_init(&a, 1, VEXO_P2P_STUN_MAGIC, zero);
  EXPECT_EQ(memcmp(zero, a.tsx_id, 12), 0);  // written back to the caller
  EXPECT_EQ(vexo_p2p_stun_msg_init(&a, 0, 0, nullptr), VEXO_P2P_EINSTUNMSG);
  EXPECT_STREQ(vexo_p2p_stun_get_method_name(0x0005), "???");
  // The type mixes method and class bits. In 0x0113 the class bits are 0x0110, an error response,
  // and what remains is method 3, Allocate.
  EXPECT_STREQ(vexo_p2p_stun_get_method_name(0x0113), "Allocate");
  EXPECT_STREQ(vexo_p2p_stun_get_class_name(0x0113), "error response");
  EXPECT_EQ(vexo_p2p_stun_get_err_reason(499), nullptr);
  EXPECT_STREQ(vexo_p2p_stun_get_err_reason(438), "Stale Nonce");
  vexo_p2p_stun_msg* resp = nullptr;
  // Code 499 has no standard phrase, so with a null reason the response gets a generic text
  // holding the number.
  ASSERT_EQ(vexo_p2p_stun_msg_create_response(&b, 499, nullptr, &resp), 0);
  const auto* e = reinterpret_cast<vexo_p2p_stun_errcode_attr*>(
      vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_ERROR_CODE, 0));
  EXPECT_EQ(std::string(e->reason.ptr, e->reason.len), "Unknown error 499");
  // The request type 0x0001 with the error class bits 0x0110 gives 0x0111. The copied transaction
  // id below lets the requester match the reply.
  EXPECT_EQ(resp->type, 0x0111);
  EXPECT_EQ(memcmp(resp->tsx_id, b.tsx_id, 12), 0);
  // A response cannot be answered. The same pointer is source and output here, and it must survive
  // the failure, as it is dumped and freed further down.
  EXPECT_EQ(vexo_p2p_stun_msg_create_response(resp, 0, nullptr, &resp), VEXO_P2P_EINSTUNMSGTYPE);
  char text[512];
  size_t n = 0;
  vexo_p2p_stun_msg_dump(resp, text, sizeof text, &n);
  EXPECT_NE(std::string(text).find("STUN Binding error response\n"), std::string::npos) << text;
  // The length of 21 is the 4 bytes of class and number plus 17 characters of reason, without
  // padding.
  EXPECT_NE(std::string(text).find(
                "  ERROR-CODE: length=21, err_code=499, reason=\"Unknown error 499\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(n, strlen(text));
  // A short buffer cuts the text to 9 characters plus the terminator, and the count leaves the
  // terminator out.
  vexo_p2p_stun_msg_dump(resp, text, 10, &n);
  EXPECT_EQ(n, 9u);
  vexo_p2p_stun_msg_free(resp);
  char e1[100];
  vexo_p2p_strerror(0, e1, sizeof e1);
  EXPECT_STREQ(e1, "Success");
  vexo_p2p_strerror(12345, e1, sizeof e1);
  EXPECT_STREQ(e1, "Unknown vexo p2p error 12345");
  // With no buffer to fill, the code still comes back as the return value.
  EXPECT_EQ(vexo_p2p_strerror(10004, nullptr, 0), 10004);
}

TEST(P2pStunCodec, CheckRules) {
  auto pkt = from_hex(kResp4);
  auto longer = pkt;
  longer.push_back(0);
  // In a datagram one byte too many is an error. Without that option extra bytes are allowed, as
  // when more data follows in a stream.
  EXPECT_EQ(vexo_p2p_stun_msg_check(as_buf(longer), VEXO_P2P_STUN_OPT_DATAGRAM),
            VEXO_P2P_EINSTUNMSGLEN);
  EXPECT_EQ(vexo_p2p_stun_msg_check(as_buf(longer), 0), 0);
  auto bad_fp = pkt;
  bad_fp.back() ^= 1;
  EXPECT_EQ(vexo_p2p_stun_msg_check(as_buf(bad_fp), 0), VEXO_P2P_ESTUNFINGERPRINT);
  // The same damaged checksum passes once the FINGERPRINT test is switched off, so it was the sole
  // reason for the refusal.
  EXPECT_EQ(vexo_p2p_stun_msg_check(as_buf(bad_fp), VEXO_P2P_STUN_OPT_NO_FINGERPRINT), 0);
  bad_fp[4] = 0;  // no cookie: an RFC 3489 message, no FINGERPRINT test
  EXPECT_EQ(vexo_p2p_stun_msg_check(as_buf(bad_fp), 0), 0);
  // Peer data that happens to end like a FINGERPRINT is not checked as one.
  auto data = from_hex(
      "00170010"
      "2112a442000102030405060708090a0b"
      "0013000c"
      "0000000080280004deadbeef");
  // The single DATA attribute holds 12 bytes, and its last 8 look like a FINGERPRINT header with a
  // value. Looking at the end of the message is therefore not enough; the attribute boundaries
  // count.
  EXPECT_EQ(vexo_p2p_stun_msg_check(as_buf(data), VEXO_P2P_STUN_OPT_DATAGRAM), 0);
  // A body of 4 bytes cannot hold a FINGERPRINT: the id is not read as one.
  auto tiny = from_hex("000100042112a442 8028000400000000000000 00 00240000");
  // The PRIORITY without a value passes as well: judging attribute contents is left to the
  // decoder, as the wrong-length rows of the next test show.
  EXPECT_EQ(vexo_p2p_stun_msg_check(as_buf(tiny), 0), 0);
}

TEST(P2pStunCodec, MalformedDatagrams) {
  // Each row supplies type and length, and these 16 bytes of cookie and transaction id complete
  // the header.
  const std::string hdr_req = "2112a442000102030405060708090a0b";
  // A resp_code of 0 means that no error response may be produced.
  struct Case {
    const char* name;
    std::string hex;
    int rc;
    int resp_code;
  };
  // Header faults get no reply. Attribute faults get 400 or 420 if the message is a request. The
  // same kind of fault in a response (0x0111) or an indication (0x0011) is reported to the caller
  // alone, since STUN does not answer those.
  const Case cases[] = {
      {"short", "0001000021", VEXO_P2P_EINSTUNMSGLEN, 0},
      {"top bits", "c0010000" + hdr_req, VEXO_P2P_EINSTUNMSGTYPE, 0},
      {"length past end", "00010008" + hdr_req + "00240004", VEXO_P2P_EINSTUNMSGLEN, 0},
      {"length not multiple of 4", "00010002" + hdr_req + "0000", VEXO_P2P_EINSTUNMSGLEN, 0},
      {"attr past end", "00010008" + hdr_req + "0024000800000001", VEXO_P2P_ESTUNINATTRLEN, 400},
      {"uint wrong length", "00010008" + hdr_req + "0024000000000000", VEXO_P2P_ESTUNINATTRLEN,
       400},
      {"address family", "0001000c" + hdr_req + "000100080003000101020304", VEXO_P2P_EINVAF, 400},
      {"address too short", "00010004" + hdr_req + "00010000", VEXO_P2P_ESTUNINATTRLEN, 400},
      {"ipv6 with ipv4 length", "0001000c" + hdr_req + "000100080002000101020304",
       VEXO_P2P_ESTUNINATTRLEN, 400},
      {"error code too short", "01110008" + hdr_req + "0009000200000000", VEXO_P2P_ESTUNINATTRLEN,
       0},
      {"unknown required", "00010008" + hdr_req + "0011000400000000", 420, 420},
      {"unknown required in indication", "00110008" + hdr_req + "0011000400000000", 420, 0},
      {"msgint wrong length", "00010008" + hdr_req + "0008000400000000", VEXO_P2P_ESTUNINATTRLEN,
       400},
      {"empty with value", "00010008" + hdr_req + "0025000400000000", VEXO_P2P_ESTUNINATTRLEN, 400},
  };
  for (const auto& c : cases) {
    auto pkt = from_hex(c.hex);
    Decoded d;
    decode(pkt, d, VEXO_P2P_STUN_OPT_CHECK);
    EXPECT_EQ(d.rc, c.rc) << c.name;
    // A failed decode must not hand out a partly filled message.
    EXPECT_EQ(d.msg, nullptr) << c.name;
    if (!c.resp_code) {
      EXPECT_EQ(d.err, nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(d.err) << c.name;
    const auto* e = reinterpret_cast<vexo_p2p_stun_errcode_attr*>(
        vexo_p2p_stun_msg_find_attr(d.err, VEXO_P2P_STUN_ATTR_ERROR_CODE, 0));
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->err_code, c.resp_code) << c.name;
    // Attribute types below 0x8000 must be understood by the receiver, so a 420 reply has to list
    // the ones that were not.
    if (c.resp_code == 420) {
      const auto* u = reinterpret_cast<vexo_p2p_stun_unknown_attr*>(
          vexo_p2p_stun_msg_find_attr(d.err, VEXO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0));
      ASSERT_TRUE(u);
      EXPECT_EQ(u->attr_count, 1);
      EXPECT_EQ(u->attrs[0], 0x0011);
    }
    // This row also pins the wording, which names the attribute at fault.
    if (std::string(c.name) == "attr past end") {
      EXPECT_EQ(std::string(e->reason.ptr, e->reason.len), "Attribute PRIORITY has invalid length");
    }
  }
}

TEST(P2pStunCodec, AttributeLimitsTrailingBytesAndOptionalUnknowns) {
  std::string body;
  // Each PRIORITY takes 8 bytes, so 33 of them make a body of 264 bytes, written as 0108 in the
  // length field. The division by 2 below turns hex digits into bytes.
  for (int i = 0; i < 33; i++) body += "0024000400000001";
  char len[5];
  snprintf(len, sizeof len, "%04x", static_cast<unsigned>(body.size() / 2));
  auto pkt = from_hex(std::string("0001") + len + "2112a442000102030405060708090a0b" + body);
  Decoded d;
  decode(pkt, d);
  EXPECT_EQ(d.rc, VEXO_P2P_ESTUNTOOMANYATTR);
  ASSERT_TRUE(d.err);
  // The attributes themselves are well formed, so the reply says 500 and not 400. ERROR-CODE is
  // the first attribute in it.
  EXPECT_EQ(reinterpret_cast<vexo_p2p_stun_errcode_attr*>(d.err->attr[0])->err_code, 500);

  // Without the check, a body of 6 bytes leaves 2 bytes after the last attribute.
  auto trailing = from_hex("000100062112a442000102030405060708090a0b00250000ffff");
  Decoded t;
  // The check option would refuse a length that is not a multiple of 4 by itself, so it is left
  // off to reach the decoder's own test.
  decode(trailing, t);
  EXPECT_EQ(t.rc, VEXO_P2P_EINSTUNMSGLEN);

  auto opt = from_hex(
      "0001000c2112a442000102030405060708090a0b"
      "80990003abcdef00"
      "00250000");
  Decoded o;
  decode(opt, o);
  ASSERT_EQ(o.rc, 0);
  // Type 0x8099 lies in the optional range, so it is kept as raw bytes instead of causing a 420.
  // Its length stays 3, without the padding byte.
  auto* bin = reinterpret_cast<vexo_p2p_stun_binary_attr*>(o.msg->attr[0]);
  EXPECT_EQ(bin->magic, VEXO_P2P_STUN_MAGIC);
  EXPECT_EQ(bin->length, 3u);
  auto again = encode(o.msg);  // kept unknown attributes go out again as they came
  EXPECT_EQ(to_hex(again.data(), again.size()), to_hex(opt.data(), opt.size()));
  // The clone is a separate message with its own free call, while the original is still released
  // by its Decoded.
  vexo_p2p_stun_msg* copy = vexo_p2p_stun_msg_clone(o.msg);
  EXPECT_EQ(copy->attr_count, 2);
  vexo_p2p_stun_msg_free(copy);
}

TEST(P2pStunCodec, IndependentParserAgreesBothWays) {
  // Ours -> aioice: request with every ICE attribute, responses with both families, an error.
  const char* key = "s3cr3t-password";
  // One message per line in hex. The script answers in the same order, so the blocks below must
  // stay in step with l1 to l4.
  std::ostringstream lines;
  {
    vexo_p2p_stun_msg m;
    vexo_p2p_stun_msg_init(&m, 0x0001, VEXO_P2P_STUN_MAGIC, nullptr);
    vexo_p2p_stun_msg_add_string_attr(&m, VEXO_P2P_STUN_ATTR_SOFTWARE, "vexo_p2p_sdk_v3.3.1", 19);
    vexo_p2p_stun_msg_add_string_attr(&m, VEXO_P2P_STUN_ATTR_USERNAME, "abcd:efghi", 10);
    // In the script's decimal output this is 1862270975. The tie-breaker below has its top bit
    // set, so it would come out negative if either side read it as signed.
    vexo_p2p_stun_msg_add_uint_attr(&m, VEXO_P2P_STUN_ATTR_PRIORITY, 0x6EFFFFFF);
    vexo_p2p_stun_msg_add_uint64_attr(&m, VEXO_P2P_STUN_ATTR_ICE_CONTROLLING,
                                      0xFFFFFFFF12345678ull);
    vexo_p2p_stun_msg_add_empty_attr(&m, VEXO_P2P_STUN_ATTR_USE_CANDIDATE);
    // These two go last and in this order, or the encoder refuses the message. The zero given for
    // FINGERPRINT is replaced by the computed checksum.
    vexo_p2p_stun_msg_add_msgint_attr(&m);
    vexo_p2p_stun_msg_add_uint_attr(&m, VEXO_P2P_STUN_ATTR_FINGERPRINT, 0);
    auto out = encode(&m, key);
    lines << to_hex(out.data(), out.size()) << "\n";
    vexo_p2p_stun_msg_destroy(&m);
  }
  // One address per family, because IPv6 also mixes the transaction id into the XOR.
  for (const char* addr : {"198.18.0.5", "2001:db8::5"}) {
    vexo_p2p_stun_msg m;
    vexo_p2p_stun_msg_init(&m, 0x0101, VEXO_P2P_STUN_MAGIC, nullptr);
    vexo_p2p_sockaddr a;
    vexo_p2p_sockaddr_parse(&a, addr, 4242);
    vexo_p2p_stun_msg_add_sockaddr_attr(&m, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a);
    vexo_p2p_stun_msg_add_msgint_attr(&m);
    vexo_p2p_stun_msg_add_uint_attr(&m, VEXO_P2P_STUN_ATTR_FINGERPRINT, 0);
    auto out = encode(&m, key);
    lines << to_hex(out.data(), out.size()) << "\n";
    vexo_p2p_stun_msg_destroy(&m);
  }
  {
    vexo_p2p_stun_msg req, *resp = nullptr;
    vexo_p2p_stun_msg_init(&req, 0x0001, VEXO_P2P_STUN_MAGIC, nullptr);
    // A null reason takes the standard phrase for the code, seen as "Role Conflict" in the
    // script's output. The attributes added afterwards still end up behind ERROR-CODE.
    vexo_p2p_stun_msg_create_response(&req, 487, nullptr, &resp);
    vexo_p2p_stun_msg_add_msgint_attr(resp);
    vexo_p2p_stun_msg_add_uint_attr(resp, VEXO_P2P_STUN_ATTR_FINGERPRINT, 0);
    auto out = encode(resp, key);
    lines << to_hex(out.data(), out.size()) << "\n";
    vexo_p2p_stun_msg_free(resp);
  }
  const std::string script = p2ptest::source_path("p2plib/tests/stun_peer.py");
  const std::string parsed =
      p2ptest::run_program({"/usr/bin/python3", script, "parse", key}, lines.str());
  // If the script prints too few lines, the remaining strings stay empty and the expectations
  // below fail with that text shown.
  std::istringstream in(parsed);
  std::string l1, l2, l3, l4;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  std::getline(in, l4);
  // A match on the start alone, because SOFTWARE goes out with length 20 for 19 characters and the
  // parser may show the extra byte.
  EXPECT_EQ(l1.rfind("OK BINDING REQUEST SOFTWARE=vexo_p2p_sdk_v3.3.1", 0), 0u)
      << l1;  // the padded length is tolerated
  EXPECT_NE(l1.find("USERNAME=abcd:efghi;PRIORITY=1862270975;ICE-CONTROLLING=18446744069720004216;"
                    "USE-CANDIDATE=None"),
            std::string::npos)
      << l1;
  EXPECT_NE(l2.find("XOR-MAPPED-ADDRESS=198.18.0.5:4242"), std::string::npos) << l2;
  EXPECT_NE(l3.find("XOR-MAPPED-ADDRESS=2001:db8::5:4242"), std::string::npos) << l3;
  EXPECT_NE(l4.find("OK BINDING ERROR ERROR-CODE=487:Role Conflict"), std::string::npos) << l4;
  // A wrong key is caught by the other side too.
  const std::string wrong =
      p2ptest::run_program({"/usr/bin/python3", script, "parse", "other"}, lines.str());
  EXPECT_EQ(wrong.rfind("ERR", 0), 0u) << wrong;

  // aioice -> ours: decode, check integrity and fingerprint.
  std::istringstream built(p2ptest::run_program({"/usr/bin/python3", script, "build", key}, ""));
  std::string hex;
  int n = 0;
  while (std::getline(built, hex)) {
    auto pkt = from_hex(hex);
    Decoded d;
    decode(pkt, d, VEXO_P2P_STUN_OPT_CHECK | VEXO_P2P_STUN_OPT_DATAGRAM);
    // This has to stop the test on failure, because the message is dereferenced right after it.
    ASSERT_EQ(d.rc, 0) << hex;
    const auto* k = reinterpret_cast<const uint8_t*>(key);
    if (vexo_p2p_stun_is_request(d.msg->type)) {
      EXPECT_EQ(vexo_p2p_stun_authenticate_request(as_buf(pkt), d.msg, "abcd:efgh", k, strlen(key)),
                0);
      EXPECT_TRUE(vexo_p2p_stun_msg_find_attr(d.msg, VEXO_P2P_STUN_ATTR_USE_CANDIDATE, 0));
    } else {
      EXPECT_EQ(vexo_p2p_stun_authenticate_response(as_buf(pkt), d.msg, k, strlen(key)), 0);
    }
    const char* want = n == 1 ? "198.18.0.7:40000" : n == 2 ? "[2001:db8::77]:40001" : nullptr;
    if (want) {
      EXPECT_EQ(
          addr_text(vexo_p2p_stun_msg_find_attr(d.msg, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0)),
          want);
    }
    n++;
  }
  // Without this count, a script that printed nothing would skip the loop and let the test pass.
  EXPECT_EQ(n, 4);
}
