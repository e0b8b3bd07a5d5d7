// Relay messages and the signed handshake: bytes written by hand, an independent relay's vectors,
// and every answer the relay can give.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "p2p_test_util.h"
#include "p2plib/relay/relay_session.h"
#include "p2plib/relay/relay_tlv.h"
#include "relay_test_util.h"

using p2ptest::from_hex;
using p2ptest::to_hex;
using relaytest::FakeRelay;
using relaytest::LogCapture;

namespace {

// Device, FakeRelay and the relay.py run share this credential; a side set up with another one
// produces messages the device answers with RELAY_HS_ERROR, as the stranger in CompleteOutcomes
// shows.
const char kRelayTlvCredential[] = "secretcredential0123";

// Holds the HMAC context and key that the roots from root() point to, so a Signer must outlive
// them. It owns the mbedTLS context and frees it once, which is why signed_message takes it by
// reference.
struct Signer {
  mbedtls_md_context_t md;
  // Three letters followed by thirteen zero bytes; root() passes the full 16 as the key length, so
  // the zeros are part of the key.
  uint8_t key[16] = {'k', 'e', 'y'};
  Signer() {
    mbedtls_md_init(&md);
    // The last argument 1 makes mbedTLS allocate the HMAC state; with 0 the context could do plain
    // digests only.
    mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  }
  ~Signer() { mbedtls_md_free(&md); }
  // The braces zero the child count and list, so the same Signer can hand out a new empty root for
  // encoding or for verifying.
  root_tlv_t root(uint16_t type) {
    root_tlv_t r{};
    r.type = type;
    r.hmac = &md;
    r.md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    r.key = key;
    r.key_len = sizeof key;
    return r;
  }
};

// Builds the message that the signature test damages. It takes 60 bytes: 4 for the root header, 8
// for the packet type (4 + 2 + 2 padding), 12 for "s-one" (4 + 5 + 3 padding) and 36 for the
// signature child (4 + 32). The root length field therefore holds 56.
std::vector<uint8_t> signed_message(Signer& s) {
  root_tlv_t r = s.root(ROOT_TLV_HANDSHAKE);
  const uint16_t type = 1;
  root_tlv_add_child(&r, TLV_CHILD_PKT_TYPE, 2, &type, TLV_KIND_U16);
  root_tlv_add_child(&r, TLV_CHILD_SESSION_ID, 5, "s-one", TLV_KIND_STRING);
  std::vector<uint8_t> out(256);
  int off = 0;
  EXPECT_EQ(root_tlv_encode_signed(&r, out.data(), out.size(), &off), 0);
  out.resize(static_cast<size_t>(off));
  return out;
}

}  // namespace

TEST(RelayTlv, HeartbeatAndEmptyRootsDecodeWithoutChildren) {
  uint8_t buf[8] = {};
  int off = 0;
  ASSERT_EQ(tlv_encode_empty(ROOT_TLV_HEARTBEAT, buf, sizeof buf, &off), 0);
  EXPECT_EQ(off, 4);
  EXPECT_EQ(to_hex(buf, 4), "f5000000");
  // The third root type, 0x1234, is none of the ones used here, yet decoding accepts it: a plain
  // decode checks the structure, not the type.
  for (const char* hex : {"f5000000", "f6000000", "12340000"}) {
    const auto m = from_hex(hex);
    root_tlv_t r{};
    EXPECT_EQ(root_tlv_decode(&r, m.data(), m.size()), 0) << hex;
    EXPECT_EQ(r.count, 0) << hex;
  }
  // The offset says where writing starts, so the 4-byte header would end at 10 in a buffer of 8.
  off = 6;
  EXPECT_EQ(tlv_encode_empty(ROOT_TLV_HEARTBEAT, buf, sizeof buf, &off),
            -1);  // would run past the buffer
}

