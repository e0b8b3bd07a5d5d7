#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/mem/mem_pool.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_view.h"

namespace {

const char* kKey = "0123456789abcdefXYZ";

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  return v;
}

struct Frame {
  std::vector<uint8_t> bytes;
};

Frame pack(int32_t src, const char* ver, const char* data, int32_t pro, uint32_t num, uint32_t t) {
  uint8_t* out = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(envelope_pack(src, ver, kKey, data, pro, num, t, &out, &len), 0);
  Frame f{std::vector<uint8_t>(out, out + len)};
  Free(out);
  return f;
}

std::string open(int32_t src, const char* ver, const std::vector<uint8_t>& f, int* rc = nullptr) {
  char* text = nullptr;
  int r = envelope_parse(src, ver, kKey, f.data(), (uint32_t)f.size(), &text);
  if (rc) *rc = r;
  std::string s = text ? text : "";
  Free(text);
  return s;
}

// Frame written independently with the cloud double's packer (python3-cryptography + zlib).
const char* kGolden22 =
    "322e32e1b09ca0010203040000000132a00750fd9d177e8036b64beee4a3d280d8ec1cdb6e2ac831883039ed6f4dc3"
    "bbeb9aeb5a767f"
    "2b0b6464013a8bf940828d77d4ddb367eb968875b8e963d957";

TEST(Envelope, Mqtt22MatchesTheCloudPeerInBothDirections) {
  auto golden = unhex(kGolden22);
  EXPECT_EQ(open(PACK_SRC_MQTT, "2.2", golden),
            R"({"protocol":5,"t":1700000000,"data":{"dps":{"1":true}}})");
  Frame f = pack(PACK_SRC_MQTT, "2.2", R"({"dps":{"1":true}})", 5, 0x01020304, 1700000000);
  EXPECT_EQ(f.bytes, golden);
}

TEST(Envelope, CrcGuardsMqttButNotLan) {
  Frame f = pack(PACK_SRC_MQTT, "2.2", R"({"a":1})", 4, 9, 100);
  for (size_t pos : {7u, 11u, 15u, (unsigned)f.bytes.size() - 1}) {
    auto bad = f.bytes;
    bad[pos] ^= 0x01;
    int rc = 0;
    open(PACK_SRC_MQTT, "2.2", bad, &rc);
    EXPECT_EQ(rc, OPRT_ENVELOPE_CRC) << pos;
  }
  // The frame's own version bytes are not consulted.
  auto other = f.bytes;
  memcpy(other.data(), "9.9", 3);
  EXPECT_EQ(open(PACK_SRC_MQTT, "2.2", other), R"({"protocol":4,"t":100,"data":{"a":1}})");

  Frame lan = pack(PACK_SRC_LAN, "3.3", R"({"dps":{"1":true}} trailing)", 4, 7, 55);
  EXPECT_EQ(std::string(lan.bytes.begin() + 3, lan.bytes.begin() + 7), std::string(4, '\0'));
  EXPECT_EQ(open(PACK_SRC_LAN, "3.3", lan.bytes), R"({"dps":{"1":true},"t":55})");
  auto flipped = lan.bytes;
  flipped[8] ^= 1;  // sequence bit: LAN has no CRC, the text still opens
  EXPECT_EQ(open(PACK_SRC_LAN, "3.3", flipped), R"({"dps":{"1":true},"t":55})");
}

TEST(Envelope, MalformedFramesAreRefused) {
  Frame f = pack(PACK_SRC_MQTT, "2.2", R"({"a":1})", 4, 9, 100);
  int rc = 0;
  struct Case {
    std::vector<uint8_t> frame;
    int want;
  } cases[] = {
      {std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + 14), -2},              // too short
      {std::vector<uint8_t>(f.bytes.begin(), f.bytes.end() - 3), OPRT_ENVELOPE_CRC},  // truncated
  };
  for (auto& c : cases) {
    open(PACK_SRC_MQTT, "2.2", c.frame, &rc);
    EXPECT_EQ(rc, c.want);
  }
  // 15 bytes with a matching CRC: nothing to decrypt, no brace.
  std::vector<uint8_t> empty = {'2', '.', '2', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 7; i < empty.size(); i++) {
    crc ^= empty[i];
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  crc ^= 0xFFFFFFFFu;
  empty[3] = crc >> 24, empty[4] = crc >> 16, empty[5] = crc >> 8, empty[6] = crc;
  open(PACK_SRC_MQTT, "2.2", empty, &rc);
  EXPECT_EQ(rc, -1);

  // A wrong key decrypts to noise without a closing brace (or a NUL inside): refused.
  char* text = nullptr;
  EXPECT_NE(envelope_parse(PACK_SRC_MQTT, "2.2", "ffffffffffffffff", f.bytes.data(), f.bytes.size(),
                           &text),
            0);
  EXPECT_EQ(text, nullptr);
  // Unknown own version, unknown source, missing key.
  EXPECT_EQ(envelope_parse(PACK_SRC_MQTT, "3.3", kKey, f.bytes.data(), f.bytes.size(), &text), -1);
  EXPECT_EQ(envelope_parse(7, "2.2", kKey, f.bytes.data(), f.bytes.size(), &text), -1);
  EXPECT_EQ(envelope_parse(PACK_SRC_MQTT, "2.2", "short", f.bytes.data(), f.bytes.size(), &text),
            -1);
}

// The text with its PKCS#7 padding, as the signed family hands it back.
std::string padded(const std::string& text) {
  const size_t pad = 16 - text.size() % 16;
  return text + std::string(pad, static_cast<char>(pad));
}

