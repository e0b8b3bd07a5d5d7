// The RTC library through its API on its own threads: option clamps, signaling in and out, session
// refusals and lifecycle, connection logs, and the codecs of relay frames and P2P datagrams.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2plib/kcp/ikcp_codec.h"
#include "p2plib/rtc/rtc_datagram.h"
#include "p2plib/rtc/rtc_internal.h"
#include "p2plib/rtc/rtc_relay_frame.h"
#include "relay_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDev = "i18dev";
constexpr const char* kTurnSecret = "TurnCredSecret77";
constexpr const char* kRelaySecret = "RelayCredSecret88";
constexpr const char* kAuth = "AuthProofSecret99";
constexpr int kWaitMs = 20000;

struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out, logs;
  int auth_result = 0;
};
Captured* g_cap = nullptr;

void rtc_on_signaling(const char*, const char* msg, int len) {
  std::lock_guard<std::mutex> lk(g_cap->mu);
  g_cap->out.emplace_back(msg, static_cast<size_t>(len));
  g_cap->cv.notify_all();
}
void rtc_on_log(const char* text, int len) {
  std::lock_guard<std::mutex> lk(g_cap->mu);
  g_cap->logs.emplace_back(text, static_cast<size_t>(len));
  g_cap->cv.notify_all();
}
int on_auth(const char*, int, const char*, int) {
  return g_cap->auth_result;
}

// The library started with capturing callbacks; stopped when the test ends.
class RtcLib : public ::testing::Test {
 protected:
  Captured cap;
  relaytest::LogCapture lines;
  vexo_p2p_rtc_opt_t opt{};