// Integers are handed over in host order and must come out big-endian, with every child filled up
// to a multiple of four bytes.
TEST(RelayTlv, IntegersAndPaddedBytesMatchHandWrittenBytes) {
  root_tlv_t r{};
  r.type = ROOT_TLV_DATA;
  const uint16_t a = 0x1234;
  const uint32_t b = 0xA1B2C3D4;
  root_tlv_add_child(&r, 1, 2, &a, TLV_KIND_U16);
  root_tlv_add_child(&r, 2, 4, &b, TLV_KIND_U32);
  root_tlv_add_child(&r, 7, 5, "abcde", TLV_KIND_BYTES);
  uint8_t buf[64];
  // Filling the buffer with 0xEE shows that the encoder writes the zero padding itself; bytes it
  // skipped would appear as ee in the comparison.
  std::memset(buf, 0xEE, sizeof buf);
  int off = 0;
  ASSERT_EQ(root_tlv_encode(&r, buf, sizeof buf, &off), 0);
  // The root length 0x1c is 28 = 8 + 8 + 12 and includes padding, while a child's own length
  // leaves it out: "abcde" says 5 and is followed by three zeros.
  EXPECT_EQ(to_hex(buf, static_cast<size_t>(off)),
            "f600001c"
            "0001000212340000"
            "00020004a1b2c3d4"
            "000700056162636465000000");
  root_tlv_t d{};
  ASSERT_EQ(root_tlv_decode(&d, buf, static_cast<size_t>(off)), 0);
  ASSERT_EQ(d.count, 3);
  EXPECT_EQ(d.children[2].padding, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(root_tlv_find(&d, 7)->value), 5), "abcde");
  off = 0;
  // The whole message needs 4 + 28 = 32 bytes, so 20 run out part way through the children.
  EXPECT_EQ(root_tlv_encode(&r, buf, 20, &off), -1);  // too small a buffer is refused, not overrun
}

TEST(RelayTlv, MalformedMessagesAreRefused) {
  // The root length is a placeholder until the children are counted: 21 empty ones of 4 bytes make
  // 84, written as 0054 over hex digits 4 to 7. With the length right, the number of children is
  // all that can be refused.
  std::string many = "f6000000";
  for (int i = 0; i < 21; i++) many += "00010000";
  char len[5];
  snprintf(len, sizeof len, "%04x", 21 * 4);
  many.replace(4, 4, len);
  // Each message breaks one rule. The root promises 8 bytes but 5 follow; child 7 claims 0x10 = 16
  // bytes but 4 remain; after a complete empty child, 2 bytes are left where a header needs 4. In
  // "padding missing" the root length 7 covers the child header and "abc" but not the fourth byte,
  // so the zero that follows lies outside the root and does not count as padding.
  const std::map<std::string, std::string> cases = {
      {"three bytes", "f60000"},
      {"root length past the end", "f60000080001000011"},
      {"child length past the root", "f600000800070010aabbccdd"},
      {"child header cut short", "f6000006000700000001"},
      {"padding missing", "f60000070007000361626300"},
      {"more than 20 children", many},
  };
  for (const auto& [name, hex] : cases) {
    const auto m = from_hex(hex);
    root_tlv_t r{};
    EXPECT_EQ(root_tlv_decode(&r, m.data(), m.size()), -1) << name;
  }
}

TEST(RelayTlv, SignatureCoversEveryByteAndIsRequired) {
  Signer s;
  const auto good = signed_message(s);
  // The root brings in the HMAC context and key to check with; the type is left at 0 because it
  // need not be known beforehand.
  root_tlv_t r = s.root(0);
  ASSERT_EQ(root_tlv_decode_verify(&r, good.data(), good.size()), 0);
  // Three children are on the wire, but the signature is not counted among the decoded ones.
  EXPECT_EQ(r.count, 2);
  // Covers headers, padding and the digest itself. Some flips fail before any digest is compared:
  // the root length 56 becomes 57, which runs past the end. Both ways must give -1.
  for (size_t i = 0; i < good.size(); i++) {
    auto bad = good;
    bad[i] ^= 0x01;
    root_tlv_t v = s.root(0);
    EXPECT_EQ(root_tlv_decode_verify(&v, bad.data(), bad.size()), -1) << "byte " << i;
  }
  {
    // The last byte belongs to the digest, so the structure stays intact, and the log line proves
    // that the comparison was what refused the message.
    LogCapture log;
    auto bad = good;
    bad.back() ^= 0x80;
    root_tlv_t v = s.root(0);
    EXPECT_EQ(root_tlv_decode_verify(&v, bad.data(), bad.size()), -1);
    EXPECT_TRUE(log.has("sig not match\n"));
  }
  // The same message without its signature child: nobody could tell who made it.
  auto unsigned_msg = std::vector<uint8_t>(good.begin(), good.end() - 36);
  // The root length drops from 56 to 20 to match the shortened message. The plain decode below
  // then succeeds, which leaves the absent signature as the reason for the failed verification.
  unsigned_msg[3] = static_cast<uint8_t>(unsigned_msg[3] - 36);
  root_tlv_t plain{};
  EXPECT_EQ(root_tlv_decode(&plain, unsigned_msg.data(), unsigned_msg.size()), 0);
  root_tlv_t v = s.root(0);
  EXPECT_EQ(root_tlv_decode_verify(&v, unsigned_msg.data(), unsigned_msg.size()), -1);
  // A signature child shorter than the digest.
  auto short_sig = std::vector<uint8_t>(good.begin(), good.end() - 16);
  short_sig[3] = static_cast<uint8_t>(short_sig[3] - 16);
  // With 44 bytes left, index 27 is the low byte of the signature child's length. It goes from 32
  // to 16, so the message is well formed again and just the digest is too short.
  short_sig[short_sig.size() - 17] = 16;
  EXPECT_EQ(root_tlv_decode_verify(&v, short_sig.data(), short_sig.size()), -1);
}