// A signed-family frame around any plain text, NUL-terminated.
std::vector<uint8_t> signed_frame(int32_t src, const char* ver, const std::string& plain) {
  std::string ct;
  EXPECT_EQ(
      sdk_aes128_ecb_encrypt(reinterpret_cast<const uint8_t*>(kKey),
                             reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), ct),
      0);
  const std::string b64 = sdk_base64_encode(reinterpret_cast<const uint8_t*>(ct.data()), ct.size());
  const std::string frame =
      std::string(ver) +
      sdk_md5_mid16("data=" + b64 + "||" + (src == PACK_SRC_MQTT ? "pv=" : "lpv=") + ver + "||" +
                    kKey) +
      b64;
  std::vector<uint8_t> f(frame.begin(), frame.end());
  f.push_back(0);
  return f;
}

TEST(Envelope, SignedFamilyChecksItsSignature) {
  Frame f = pack(PACK_SRC_MQTT, "2.1", R"({"a":1})", 4, 3, 10);
  f.bytes.push_back(0);  // the text frame is NUL-terminated
  EXPECT_EQ(open(PACK_SRC_MQTT, "2.1", f.bytes),
            padded(R"({"protocol":4,"t":10,"data":{"a":1},"s":3})"));
  auto bad = f.bytes;
  // Replace one Base64 block by another valid one: decrypts, but the signature fails.
  std::swap(bad[19], bad[20]);
  int rc = 0;
  open(PACK_SRC_MQTT, "2.1", bad, &rc);
  EXPECT_EQ(rc, -1);
  // Shorter than signature + one Base64 quantum.
  std::vector<uint8_t> tiny(f.bytes.begin(), f.bytes.begin() + 20);
  open(PACK_SRC_MQTT, "2.1", tiny, &rc);
  EXPECT_EQ(rc, -2);
  Frame lan = pack(PACK_SRC_LAN, "3.1", R"({"x":2})", 0, 4, 11);
  lan.bytes.push_back(0);
  EXPECT_EQ(open(PACK_SRC_LAN, "3.1", lan.bytes), padded(R"({"x":2,"t":11,"s":4})"));
}

// The signed family hands back the decrypted text whole, padding included, and looks for no
// brace; the CRC family cuts after the last "}". The padding harms no reader: the MQTT decoder
// (and the LAN commands, which parse the same way) read the JSON value and stop there.
TEST(Envelope, SignedFamilyKeepsItsPaddingAndEveryReaderStillParses) {
  struct Case {
    int32_t src;
    const char* ver;
    std::string plain;
  } cases[] = {
      {PACK_SRC_MQTT, "2.1", R"({"protocol":5,"t":7,"data":{"dps":{"1":true}},"s":2})"},
      {PACK_SRC_MQTT, "2.1", R"({"protocol":4,"t":1,"data":{"abcdefgh":1},"s":1})"},  // 48: 16 more
      {PACK_SRC_LAN, "3.1", "[1,2]"},  // no brace: handed back all the same
      {PACK_SRC_LAN, "3.1", ""},       // a whole block of padding
  };
  for (const Case& c : cases) {
    int rc = -9;
    EXPECT_EQ(open(c.src, c.ver, signed_frame(c.src, c.ver, c.plain), &rc), padded(c.plain))
        << c.plain;
    EXPECT_EQ(rc, 0) << c.plain;
  }

  GW_VIEW_S old = gw_view_get(), v = old;
  std::snprintf(v.pv, sizeof v.pv, "2.1");
  std::snprintf(v.local_key, sizeof v.local_key, "%s", kKey);
  gw_view_set(&v);
  Frame f = pack(PACK_SRC_MQTT, "2.1", R"({"dps":{"104":false}})", 5, 8, 1700000000);
  f.bytes.push_back(0);
  char* text = nullptr;
  cJSON* root = mqc_decode_message(f.bytes.data(), (uint32_t)f.bytes.size(), &text);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::string(text),
            padded(R"({"protocol":5,"t":1700000000,"data":{"dps":{"104":false}},"s":8})"));
  EXPECT_EQ(cJSON_GetObjectItem(root, "protocol")->valueint, 5);
  EXPECT_TRUE(cJSON_IsFalse(
      cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "dps"), "104")));
  cJSON_Delete(root);
  Free(text);
  gw_view_set(&old);
}

}  // namespace

#include "cloud/mqtt/mqc_app.h"

namespace {
TEST(Envelope, ReplayWindowRefusesOldSequencesWhenOn) {
  Frame f9 = pack(PACK_SRC_MQTT, "2.2", R"({"a":1})", 5, 9, 100);
  Frame f10 = pack(PACK_SRC_MQTT, "2.2", R"({"a":1})", 5, 10, 100);
  int rc = 0;
  open(PACK_SRC_MQTT, "2.2", f9.bytes, &rc);
  open(PACK_SRC_MQTT, "2.2", f9.bytes, &rc);
  EXPECT_EQ(rc, 0);  // off by default
  mqc_replay_enable(true);
  open(PACK_SRC_MQTT, "2.2", f9.bytes, &rc);
  EXPECT_EQ(rc, 0);
  open(PACK_SRC_MQTT, "2.2", f9.bytes, &rc);
  EXPECT_EQ(rc, OPRT_STALE_SEQ);
  open(PACK_SRC_MQTT, "2.2", f10.bytes, &rc);
  EXPECT_EQ(rc, 0);
  open(PACK_SRC_MQTT, "2.2", f9.bytes, &rc);
  EXPECT_EQ(rc, OPRT_STALE_SEQ);
  mqc_replay_enable(false);
}
}  // namespace
