// RTC sessions driven step by step on a context without threads: a session that never connects
// runs out its time on the manual clock, and a DTLS peer that shows no certificate is refused.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "p2plib/base/log.h"
#include "p2plib/rtc/rtc_datagram.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

std::vector<std::string> g_logs;
void on_log(const char* text, int len) {
  g_logs.emplace_back(text, static_cast<size_t>(len));
}

rtc_ctx_t* make_ctx() {
  vexo_p2p_rtc_opt_t opt{};
  snprintf(opt.local_id, sizeof opt.local_id, "i18dev");
  opt.cb.log = on_log;
  opt.max_channel_number = 2;
  opt.max_session_number = 4;
  g_logs.clear();
  return ctx_create_threadless(&opt);
}

// Everything queued for the MQTT thread so far.
std::vector<std::string> drain(msg_queue* q) {
  std::vector<std::string> out;
  std::vector<char> buf(MSG_QUEUE_MAX_ITEM + 1);
  for (;;) {
    int topic = 0, len = MSG_QUEUE_MAX_ITEM;
    if (msg_queue_try_pop(q, &topic, buf.data(), &len) <= 0) break;
    out.emplace_back(buf.data(), static_cast<size_t>(len));
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& a, const std::string& b) {
  for (const auto& s : v)
    if (s.find(a) != std::string::npos && s.find(b) != std::string::npos) return true;
  return false;
}

}  // namespace

// An incoming P2P session whose peer never shows up: the 15 s limit passes on the manual clock,
// the peer is told "disconnect" with reason 10 and the connection log goes to the upload callback.
TEST(RtcSessionSteps, ASessionThatNeverConnectsEndsWithReasonTenAndPostsItsLog) {
  misc_clock_use_manual(true, 1000);
  rtc_ctx_t* ctx = make_ctx();
  ASSERT_NE(ctx, nullptr);
  const std::string offer =
      R"({"header":{"from":"phone1","to":"i18dev","sessionid":"idle1","type":"offer"},)"
      R"("msg":{"sdp":"v=0\r\na=group:BUNDLE vexo0\r\nm=application 9 vexo 6001\r\na=mid:vexo0\r\n)"
      R"(a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n)"
      R"(a=aes-key:00112233445566778899aabbccddeeff\r\n","token":[{"urls":"stun:127.0.0.1:9"}]}})";
  ctx_set_signaling(ctx, offer.data(), static_cast<int>(offer.size()), nullptr);
  std::vector<std::string> out;
  for (int ms = 0; ms < 16000 && !has(out, "\"disconnect\"", "idle1"); ms += 50) {
    ctx_worker_iteration(ctx, UV_RUN_NOWAIT);
    misc_clock_advance(50);
    for (auto& m : drain(ctx->mqtt_out)) out.push_back(m);
  }
  EXPECT_TRUE(has(out, "\"type\":\"answer\"", "idle1"));
  EXPECT_TRUE(has(out, "\"type\":\"disconnect\"", "\"close_reason\":10"));
  while (ctx_async_step(ctx)) {
  }
  std::string log;
  for (const auto& l : g_logs)
    if (l.find("\"type\":\"connection\"") != std::string::npos) log = l;
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("\"close_reason\":10"), std::string::npos);
  EXPECT_NE(log.find("\"connected\":-1"), std::string::npos);
  EXPECT_NE(log.find("\"connection_type\":\"kcp\""), std::string::npos);
  ctx_destroy_threadless(ctx);
  misc_clock_use_manual(false);
}