namespace {

struct Vectors {
  std::map<std::string, std::vector<uint8_t>> msg;
};

// Runs relay.py to compute the handshake messages separately from the library. The session, user
// and peer names must equal those Device passes to relay_session_begin, or the bytes cannot match.
Vectors relay_vectors(int client_type, const std::string& own_random, const std::string& iv_hex) {
  int status = -1;
  const std::string out = p2ptest::run_program({"/usr/bin/python3",
                                                p2ptest::source_path("sim/relay/relay.py"),
                                                "vectors",
                                                "--credential",
                                                kRelayTlvCredential,
                                                "--session",
                                                "S1",
                                                "--username",
                                                "u1",
                                                "--client-type",
                                                std::to_string(client_type),
                                                "--local",
                                                "dev1",
                                                "--remote",
                                                "app1",
                                                "--own-random",
                                                own_random,
                                                "--server-random",
                                                "BBBB",
                                                "--iv",
                                                iv_hex},
                                               "", &status);
  Vectors v;
  // The output is read as pairs of a message name and its hex. A run that prints nothing leaves
  // the map empty, which the caller notices by expecting four messages.
  std::istringstream in(out);
  std::string name, hex;
  while (in >> name >> hex) v.msg[name] = from_hex(hex);
  return v;
}

// A relay session set up and begun, released when the test leaves the scope. What it has already
// handled stays in rs, so a test that needs a first answer takes a new Device.
struct Device {
  relay_session_t rs{};
  explicit Device(uint32_t client_type, const char* cred = kRelayTlvCredential) {
    relay_session_setup(&rs, cred);
    relay_session_begin(&rs, "S1", "u1", client_type, "dev1", "app1");
  }
  ~Device() { relay_session_release(&rs); }
  int handle(const std::vector<uint8_t>& m) {
    return relay_session_handle_handshake(&rs, m.data(), m.size());
  }
};

}  // namespace

