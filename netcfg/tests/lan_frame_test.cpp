// The LAN frame codec: the heart-beat vectors byte for byte, the stream scanner's resync rules,
// the datagram checks of UDP 6669 and the access-point provisioning payload.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/crypto/crc.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_ap_codec.h"
#include "netcfg/lan/lan_frame.h"
#include "netcfg_test_util.h"

namespace {

using nct::Bytes;
using nct::hex;
using nct::phone_frame;

// The frames the scanner hands out, as "fr_num/fr_type/payload".
std::vector<std::string> scan(const Bytes& b, size_t* done = nullptr) {
  std::vector<std::string> out;
  // The callback captures nothing, so the result vector reaches it through the void* argument. The
  // scanner's return value is the number of input bytes it is finished with; the caller keeps the
  // remainder.
  const size_t d = netcfg::lan_frame_scan(
      b.data(), b.size(),
      [](const LAN_FRAME_S* f, void* arg) {
        // The payload is copied by data_len because it carries no terminator of its own. An empty
        // payload leaves the text ending in a slash, as in "1/9/".
        static_cast<std::vector<std::string>*>(arg)->push_back(
            std::to_string(f->fr_num) + "/" + std::to_string(f->fr_type) + "/" +
            std::string(reinterpret_cast<const char*>(f->data), f->data_len));
      },
      &out);
  if (done) *done = d;
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LanFrame, HeartBeatVectorsByteForByte) {
  // Both vectors have no payload, yet their len fields differ. The phone's is 8, for the CRC and
  // the suffix; the device's is 12, because a 4-byte return code comes before the payload. That
  // makes the frames 24 and 28 bytes long, len + 16 in each case.
  const Bytes request = hex("000055aa00000001000000090000000872e818610000aa55");
  const Bytes reply = hex("000055aa00000000000000090000000c00000000b051ab030000aa55");
  EXPECT_EQ(phone_frame(1, 9, {}), request);  // the vector is what a phone writes
  EXPECT_EQ(scan(request), std::vector<std::string>{"1/9/"});
  int len = 0;
  uint8_t* f = __mlp_gw_send_da(0, 9, 0, nullptr, 0, &len);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Bytes(f, f + len), reply);
  // The frame builder hands over a pool buffer, which the caller releases with Free.
  Free(f);
  // With no payload the CRC covers just the 16 header bytes, prefix included, and is stored
  // big-endian right behind them.
  EXPECT_EQ(hash_crc32(request.data(), 16), 0x72e81861u);  // zlib's CRC-32
}

TEST(LanFrame, ScannerResynchronisesAndKeepsAnIncompleteFrame) {
  const Bytes a = phone_frame(1, 10, nct::bytes("AA")), b = phone_frame(2, 12, nct::bytes("BBB"));
  Bytes bad_crc = phone_frame(3, 9, {});
  bad_crc[20] ^= 1;
  Bytes bad_tail = phone_frame(4, 9, nct::bytes("0123456789"));
  // Only the last suffix byte changes, so the header, payload and CRC of this frame still agree.
  bad_tail.back() ^= 1;
  struct Case {
    const char* what;
    Bytes in;
    std::vector<std::string> frames;
    size_t left;  // bytes kept for the next receive
  } cases[] = {
      {"two frames in one receive", cat({a, b}), {"1/10/AA", "2/12/BBB"}, 0},
      {"garbage before a prefix", cat({nct::bytes("\x01\x02\x00\x00\x55"), a}), {"1/10/AA"}, 0},
      {"bad CRC dropped, next found", cat({bad_crc, b}), {"2/12/BBB"}, 0},
      {"bad suffix, next found", cat({bad_tail, a}), {"1/10/AA"}, 0},
      {"split frame waits", Bytes(a.begin(), a.begin() + 20), {}, 20},
      {"whole then split", cat({b, Bytes(a.begin(), a.end() - 1)}), {"2/12/BBB"}, a.size() - 1},
      {"len below 8 drops the rest", cat({phone_frame(5, 9, {}, 7), a}), {}, 0},
      {"len over 4079 drops the rest", cat({phone_frame(5, 9, {}, 4080), a}), {}, 0},
  };
  for (const Case& c : cases) {
    size_t done = 0;
    EXPECT_EQ(scan(c.in, &done), c.frames) << c.what;
    // What remains is the input size less the bytes consumed. Frame a is 26 bytes, so its first 20
    // are all kept, and after a whole b the 25 bytes of a cut-off a are kept. A len outside 8 to
    // 4079 leaves nothing, even though a good frame follows it.
    EXPECT_EQ(c.in.size() - done, c.left) << c.what;
  }
}