namespace {

// Datagrams between the session's DTLS and a test peer's, in memory.
struct Wire {
  std::deque<std::vector<uint8_t>> to_peer, to_device;
};

int put(std::deque<std::vector<uint8_t>>& q, const unsigned char* b, size_t n) {
  q.emplace_back(b, b + n);
  return static_cast<int>(n);
}
int take(std::deque<std::vector<uint8_t>>& q, unsigned char* b, size_t n) {
  if (q.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
  const size_t k = std::min(n, q.front().size());
  memcpy(b, q.front().data(), k);
  q.pop_front();
  return static_cast<int>(k);
}

}  // namespace

// A peer that completes the handshake without presenting a certificate never had its fingerprint
// checked: the session fails with reason 2 instead of streaming.
TEST(RtcSessionSteps, APeerWithoutACertificateFailsWithReasonTwo) {
  rtc_ctx_t* ctx = make_ctx();
  ASSERT_NE(ctx, nullptr);
  // The device answers as DTLS server here, so the peer may leave its certificate out.
  auto req = std::make_unique<rtc_create_req_t>();
  req->ctx = ctx;
  req->webrtc = 1;
  req->incoming = 0;
  req->connect_limit_ms = 15000;
  snprintf(req->remote_id, sizeof req->remote_id, "phone1");
  snprintf(req->session_id, sizeof req->session_id, "nocert1");
  snprintf(req->ice_ufrag, sizeof req->ice_ufrag, "abcd");
  snprintf(req->ice_pwd, sizeof req->ice_pwd, "abcdefghijklmnopqrstuvwx");
  int reason = -1;
  rtc_session_t* s = ctx_create_session(ctx, req.get(), &reason);
  ASSERT_NE(s, nullptr);
  snprintf(s->remote.fingerprint, sizeof s->remote.fingerprint, "sha-256 00:11");
  ASSERT_EQ(rtc_dtls_init(s), 0);
  Wire wire;
  mbedtls_ssl_set_bio(
      &s->ssl, &wire,
      [](void* w, const unsigned char* b, size_t n) {
        return put(static_cast<Wire*>(w)->to_peer, b, n);
      },
      [](void* w, unsigned char* b, size_t n) {
        return take(static_cast<Wire*>(w)->to_device, b, n);
      },
      nullptr);
  s->state = RTC_DTLS_SRTP_KEY_NEGO;
  s->ice_status = 1;

  mbedtls_ssl_context peer;
  mbedtls_ssl_config conf;
  mbedtls_timing_delay_context timer;
  mbedtls_ssl_init(&peer);
  mbedtls_ssl_config_init(&conf);
  ASSERT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT),
            0);
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &ctx->drbg);
  mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
  const mbedtls_ssl_srtp_profile profiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80,
                                               MBEDTLS_TLS_SRTP_UNSET};
  mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, profiles);
  ASSERT_EQ(mbedtls_ssl_setup(&peer, &conf), 0);
  mbedtls_ssl_set_timer_cb(&peer, &timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
  mbedtls_ssl_set_bio(
      &peer, &wire,
      [](void* w, const unsigned char* b, size_t n) {
        return put(static_cast<Wire*>(w)->to_device, b, n);
      },
      [](void* w, unsigned char* b, size_t n) {
        return take(static_cast<Wire*>(w)->to_peer, b, n);
      },
      nullptr);
  int peer_result = MBEDTLS_ERR_SSL_WANT_READ;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s->state == RTC_DTLS_SRTP_KEY_NEGO && std::chrono::steady_clock::now() < end) {
    if (peer_result == MBEDTLS_ERR_SSL_WANT_READ || peer_result == MBEDTLS_ERR_SSL_WANT_WRITE)
      peer_result = mbedtls_ssl_handshake(&peer);
    rtc_session_run(s, false);
  }
  // The device finished its side first; the peer reads the device's last flight.
  for (int i = 0; i < 10 && peer_result == MBEDTLS_ERR_SSL_WANT_READ; i++)
    peer_result = mbedtls_ssl_handshake(&peer);
  EXPECT_EQ(peer_result, 0);  // the handshake itself went through
  EXPECT_EQ(s->state, RTC_FAILED);
  EXPECT_EQ(s->close_reason, RTC_CLOSE_DTLS);
  EXPECT_NE(s->cert_check, 1);
  EXPECT_TRUE(has(drain(ctx->mqtt_out), "\"type\":\"disconnect\"", "\"close_reason\":2"));
  mbedtls_ssl_free(&peer);
  mbedtls_ssl_config_free(&conf);
  rtc_session_free(s);
  ctx_destroy_threadless(ctx);
}