  void SetUp() override {
    g_cap = &cap;
    snprintf(opt.local_id, sizeof opt.local_id, "%s", kDev);
    opt.cb.signaling = rtc_on_signaling;
    opt.cb.log = rtc_on_log;
    opt.cb.auth = on_auth;
    opt.max_channel_number = 4;
    opt.max_session_number = 8;
    opt.video_bitrate_kbps = 1000;
  }
  void start() { ASSERT_EQ(vexo_p2p_rtc_init(&opt), 0); }
  void TearDown() override {
    vexo_p2p_rtc_deinit();
    g_cap = nullptr;
  }
  // Waits for an outgoing message containing text; "" on time-out. The time-outs are far longer
  // than a loaded machine takes: a passing test never waits them out.
  std::string wait_out(const std::string& text, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lk(cap.mu);
    std::string found;
    cap.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (const auto& m : cap.out)
        if (m.find(text) != std::string::npos) found = m;
      return !found.empty();
    });
    return found;
  }
  std::string wait_log(const std::string& text, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lk(cap.mu);
    std::string found;
    cap.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (const auto& m : cap.logs)
        if (m.find(text) != std::string::npos) found = m;
      return !found.empty();
    });
    return found;
  }
  // Outgoing messages that contain every one of parts.
  int count_out(const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> lk(cap.mu);
    return count_locked(parts);
  }
  // Waits until at least n outgoing messages contain every one of parts.
  bool wait_count(const std::vector<std::string>& parts, int n, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lk(cap.mu);
    return cap.cv.wait_for(lk, std::chrono::milliseconds(ms),
                           [&] { return count_locked(parts) >= n; });
  }
  int count_locked(const std::vector<std::string>& parts) const {
    int n = 0;
    for (const auto& m : cap.out) {
      bool all = true;
      for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  // Waits until the session of handle h has left the library's list.
  static bool wait_gone(int h, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (vexo_p2p_rtc_check_alive(h) != -11) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Waits until the library's log holds text.
  bool wait_line(const std::string& text, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!lines.has(text)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static void feed(const std::string& msg) {
    ASSERT_EQ(vexo_p2p_rtc_set_signaling(kDev, msg.c_str(), static_cast<int>(msg.size())), 0);
  }
};

std::string offer(const std::string& sid, const std::string& mode, const std::string& sdp,
                  const std::string& tokens, const std::string& to = kDev) {
  cJSON* root = cJSON_CreateObject();
  cJSON* h = cJSON_AddObjectToObject(root, "header");
  cJSON_AddStringToObject(h, "from", "phone1");
  cJSON_AddStringToObject(h, "to", to.c_str());
  cJSON_AddStringToObject(h, "sessionid", sid.c_str());
  cJSON_AddStringToObject(h, "type", "offer");
  cJSON* m = cJSON_AddObjectToObject(root, "msg");
  cJSON_AddStringToObject(m, "sdp", sdp.c_str());
  if (!mode.empty()) cJSON_AddStringToObject(m, "mode", mode.c_str());
  cJSON_AddStringToObject(m, "auth", kAuth);
  cJSON* t = cJSON_Parse(("{" + tokens + "}").c_str());
  cJSON* e;
  while ((e = t ? t->child : nullptr))
    cJSON_AddItemToObject(m, e->string, cJSON_DetachItemViaPointer(t, e));
  cJSON_Delete(t);
  char* text = cJSON_PrintUnformatted(root);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

const std::string kStunOnly = R"("token":[{"urls":"stun:127.0.0.1:9"}])";
const std::string kWebrtcSdp =
    "v=0\r\na=group:BUNDLE 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:IcePwdSecretValue1234567\r\na=fingerprint:sha-256 00:11\r\na=rtpmap:96 "
    "H264/90000\r\n";
const std::string kP2pSdp =
    "v=0\r\na=group:BUNDLE vexo0\r\nm=application 9 vexo 6001\r\na=mid:vexo0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:IcePwdSecretValue1234567\r\n"
    "a=aes-key:00112233445566778899aabbccddeeff\r\n";

// The connection log's eleven channel arrays, one entry per data channel and the extra one.
void expect_channel_arrays(const std::string& log, int entries) {
  cJSON* root = cJSON_Parse(log.c_str());
  const cJSON* info = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "close"), "channel_info");
  int arrays = 0;
  const cJSON* a;
  cJSON_ArrayForEach(a, info) {
    arrays++;
    EXPECT_EQ(cJSON_GetArraySize(a), entries) << a->string;
  }
  EXPECT_EQ(arrays, 11);
  cJSON_Delete(root);
}

}  // namespace

TEST(RtcOptions, ClampsFollowTheTable) {
  auto ctx = std::make_unique<rtc_ctx_t>();
  vexo_p2p_rtc_opt_t o{};
  o.max_channel_number = 4;
  o.max_session_number = 5000;
  const uint32_t snd[] = {4096, 132422, 132422, 132422, 9, 9, 9, 9};
  const uint32_t rcv[] = {4096, 1024, 32768, 1024, 9, 9, 9, 9};
  memcpy(o.max_send_buffer_size, snd, sizeof snd);
  memcpy(o.max_recv_buffer_size, rcv, sizeof rcv);
  o.video_bitrate_kbps = 100;
  ctx_init_options(ctx.get(), &o);
  const uint32_t want_snd[] = {51200, 512000, 132422, 512000, 0, 0, 0, 0};
  const uint32_t want_rcv[] = {51200, 512000, 51200, 512000, 0, 0, 0, 0};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(ctx->opt.max_send_buffer_size[i], want_snd[i]) << i;
    EXPECT_EQ(ctx->opt.max_recv_buffer_size[i], want_rcv[i]) << i;
  }
  EXPECT_EQ(ctx->opt.max_session_number, 1024u);
  EXPECT_EQ(ctx->opt.video_bitrate_kbps, 600u);
  o.max_channel_number = 12;
  o.video_bitrate_kbps = 9000;
  o.max_send_buffer_size[0] = 900000;
  ctx_init_options(ctx.get(), &o);
  EXPECT_EQ(ctx->opt.max_channel_number, 8u);
  EXPECT_EQ(ctx->opt.video_bitrate_kbps, 4000u);
  EXPECT_EQ(ctx->opt.max_send_buffer_size[0], 819200u);
}

TEST_F(RtcLib, CallsBeforeInitFailAndListenBreakBeforeListenReturnsAtOnce) {
  EXPECT_EQ(vexo_p2p_rtc_close(1, 0), -1);
  EXPECT_EQ(vexo_p2p_rtc_listen(), -1);
  EXPECT_EQ(vexo_p2p_rtc_set_signaling(nullptr, "{}", 2), -1);
  start();
  EXPECT_EQ(vexo_p2p_rtc_init(&opt), 0);  // a second init keeps the first
  EXPECT_EQ(vexo_p2p_rtc_listen_break(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vexo_p2p_rtc_listen(), -16);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(vexo_p2p_rtc_close(77, 0), 0);  // no such handle: nothing happens
  uint32_t len = 10;
  char buf[10];
  EXPECT_EQ(vexo_p2p_rtc_recv(77, 0, buf, &len, 0), -11);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(vexo_p2p_rtc_get_version(), 0xf4030301u);
}

// An offer longer than the old 8191-byte limit (a browser's, with its candidates inline) is
// answered.
TEST_F(RtcLib, LongOfferWithInlineCandidatesIsAnswered) {
  start();
  std::string sdp = kWebrtcSdp;
  for (int i = 0; i < 300; i++)
    sdp += "a=candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 198.18.9." +
           std::to_string(i % 250) + " " + std::to_string(40000 + i) + " typ host generation 0\r\n";
  const std::string msg = offer("long1", "webrtc", sdp, kStunOnly);
  ASSERT_GT(msg.size(), 16000u);
  feed(msg);
  const std::string answer = wait_out("\"type\":\"answer\"");
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer.find("a=setup:active"), std::string::npos);
  EXPECT_NE(answer.find("a=fingerprint:sha-256 "), std::string::npos);
}