TEST(RelayHandshake, MatchesAnIndependentRelayByteForByte) {
  for (int client_type : {0, 1}) {
    SCOPED_TRACE(client_type);
    const std::string own = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";
    const auto v = relay_vectors(client_type, own, "000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(v.msg.size(), 4u) << "relay.py vectors failed";
    Device d(static_cast<uint32_t>(client_type));
    // Replaces the session's random with the one given to relay.py, including the terminating
    // zero. It has to happen after relay_session_begin and before the first message is built.
    memcpy(d.rs.own_random, own.c_str(), own.size() + 1);
    // The two ids trade places with the client type: type 0 sends dev1 as devId, type 1 sends it
    // as uId.
    const std::string json =
        client_type == 0
            ? "{\"clientType\":0,\"method\":\"request\",\"devId\":\"dev1\",\"uId\":\"app1\","
              "\"authorization\":\"random=" +
                  own + "\"}"
            : "{\"clientType\":1,\"method\":\"request\",\"devId\":\"app1\",\"uId\":\"dev1\","
              "\"authorization\":\"random=" +
                  own + "\"}";
    // The same sixteen bytes as the hex given to relay.py. With the IV fixed, the encrypted
    // request can be compared byte for byte; relay_session_build_request takes no IV, so its
    // result is compared after opening.
    const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
    int off = 0;
    ASSERT_EQ(relay_session_encrypt_handshake_iv(&d.rs, RELAY_PKT_REQUEST, json.c_str(), iv, buf,
                                                 sizeof buf, &off),
              0);
    EXPECT_EQ(to_hex(buf, static_cast<size_t>(off)),
              to_hex(v.msg.at("request").data(), v.msg.at("request").size()));
    // What the request builder writes opens to the same body.
    FakeRelay relay(kRelayTlvCredential);
    off = 0;
    ASSERT_EQ(relay_session_build_request(&d.rs, buf, sizeof buf, &off), 0);
    ASSERT_EQ(relay.open(buf, static_cast<size_t>(off)), RELAY_PKT_REQUEST);
    EXPECT_EQ(relay.last_body, json);

    EXPECT_EQ(d.handle(v.msg.at("response")), RELAY_HS_RESPONSE_OK);
    off = 0;
    ASSERT_EQ(relay_session_build_ack(&d.rs, buf, sizeof buf, &off), 0);
    ASSERT_EQ(relay.open(buf, static_cast<size_t>(off)), RELAY_PKT_ACK);
    // The next open() overwrites last_body, so the device's acknowledgement is copied before the
    // vector's is opened.
    const std::string ours = relay.last_body;
    ASSERT_EQ(relay.open(v.msg.at("ack").data(), v.msg.at("ack").size()), RELAY_PKT_ACK);
    EXPECT_EQ(ours, relay.last_body);
    EXPECT_EQ(d.handle(v.msg.at("complete")), RELAY_HS_COMPLETE_OK);
    // Messages already accepted are answered as duplicates when they come again, even though their
    // signature and content are still valid.
    EXPECT_EQ(d.handle(v.msg.at("response")), RELAY_HS_DUPLICATE);
    EXPECT_EQ(d.handle(v.msg.at("complete")), RELAY_HS_DUPLICATE);
  }
}

TEST(RelayHandshake, RequestsCarryFreshIvsAndTheSameRandom) {
  Device d(0);
  FakeRelay relay(kRelayTlvCredential);
  std::vector<std::string> ivs, bodies;
  for (int i = 0; i < 3; i++) {
    uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
    int off = 0;
    ASSERT_EQ(relay_session_build_request(&d.rs, buf, sizeof buf, &off), 0);
    // The IV starts at 16: 4 bytes of root header, 8 for the padded packet type child and 4 for
    // the header of child 2.
    ivs.push_back(to_hex(buf + 16, 16));  // child 2's value
    ASSERT_EQ(relay.open(buf, static_cast<size_t>(off)), RELAY_PKT_REQUEST);
    bodies.push_back(relay.last_body);
  }
  EXPECT_NE(ivs[0], ivs[1]);
  EXPECT_NE(ivs[1], ivs[2]);
  // The body contains the random, so equal bodies show that a repeated request keeps it while the
  // IV changes.
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(strlen(d.rs.own_random), 32u);
}

TEST(RelayHandshake, ResponsesRefusedOrMismatched) {
  struct Case {
    const char* name;
    int status;
    std::string sig;  // empty: the right proof; "-": auth without text
    int want;
    const char* log;
  };
  // A status other than 200 is an error with its own log line; with 200 the result depends on the
  // proof.
  const std::vector<Case> cases = {
      {"good", 200, "", RELAY_HS_RESPONSE_OK, "relay server proved"},
      {"bad request", 400, "", RELAY_HS_ERROR, "Bad Request 400\n"},
      {"occupied", 1000, "", RELAY_HS_ERROR, "session occupied\n"},
      {"no session", 1001, "", RELAY_HS_ERROR, "session not exist\n"},
      {"wrong proof", 200, std::string(64, 'a'), RELAY_HS_PROOF_MISMATCH, "hmac not match"},
      {"short proof", 200, "prefix", RELAY_HS_PROOF_MISMATCH, "hmac not match"},
      {"long proof", 200, "suffix", RELAY_HS_PROOF_MISMATCH, "hmac not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Device d(0);
    FakeRelay relay(kRelayTlvCredential);
    uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
    int off = 0;
    relay_session_build_request(&d.rs, buf, sizeof buf, &off);
    relay.open(buf, static_cast<size_t>(off));
    relay.status = c.status;
    auto right = relay.response("u1", "S1");
    std::string sig = c.sig;
    // The short proof keeps the first 63 characters and the long one adds a character. A
    // comparison limited to the received length would accept the former, one limited to the
    // expected length the latter.
    if (sig == "prefix") sig = relay.proof.substr(0, 63);
    if (sig == "suffix") sig = relay.proof + "0";
    const auto msg = sig.empty() ? right : relay.response("u1", "S1", sig);
    EXPECT_EQ(d.handle(msg), c.want);
    EXPECT_TRUE(log.has(c.log)) << log.text();
    // This holds after a refused or mismatched response too: the first one uses up the device's
    // single chance, whatever its result.
    EXPECT_EQ(d.handle(msg), RELAY_HS_DUPLICATE);  // one response only
  }
  // These are sealed with the right credential, so the error comes from the body: a proof that is
  // a number, no proof at all, and text that is not JSON.
  for (const char* body :
       {"{\"statuscode\":200,\"authorization\":7}", "{\"statuscode\":200}", "not json"}) {
    SCOPED_TRACE(body);
    Device d(0);
    FakeRelay relay(kRelayTlvCredential);
    EXPECT_EQ(d.handle(relay.seal(RELAY_PKT_RESPONSE, body)), RELAY_HS_ERROR);
  }
}

TEST(RelayHandshake, CompleteOutcomes) {
  // Refused means that both fields were read and one has the wrong value; a missing method or
  // broken JSON is an error instead.
  const std::vector<std::pair<std::string, int>> cases = {
      {"{\"method\":\"complete\",\"statuscode\":200}", RELAY_HS_COMPLETE_OK},
      {"{\"method\":\"complete\",\"statuscode\":201}", RELAY_HS_COMPLETE_REFUSED},
      {"{\"method\":\"done\",\"statuscode\":200}", RELAY_HS_COMPLETE_REFUSED},
      {"{\"statuscode\":200}", RELAY_HS_ERROR},
      {"[", RELAY_HS_ERROR},
  };
  for (const auto& [body, want] : cases) {
    Device d(0);
    FakeRelay relay(kRelayTlvCredential);
    EXPECT_EQ(d.handle(relay.seal(RELAY_PKT_COMPLETE, body)), want) << body;
  }
  Device d(0);
  FakeRelay relay(kRelayTlvCredential);
  EXPECT_EQ(d.handle(relay.seal(RELAY_PKT_ACK, "{}")), RELAY_HS_DUPLICATE);  // not a relay's packet
  // Nothing but an acknowledgement has reached this device, so the result is not hidden behind a
  // duplicate answer.
  FakeRelay stranger("someone else's key");
  EXPECT_EQ(d.handle(stranger.complete()), RELAY_HS_ERROR);
}

TEST(RelayHandshake, DecryptedPaddingAndCipherLengthsChecked) {
  // Body bytes encrypted as they are, so the padding is whatever the test puts there.
  auto raw = [](relay_session_t* rs, std::vector<uint8_t> plain) {
    std::vector<uint8_t> ct(plain.size());
    // CBC encryption updates the IV it is given, so it works on a copy and the original goes into
    // the message.
    uint8_t iv[16] = {9}, work[16];
    memcpy(work, iv, 16);
    // mbedTLS rejects input that is not a multiple of 16 and leaves ct as zeros, which will do for
    // the 50-byte case since its length is what matters.
    if (!plain.empty())
      mbedtls_aes_crypt_cbc(&rs->enc, MBEDTLS_AES_ENCRYPT, plain.size(), work, plain.data(),
                            ct.data());
    root_tlv_t r{};
    r.type = ROOT_TLV_HANDSHAKE;
    // Signing with the session's own key lets the message pass verification, so the result depends
    // on the cipher text and its padding.
    r.hmac = &rs->hmac;
    r.md = rs->md;
    r.key = rs->tlv_key;
    r.key_len = 16;
    const uint16_t type = RELAY_PKT_COMPLETE;
    root_tlv_add_child(&r, TLV_CHILD_PKT_TYPE, 2, &type, TLV_KIND_U16);
    root_tlv_add_child(&r, TLV_CHILD_IV, 16, iv, TLV_KIND_BYTES);
    root_tlv_add_child(&r, TLV_CHILD_CIPHER, static_cast<uint16_t>(ct.size()), ct.data(),
                       TLV_KIND_BYTES);
    std::vector<uint8_t> out(RELAY_DATA_BUF);
    int off = 0;
    root_tlv_encode_signed(&r, out.data(), out.size(), &off);
    out.resize(static_cast<size_t>(off));
    return out;
  };
  // The spaces fill the JSON up to three AES blocks and are valid after it, so a 16-byte tail
  // forms exactly the fourth block.
  const std::string body = "{\"method\":\"complete\",\"statuscode\":200}          ";  // 48 bytes
  ASSERT_EQ(body.size(), 48u);
  auto with_tail = [&](uint8_t fill, size_t n) {
    std::vector<uint8_t> p(body.begin(), body.end());
    p.insert(p.end(), n, fill);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> plain;
    int want;
  };
  // The last decrypted byte gives the padding size, from 1 to 16. With 0x10 the 64 bytes lose 16
  // and leave the 48-byte body; 0x11 would be 17, more than a block. Sixteen bytes of padding
  // alone are valid padding but leave no JSON to parse.
  const std::vector<Case> cases = {
      {"last byte 0x00", with_tail(0x00, 16), RELAY_HS_ERROR},
      {"last byte 0x11", with_tail(0x11, 16), RELAY_HS_ERROR},
      {"a whole block of 0x10", with_tail(0x10, 16), RELAY_HS_COMPLETE_OK},
      {"only padding", std::vector<uint8_t>(16, 0x10), RELAY_HS_ERROR},
      {"not a block multiple", with_tail(0x02, 2), RELAY_HS_ERROR},
      {"empty cipher text", {}, RELAY_HS_ERROR},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Device d(0);
    EXPECT_EQ(d.handle(raw(&d.rs, c.plain)), c.want) << c.name;
  }
  // RELAY_HS_ERROR also stands for a bad body, so the log text, with 0x11 printed as 17, confirms
  // that the padding check made the decision.
  LogCapture log;
  Device d(0);
  d.handle(raw(&d.rs, with_tail(0x11, 16)));
  EXPECT_TRUE(log.has("padding size [17] error when decrypt\n")) << log.text();
}

TEST(RelayData, DatagramsUpTo2040BytesFitTheDataMessage) {
  Device d(0);
  // One byte more than the limit, so that the oversized call further down still has real data
  // behind its pointer.
  std::vector<uint8_t> dgram(RELAY_DATA_MAX + 1, 0x5A);
  uint8_t buf[RELAY_DATA_BUF];
  // Lengths 1 and 5 need three padding bytes and 2040 needs none; the decoded length must leave
  // the padding out.
  for (int len : {1, 5, RELAY_DATA_MAX}) {
    int off = 0;
    ASSERT_EQ(relay_session_encode_data(&d.rs, dgram.data(), len, buf, sizeof buf, &off), 0) << len;
    int n = 0;
    const uint8_t* v = relay_session_decode_data(&d.rs, buf, static_cast<size_t>(off), &n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(n, len);
    // The result points into the received buffer, after the 4-byte root header and the 4-byte
    // child header. It is valid only as long as that buffer is.
    EXPECT_EQ(v, buf + 8);
  }
  int off = 0;
  EXPECT_EQ(
      relay_session_encode_data(&d.rs, dgram.data(), RELAY_DATA_MAX + 1, buf, sizeof buf, &off),
      -1);
  EXPECT_EQ(relay_session_encode_data(&d.rs, dgram.data(), 0, buf, sizeof buf, &off), -1);
  // Two children of type 7, each 4 + 1 + 3 = 8 bytes, which gives the root length 0x10 = 16.
  const auto two = from_hex("f6000010 0007000161000000 0007000162000000");
  int n = 0;
  const uint8_t* v = relay_session_decode_data(&d.rs, two.data(), two.size(), &n);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 'b');  // the last child 7
  // Three bytes cannot hold the 4-byte root header, so there is no value to point to.
  EXPECT_EQ(relay_session_decode_data(&d.rs, two.data(), 3, &n), nullptr);
}