// A write whose encryption fails ends there with -1 instead of trying the same piece for ever.
TEST(RtcSessionSteps, AFailingCipherEndsTheWrite) {
  vexo_p2p_rtc_opt_t opt{};
  snprintf(opt.local_id, sizeof opt.local_id, "i18dev");
  opt.max_channel_number = 2;
  opt.max_session_number = 4;
  static std::atomic<int> encrypts{0};
  encrypts = 0;
  opt.cb.aes.on_create = [](void** ctx, const char*, const char*, const uint8_t*, int) {
    *ctx = nullptr;
    return 0;
  };
  opt.cb.aes.on_destroy = [](void*) {};
  opt.cb.aes.on_encrypt = [](void*, int, uint8_t*, const uint8_t*, uint8_t*) {
    return ++encrypts, -1;
  };
  opt.cb.aes.on_decrypt = [](void*, int, uint8_t*, const uint8_t*, uint8_t*) { return -1; };
  rtc_ctx_t* ctx = ctx_create_threadless(&opt);
  ASSERT_NE(ctx, nullptr);
  auto req = std::make_unique<rtc_create_req_t>();
  req->ctx = ctx;
  req->connect_limit_ms = 15000;
  req->channel_count = 2;
  snprintf(req->session_id, sizeof req->session_id, "cipher1");
  snprintf(req->aes_key, sizeof req->aes_key, "000102030405060708090a0b0c0d0e0f");
  int reason = 0;
  rtc_session_t* s = ctx_create_session(ctx, req.get(), &reason);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(rtc_session_setup_p2p_keys(s), 0);
  const std::vector<uint8_t> data(3000, 0x5A);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rtc_session_chan_send(s, 0, data.data(), static_cast<int>(data.size()), -1), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(encrypts.load(), 1);
  EXPECT_EQ(ikcp_waitsnd(s->channels[0]->kcp), 0);  // nothing half-written was queued
  rtc_session_free(s);
  ctx_destroy_threadless(ctx);
}

namespace {

// Raw KCP segments a sender's channel 0 hands to its transports, before the MAC is added.
std::vector<std::vector<uint8_t>> g_segments;
int capture_segment(const char* buf, int len, ikcpcb*, void*) {
  g_segments.emplace_back(buf, buf + len);
  return 0;
}

rtc_session_t* p2p_session(rtc_ctx_t* ctx, const char* sid, const char* key) {
  auto req = std::make_unique<rtc_create_req_t>();
  req->ctx = ctx;
  req->connect_limit_ms = 15000;
  req->channel_count = 2;
  snprintf(req->session_id, sizeof req->session_id, "%s", sid);
  snprintf(req->aes_key, sizeof req->aes_key, "%s", key);
  int reason = 0;
  rtc_session_t* s = ctx_create_session(ctx, req.get(), &reason);
  if (s && rtc_session_setup_p2p_keys(s) != 0) {
    rtc_session_free(s);
    return nullptr;
  }
  return s;
}

// What a session sends of len bytes on channel 0, as sealed datagrams.
std::vector<std::vector<uint8_t>> datagrams_of(rtc_session_t* s, uint8_t fill, int len) {
  g_segments.clear();
  ikcp_setoutput(s->channels[0]->kcp, capture_segment);
  const std::vector<uint8_t> data(static_cast<size_t>(len), fill);
  EXPECT_EQ(rtc_session_chan_send(s, 0, data.data(), len, 0), len);
  rtc_channels_update(s);
  std::vector<std::vector<uint8_t>> out;
  for (auto seg : g_segments) {
    const int n = static_cast<int>(seg.size());
    seg.resize(seg.size() + RTC_DGRAM_MAC);
    EXPECT_EQ(rtc_datagram_seal(&s->hmac, seg.data(), n), 0);
    out.push_back(seg);
  }
  return out;
}

std::vector<uint8_t> read_all(rtc_session_t* s) {
  std::vector<uint8_t> got, buf(4096);
  for (;;) {
    uint32_t len = static_cast<uint32_t>(buf.size());
    if (rtc_session_chan_recv(s, 0, buf.data(), &len, 0) != 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + len);
  }
  return got;
}

}  // namespace