TEST_F(RtcLib, RefusalsCarryTheirReason) {
  opt.max_session_number = 1;
  start();
  // A P2P offer without a session key would carry data in the clear.
  feed(offer("nokey", "", "v=0\r\nm=application 9 vexo 6001\r\n", kStunOnly));
  std::string d = wait_out("\"type\":\"disconnect\"");
  ASSERT_FALSE(d.empty());
  EXPECT_NE(d.find("\"close_reason\":0"), std::string::npos);
  EXPECT_NE(d.find("\"sessionid\":\"nokey\""), std::string::npos);
  // An offer for another device is dropped; one without any token too.
  feed(offer("other", "", kP2pSdp, kStunOnly, "someone-else"));
  feed(offer("notoken", "", kP2pSdp, ""));
  // The table holds one session: the second offer is refused with 12.
  feed(offer("first", "", kP2pSdp, kStunOnly));
  ASSERT_FALSE(wait_out("\"sessionid\":\"first\"").empty());
  feed(offer("second", "", kP2pSdp, kStunOnly));
  d = wait_out("\"sessionid\":\"second\"");
  EXPECT_NE(d.find("\"close_reason\":12"), std::string::npos);
  EXPECT_TRUE(wait_out("\"sessionid\":\"other\"", 200).empty());
  EXPECT_TRUE(wait_out("\"sessionid\":\"notoken\"", 200).empty());
  // A repeated offer makes the session answer again instead of a second session. An incoming
  // session that has the phone's credentials sends its answer again only when asked so.
  ASSERT_TRUE(wait_count({"\"sessionid\":\"first\"", "\"type\":\"answer\""}, 1));
  ASSERT_EQ(count_out({"\"sessionid\":\"first\"", "\"type\":\"answer\""}), 1);
  feed(offer("first", "", kP2pSdp, kStunOnly));
  EXPECT_TRUE(lines.has("got repeated offer, drop"));
  EXPECT_TRUE(wait_count({"\"sessionid\":\"first\"", "\"type\":\"answer\""}, 2));
  EXPECT_EQ(count_out({"\"sessionid\":\"first\"", "\"type\":\"disconnect\""}), 0);
}