TEST(LanFrame, DatagramOfUdp6669) {
  const Bytes ok = phone_frame(1, 1, {});
  Bytes wrong_prefix = ok;
  wrong_prefix[2] = 0x11;  // the prefix is not examined; the CRC covers it, so fix that
  // The payload is empty, so the CRC runs over bytes 0 to 15 and is written to 16 to 19, high byte
  // first.
  const uint32_t crc = hash_crc32(wrong_prefix.data(), 16);
  for (int i = 0; i < 4; ++i) wrong_prefix[16 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  Bytes bad_tail = ok;
  bad_tail[23] = 0;
  Bytes bad_crc = ok;
  // Byte 17 lies inside the CRC field; the suffix stays intact, so the CRC is the only thing
  // wrong.
  bad_crc[17] ^= 0xFF;
  Bytes longer = ok;
  longer.push_back(0);  // len + 16 shorter than the datagram: the CRC would run over stale bytes
  struct Case {
    const char* what;
    Bytes in;
    int result;
  } cases[] = {
      {"24 bytes", ok, 0},
      {"prefix ignored", wrong_prefix, 0},
      {"bad suffix", bad_tail, -1},
      {"bad CRC", bad_crc, -1},
      {"23 bytes", Bytes(ok.begin(), ok.end() - 1), -1},
      {"len + 16 above 256", phone_frame(1, 1, {}, 241), -1},
      {"len below 8", phone_frame(1, 1, {}, 4), -1},
      {"datagram longer than the frame", longer, -1},
      {"256 bytes", phone_frame(1, 1, Bytes(232, 'x')), 0},
  };
  for (const Case& c : cases) {
    LAN_FRAME_S f;
    // The limit of 256 applies to the whole frame, len + 16. A len of 241 would make 257 and is
    // refused, while 232 payload bytes give a len of 240 and exactly 256.
    EXPECT_EQ(netcfg::lan_frame_open_datagram(c.in.data(), c.in.size(), 256, &f), c.result)
        << c.what;
  }
}

TEST(LanFrame, AccessPointProvisioningPayload) {
  uint8_t ap[16];
  lan_key_ap(ap);
  // Each string is one character over its field's limit: 32 for the SSID, 16 for the token, 64 for
  // the password.
  const std::string long_ssid(33, 's'), long_token(17, 't'), long_pw(65, 'p');
  struct Case {
    const char* what;
    uint32_t fr_type;
    std::string json;
    int result;
    const char* ssid = "";
    const char* passwd = "";
    const char* token = "";
  } cases[] = {
      {"plain with password", 1, R"({"ssid":"home","passwd":"pw123456","token":"AYabcd1234wxyz"})",
       0, "home", "pw123456", "AYabcd1234wxyz"},
      {"no password", 1, R"({"ssid":"home","token":"AYabcd1234wxyz"})", 0, "home", "",
       "AYabcd1234wxyz"},
      {"empty password", 20, R"({"ssid":"home","passwd":"","token":"AY12"})", 0, "home", "",
       "AY12"},
      {"encrypted", 20, R"({"ssid":"café net","passwd":"x","token":"AY"})", 0, "café net", "x",
       "AY"},
      {"no token", 1, R"({"ssid":"home"})", -1},
      {"not JSON", 1, "", -1},
      {"other type", 9, R"({"ssid":"home","token":"AY"})", -1},
      {"SSID over 32", 1, R"({"ssid":")" + long_ssid + R"(","token":"AY"})", -1},
      {"token over 16", 1, R"({"ssid":"h","token":")" + long_token + R"("})", -1},
      {"password over 64", 1, R"({"ssid":"h","token":"AY","passwd":")" + long_pw + R"("})", -1},
  };
  for (const Case& c : cases) {
    // Type 20 carries its JSON encrypted under the access-point key; the other types in the table
    // send it in clear.
    const Bytes payload = c.fr_type == 20 ? nct::ecb_encrypt(ap, c.json) : nct::bytes(c.json);
    const Bytes d = phone_frame(7, c.fr_type, payload);
    // A fresh result for each row keeps values parsed from an earlier row out of the comparison.
    netcfg::LanApResult r;
    ASSERT_EQ(netcfg::lan_ap_datagram_parse(d.data(), d.size(), ap, &r), c.result) << c.what;
    // Rejected rows give no expected strings, so the fields are compared only after a successful
    // parse.
    if (c.result != 0) continue;
    EXPECT_EQ(r.ssid, c.ssid) << c.what;
    EXPECT_EQ(r.passwd, c.passwd) << c.what;
    EXPECT_EQ(r.token, c.token) << c.what;
  }
  // Under another key the text does not come out.
  uint8_t other[16];
  lan_key_default(other);
  // The CRC is computed over this ciphertext, so the frame itself is well formed and the refusal
  // has to come from the payload.
  const Bytes d = phone_frame(7, 20, nct::ecb_encrypt(other, R"({"ssid":"h","token":"AY"})"));
  netcfg::LanApResult r;
  EXPECT_EQ(netcfg::lan_ap_datagram_parse(d.data(), d.size(), ap, &r), -1);
}

TEST(LanFrame, PayloadCipherCutsAfterTheLastBrace) {
  uint8_t key[16];
  lan_key_default(key);
  // The extra text is encrypted along with the JSON, so the cut can only happen after decryption.
  const Bytes c = nct::ecb_encrypt(key, R"({"a":1}trailing)");
  char* out = nullptr;
  ASSERT_EQ(__lan_parse_data(c.data(), static_cast<uint32_t>(c.size()), key, &out), 0);
  EXPECT_STREQ(out, R"({"a":1})");
  // On success the text comes back in a pool buffer that the caller must release with Free.
  Free(out);
  const Bytes none = nct::ecb_encrypt(key, "no brace here");
  EXPECT_EQ(__lan_parse_data(none.data(), static_cast<uint32_t>(none.size()), key, &out), -1);
  EXPECT_NE(__lan_parse_data(c.data(), 5, key, &out), 0);  // not whole blocks
}

// The keys of this build are the ones the phone's stand-in reads.
TEST(LanFrame, KeysMatchThePublishedVectors) {
  std::ifstream f(std::string(GW_SOURCE_DIR) + "/sim/phone/netcfg_vectors.json");
  // The empty braces stand for the end-of-stream iterator. A file that cannot be opened yields an
  // empty text, which fails to parse and stops the test at the check below.
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  cJSON* v = cJSON_Parse(text.c_str());
  ASSERT_NE(v, nullptr);
  const cJSON* keys = cJSON_GetObjectItem(v, "keys");
  auto hex_of = [](const uint8_t* k) {
    char s[33];
    // Each call writes two digits and a terminator that the next call overwrites. The last one
    // starts at offset 30 and ends with the terminator at 32, which fills s exactly.
    for (int i = 0; i < 16; ++i) snprintf(s + 2 * i, 3, "%02x", k[i]);
    return std::string(s);
  };
  uint8_t k[16];
  const struct {
    const char* name;
    void (*get)(uint8_t*);
  } all[] = {{"lan_default", lan_key_default},
             {"discovery", lan_key_discovery},
             {"ap", lan_key_ap},
             {"ez", ez_password_key}};
  for (const auto& e : all) {
    e.get(k);
    EXPECT_EQ(hex_of(k), cJSON_GetObjectItem(cJSON_GetObjectItem(keys, e.name), "key")->valuestring)
        << e.name;
  }
  const cJSON* hb = cJSON_GetObjectItem(v, "heart_beat");
  // These are the reply bytes that the heart-beat test expects from the device's frame builder, so
  // the vector file and the codec are held to the same frame.
  EXPECT_EQ(hex(cJSON_GetObjectItem(hb, "reply")->valuestring),
            hex("000055aa00000000000000090000000c00000000b051ab030000aa55"));
  // The valuestring pointers belong to the parsed tree, so it is deleted only after the last
  // comparison.
  cJSON_Delete(v);
  // A seed setting replaces the built-in one.
  nct::Setting s("GW_LAN_AP_KEY_SEED", "00112233445566778899aabbccddeeff");
  uint8_t changed[16], built_in[16];
  lan_key_ap(changed);
  // The seed has to be read on each call: a key cached by the first call would make the two equal.
  // Clearing the variable early does not disturb the Setting object, whose destructor still
  // restores whatever was set before the test.
  unsetenv("GW_LAN_AP_KEY_SEED");
  lan_key_ap(built_in);
  EXPECT_NE(hex_of(changed), hex_of(built_in));
}

}  // namespace