// Datagrams whose MAC does not check out (a byte changed on the way, or sealed with another
// session's key) are dropped before KCP sees them: they neither deliver data nor take the place
// of the genuine ones, which then arrive whole.
TEST(RtcSessionSteps, DatagramsWithABadMacAreDroppedBeforeKcp) {
  rtc_ctx_t* ctx = make_ctx();
  ASSERT_NE(ctx, nullptr);
  constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";
  rtc_session_t* sender = p2p_session(ctx, "mac-send", kKey);
  rtc_session_t* receiver = p2p_session(ctx, "mac-recv", kKey);
  rtc_session_t* stranger = p2p_session(ctx, "mac-other", "ffeeddccbbaa99887766554433221100");
  ASSERT_TRUE(sender && receiver && stranger);
  const auto genuine = datagrams_of(sender, 0x5A, 3000);
  const auto foreign = datagrams_of(stranger, 0xA5, 3000);
  ASSERT_EQ(genuine.size(), 3u);  // pieces of 1300, 1300 and 400 bytes
  for (const auto& d : foreign) rtc_session_on_data(receiver, d.data(), static_cast<int>(d.size()));
  for (size_t at : {size_t{12}, size_t{30}, genuine[0].size() - 1}) {  // sn, piece, MAC
    auto d = genuine[0];
    d[at] ^= 0x01;
    rtc_session_on_data(receiver, d.data(), static_cast<int>(d.size()));
  }
  EXPECT_TRUE(read_all(receiver).empty());
  for (const auto& d : genuine) rtc_session_on_data(receiver, d.data(), static_cast<int>(d.size()));
  EXPECT_EQ(read_all(receiver), std::vector<uint8_t>(3000, 0x5A));
  rtc_session_free(stranger);
  rtc_session_free(receiver);
  rtc_session_free(sender);
  ctx_destroy_threadless(ctx);
}

// An outgoing session whose peer never answers sends its offer again while ICE is connecting:
// 1.5 s, 3 s, 6 s and 12 s after the start, over MQTT only (the LAN has it once).
TEST(RtcSessionSteps, AnUnansweredOfferGoesOutAgainAtDoublingIntervals) {
  misc_clock_use_manual(true, 1000);
  rtc_ctx_t* ctx = make_ctx();
  ASSERT_NE(ctx, nullptr);
  cJSON* cmd = cJSON_Parse(
      R"({"cmd":"connect","args":{"remote_id":"phone1","trace_id":"tr1","timeout_ms":14000,)"
      R"("lan_mode":1,"token":{"ices":[{"urls":"stun:127.0.0.1:9"}],"session":{"uid":"",)"
      R"("devId":"","sessionId":"out1","iceUfrag":"abcd","icePassword":)"
      R"("abcdefghijklmnopqrstuvwx","aesKey":"00112233445566778899aabbccddeeff"}}}})");
  ASSERT_EQ(0, ctx_process_control_msg(ctx, cmd));
  cJSON_Delete(cmd);
  const uint64_t t0 = misc_get_time_ms();
  std::vector<uint64_t> offers;  // ms after the start at which an offer was queued for MQTT
  int lan_offers = 0;
  for (int ms = 0; ms < 13500; ms += 50) {
    ctx_worker_iteration(ctx, UV_RUN_NOWAIT);
    for (auto& m : drain(ctx->mqtt_out))
      if (m.find("\"type\":\"offer\"") != std::string::npos)
        offers.push_back(misc_get_time_ms() - t0);
    for (auto& m : drain(ctx->lan_out))
      if (m.find("\"type\":\"offer\"") != std::string::npos) lan_offers++;
    misc_clock_advance(50);
  }
  ASSERT_EQ(offers.size(), 5u);
  const uint64_t want[] = {0, 1500, 3000, 6000, 12000};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_GE(offers[i], want[i]) << i;
    EXPECT_LE(offers[i], want[i] + 100) << i;
  }
  EXPECT_EQ(lan_offers, 1);
  ctx_destroy_threadless(ctx);
  misc_clock_use_manual(false);
}