// DTLS travels over ICE alone: a WebRTC offer with relays only fails at once, with its reason.
TEST_F(RtcLib, WebrtcOverRelaysOnlyFailsAtOnceWithReasonTen) {
  start();
  const auto t0 = std::chrono::steady_clock::now();
  feed(offer(
      "relayonly", "webrtc", kWebrtcSdp,
      R"("udp_token":{"urls":["udp4:127.0.0.1:9"],"domain":"d","sessionId":"s","username":"u","credential":"c"})"));
  const std::string d = wait_out("\"type\":\"disconnect\"");
  ASSERT_FALSE(d.empty());
  EXPECT_NE(d.find("\"close_reason\":10"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(RtcLib, FailedAuthorisationEndsWithReasonSevenAndPostsTheLog) {
  cap.auth_result = -1;
  start();
  feed(offer("noauth", "webrtc", kWebrtcSdp, kStunOnly));
  const std::string d = wait_out("\"type\":\"disconnect\"");
  EXPECT_NE(d.find("\"close_reason\":7"), std::string::npos);
  const std::string log = wait_log("\"type\":\"connection\"");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("\"connection_type\":\"webrtc\""), std::string::npos);
  EXPECT_NE(log.find("\"role\":\"callee\""), std::string::npos);
  EXPECT_NE(log.find("\"connected\":-1"), std::string::npos);
  EXPECT_NE(log.find("\"lan\":-1"), std::string::npos);
  expect_channel_arrays(log, 0);  // WebRTC sessions have no data channels
}

// A P2P session whose cipher contexts could not all be made gives the AES hooks back only what
// they made.
TEST_F(RtcLib, AP2pSessionWithoutAllItsCipherContextsDestroysOnlyThoseMade) {
  static std::mutex mu;
  static std::set<void*> live;
  static int foreign = 0;
  live.clear();
  foreign = 0;
  opt.cb.aes.on_create = [](void** ctx, const char*, const char*, const uint8_t*, int) {
    std::lock_guard<std::mutex> lk(mu);
    if (live.size() == 3) return -1;  // the second channel's decryption context fails
    *ctx = new int(0);
    live.insert(*ctx);
    return 0;
  };
  opt.cb.aes.on_destroy = [](void* ctx) {
    std::lock_guard<std::mutex> lk(mu);
    if (live.erase(ctx)) {
      delete static_cast<int*>(ctx);
    } else {
      foreign++;
    }
  };
  opt.cb.aes.on_encrypt = [](void*, int, uint8_t*, const uint8_t*, uint8_t*) { return -1; };
  opt.cb.aes.on_decrypt = [](void*, int, uint8_t*, const uint8_t*, uint8_t*) { return -1; };
  start();
  feed(offer("nocipher", "", kP2pSdp, kStunOnly));
  ASSERT_FALSE(wait_out("\"type\":\"disconnect\"").empty());
  vexo_p2p_rtc_deinit();  // frees the session
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(foreign, 0);
  EXPECT_TRUE(live.empty());
}

// An incoming session that failed is closed by listen, which goes on waiting.
TEST_F(RtcLib, ListenClosesAFailedIncomingSessionAndKeepsWaiting) {
  cap.auth_result = -1;
  start();
  std::atomic<int> got{0};
  std::thread listener([&] { got = vexo_p2p_rtc_listen(); });
  feed(offer("fail1", "webrtc", kWebrtcSdp, kStunOnly));
  ASSERT_FALSE(wait_out("\"type\":\"disconnect\"").empty());
  // Left alone, a failed session stays in the list (-13); closed, it leaves it (-11).
  EXPECT_TRUE(wait_gone(1));
  EXPECT_EQ(got.load(), 0);
  vexo_p2p_rtc_listen_break();
  listener.join();
  EXPECT_EQ(got.load(), -16);
}

// Credentials and proofs reach neither the connection log nor any log line.
TEST_F(RtcLib, SecretsStayOutOfLogs) {
  start();
  const std::string tokens =
      std::string(R"("token":[{"urls":"turn:127.0.0.1:9","username":"turnuser","credential":")") +
      kTurnSecret +
      R"("}],"tcp_token":{"urls":["tcp4:127.0.0.1:9"],"domain":"d","sessionId":"s",)"
      R"("username":"relayuser","credential":")" +
      kRelaySecret + "\"}";
  feed(offer("secret1", "", kP2pSdp, tokens));
  const std::string answer = wait_out("\"type\":\"answer\"");
  ASSERT_FALSE(answer.empty());
  vexo_p2p_rtc_close(1, 3);
  const std::string log = wait_log("\"type\":\"connection\"");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("\"credential\":\"***\""), std::string::npos);
  EXPECT_NE(log.find("\"username\":\"***\""), std::string::npos);
  EXPECT_NE(log.find("\"close_reason_local\":3"), std::string::npos);
  EXPECT_NE(log.find("\"kcp\""), std::string::npos);
  expect_channel_arrays(log, 5);  // four channels and the extra one
  const std::string text = lines.text();
  for (const std::string& secret :
       {std::string(kTurnSecret), std::string(kRelaySecret), std::string(kAuth),
        std::string("IcePwdSecretValue"), std::string("00112233445566778899aabbccddeeff")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RtcLib, ResetWithLiveSessionsClosesThemWithReasonElevenThenTakesTheNewId) {
  start();
  feed(offer("live1", "", kP2pSdp, kStunOnly));
  ASSERT_FALSE(wait_out("\"type\":\"answer\"").empty());
  ASSERT_EQ(vexo_p2p_rtc_reset_local_id("i18new"), 0);
  const std::string d = wait_out("\"type\":\"disconnect\"");
  EXPECT_NE(d.find("\"close_reason\":11"), std::string::npos);
  // The failed session closes itself once its handle is closed; then the new id is in force.
  vexo_p2p_rtc_close(1, 0);
  ASSERT_TRUE(wait_line("local id reset to i18new"));
  const std::string again = offer("live2", "", kP2pSdp, kStunOnly, "i18new");
  feed(again);
  EXPECT_FALSE(wait_out("\"sessionid\":\"live2\"").empty());
}

TEST(RtcRelayFrame, FramesAreTakenWholeAndOversizedOnesNeverBlock) {
  uint8_t frame[64];
  EXPECT_EQ(rtc_relay_frame_encode("hello", 5, frame, sizeof frame), 12);  // 4 + 5 + 3 zero bytes
  EXPECT_EQ(frame[11], 0);
  auto r = std::make_unique<rtc_relay_reassembly>();
  std::vector<std::string> got;
  auto push = [&](const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const int n = std::min<int>(rtc_relay_room(r.get()), static_cast<int>(bytes.size() - at));
      memcpy(r->buf + r->fill, bytes.data() + at, static_cast<size_t>(n));
      rtc_relay_take(r.get(), n, [&](const char* t, int len) {
        got.emplace_back(t, static_cast<size_t>(len));
      });
      at += static_cast<size_t>(n);
    }
  };
  // A frame of another type, then one far larger than any buffer (type 1, 65535 bytes), then a
  // text.
  std::vector<uint8_t> stream = {0, 2, 0, 3, 'x', 'y', 'z', 0};
  std::vector<uint8_t> big = {0, 1, 0xFF, 0xFF};
  big.resize(4 + 65536, 'B');
  stream.insert(stream.end(), big.begin(), big.end());
  const std::string text(5000, 'T');
  std::vector<uint8_t> f(static_cast<size_t>(rtc_relay_frame_size(5000)));
  rtc_relay_frame_encode(text.data(), 5000, f.data(), static_cast<int>(f.size()));
  stream.insert(stream.end(), f.begin(), f.end());
  push(stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], text);
  EXPECT_EQ(r->fill, 0);
  EXPECT_EQ(rtc_relay_frame_encode(text.data(), RTC_RELAY_TEXT_LIMIT, f.data(), 1 << 20), -1);
}

TEST(RtcDatagram, PiecesMacAndChannels) {
  struct Case {
    int n, padded;
  } cases[] = {{1300, 1312}, {16, 32}, {1, 16}, {15, 16}};
  uint8_t in[1400] = {}, out[1420];
  for (const auto& c : cases) EXPECT_EQ(rtc_piece_pad(in, c.n, out), c.padded) << c.n;
  uint8_t plain[32] = {};
  plain[31] = 0x11;
  EXPECT_EQ(rtc_piece_unpadded_len(plain, 32), 0);  // p above 16
  plain[31] = 16;
  EXPECT_EQ(rtc_piece_unpadded_len(plain, 32), 16);
  plain[15] = 16;
  EXPECT_EQ(rtc_piece_unpadded_len(plain, 16), 0);  // p not below the length
  // Encrypted and opened again with the session key.
  const uint8_t key[16] = {1, 2, 3};
  mbedtls_aes_context enc, dec;
  mbedtls_aes_init(&enc);
  mbedtls_aes_init(&dec);
  mbedtls_aes_setkey_enc(&enc, key, 128);
  mbedtls_aes_setkey_dec(&dec, key, 128);
  const char msg[] = "channel data";
  uint8_t padded[32], seg[48] = {}, iv[16] = {9}, back[32];
  const int pl = rtc_piece_pad(reinterpret_cast<const uint8_t*>(msg), 12, padded);
  memcpy(seg, iv, 16);
  mbedtls_aes_crypt_cbc(&enc, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(pl), iv, padded, seg + 16);
  EXPECT_EQ(rtc_piece_open(&dec, seg, 16 + pl, back), 12);
  EXPECT_EQ(memcmp(back, msg, 12), 0);
  EXPECT_EQ(rtc_piece_open(&dec, seg, 16 + pl - 1, back), -1);
  mbedtls_aes_free(&enc);
  mbedtls_aes_free(&dec);
  // MAC over the segments, and the channel of a datagram by its conversation id.
  mbedtls_md_context_t h;
  mbedtls_md_init(&h);
  mbedtls_md_setup(&h, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);
  mbedtls_md_hmac_starts(&h, key, 16);
  uint8_t d[64] = {};
  d[0] = 3;
  ASSERT_EQ(rtc_datagram_seal(&h, d, 24), 0);
  EXPECT_TRUE(rtc_datagram_mac_ok(&h, d, 44));
  EXPECT_EQ(rtc_datagram_channel(d, 44, 4), 3);
  EXPECT_EQ(rtc_datagram_channel(d, 43, 4), -1);  // shorter than a MAC and one header
  d[5] ^= 1;
  EXPECT_FALSE(rtc_datagram_mac_ok(&h, d, 44));
  d[0] = 5;
  EXPECT_EQ(rtc_datagram_channel(d, 44, 4), -1);
  const uint32_t extra = RTC_EXTRA_CONV;
  memcpy(d, &extra, 4);
  EXPECT_EQ(rtc_datagram_channel(d, 44, 4), 4);
  mbedtls_md_free(&h);
}