// A streaming WebRTC session sends the peer's side a "report" every 5 s over MQTT, counted from
// the start of streaming; it is neither recorded nor sent again.
TEST(RtcSessionSteps, AStreamingWebrtcSessionReportsEveryFiveSeconds) {
  misc_clock_use_manual(true, 1000);
  rtc_ctx_t* ctx = make_ctx();
  ASSERT_NE(ctx, nullptr);
  auto req = std::make_unique<rtc_create_req_t>();
  req->ctx = ctx;
  req->webrtc = 1;
  req->incoming = 1;
  req->connect_limit_ms = 15000;
  snprintf(req->remote_id, sizeof req->remote_id, "phone1");
  snprintf(req->session_id, sizeof req->session_id, "rep1");
  int reason = -1;
  rtc_session_t* s = ctx_create_session(ctx, req.get(), &reason);
  ASSERT_NE(s, nullptr);
  s->state = RTC_STREAM;  // past ICE and DTLS; media lists empty
  s->ice_status = 1;
  s->srtp_created = true;
  s->first_mqtt = 1;
  drain(ctx->mqtt_out);
  const uint64_t t0 = misc_get_time_ms();
  std::vector<std::pair<uint64_t, std::string>> reports;
  for (int ms = 0; ms <= 10500; ms += 100) {
    rtc_session_run(s, false);
    for (auto& m : drain(ctx->mqtt_out))
      if (m.find("\"type\":\"report\"") != std::string::npos)
        reports.emplace_back(misc_get_time_ms() - t0, m);
    misc_clock_advance(100);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, 5000u);
  EXPECT_EQ(reports[1].first, 10000u);
  cJSON* r = cJSON_Parse(reports[0].second.c_str());
  ASSERT_NE(r, nullptr);
  cJSON* hdr = cJSON_GetObjectItem(r, "header");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(hdr, "sessionid")), "rep1");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(hdr, "to")), "phone1");
  cJSON* msg = cJSON_GetObjectItem(r, "msg");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg, "type")), "vexo_sdk_webrtc");
  cJSON* info = cJSON_GetObjectItem(msg, "info");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(info, "misc"), "connection_time_ms")->valueint,
            5000);
  std::string keys;
  cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(info, "out"), "video");
  for (cJSON* k = v ? v->child : nullptr; k; k = k->next) keys += std::string(k->string) + ",";
  EXPECT_EQ(keys,
            "frame_write_cnt,frame_write_drop_cnt,frame_send_drop_cnt,frame_send_buf_delay_ms,"
            "frame_send_pacing_delay_ms,frame_write_bytes,frame_send_bytes,frame_first_ms,"
            "rtp_send_cnt,rtp_lost_cnt,rtp_nack_success_cnt,rtp_nack_failed_not_found_cnt,"
            "rtp_nack_failed_time_limited_cnt,rtp_nack_failed_budget_limited_cnt,rtp_nack_rtt_ms,"
            "rtp_nack_rtt_total_ms,");
  cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(info, "out"), "audio");
  EXPECT_EQ(cJSON_GetArraySize(a), 8);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(info, "in"), "audio"),
                                "frame_first_ms")
                ->valueint,
            -1);
  cJSON_Delete(r);
  EXPECT_EQ(cJSON_GetArraySize(s->sig_out), 0);  // not recorded
  s->srtp_created = false;
  rtc_session_free(s);
  ctx_destroy_threadless(ctx);
  misc_clock_use_manual(false);
}
