// P2P datagrams from a transport through a session's demultiplexer: channel by conversation id, the
// MAC check, KCP input and every segment's IV + AES-CBC payload, the channels' reads and the relay
// signaling frames of the extra channel. Each input arrives twice: as it is (so the MAC check
// refuses it) and sealed with the session key (so decryption and KCP are reached).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "p2plib/base/log.h"
#include "p2plib/rtc/rtc_datagram.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

constexpr int kChannels = 2;

rtc_ctx_t* context() {
  static rtc_ctx_t* ctx = [] {
    p2p_log_set_quiet(1);
    vexo_p2p_rtc_opt_t opt{};
    snprintf(opt.local_id, sizeof opt.local_id, "dev");
    opt.max_channel_number = kChannels;
    opt.max_session_number = 2;
    return ctx_create_threadless(&opt);
  }();
  return ctx;
}

rtc_session_t* make_session(rtc_ctx_t* ctx) {
  auto req = std::make_unique<rtc_create_req_t>();
  req->ctx = ctx;
  req->incoming = 0;  // the key comes from the request, not from an offer
  req->connect_limit_ms = 15000;
  req->channel_count = kChannels;
  snprintf(req->session_id, sizeof req->session_id, "fuzz");
  snprintf(req->aes_key, sizeof req->aes_key, "000102030405060708090a0b0c0d0e0f");
  int reason = 0;
  rtc_session_t* s = ctx_create_session(ctx, req.get(), &reason);
  if (s && rtc_session_setup_p2p_keys(s) != 0) {
    rtc_session_free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc_ctx_t* ctx = context();
  if (!ctx || size > 4096) return 0;
  rtc_session_t* s = make_session(ctx);
  if (!s) return 0;
  const int len = static_cast<int>(size);
  rtc_session_on_data(s, data, len);
  std::vector<uint8_t> sealed(data, data + size);
  sealed.resize(size + RTC_DGRAM_MAC);
  if (rtc_datagram_seal(&s->hmac, sealed.data(), len) == 0) {
    if (!rtc_datagram_mac_ok(&s->hmac, sealed.data(), len + RTC_DGRAM_MAC)) __builtin_trap();
    rtc_session_on_data(s, sealed.data(), len + RTC_DGRAM_MAC);
  }
  static std::vector<uint8_t> buf(MSG_QUEUE_MAX_ITEM + 1);
  for (int c = 0; c < kChannels; c++) {
    for (int n = 0; n < 64; n++) {
      uint32_t got = 2048;
      if (rtc_session_chan_recv(s, c, buf.data(), &got, 0) != 0) break;
      if (got > 2048) __builtin_trap();
    }
  }
  rtc_session_free(s);
  uv_run(&ctx->loop, UV_RUN_NOWAIT);  // the freed timer's close callback
  // Relay frames of the extra channel went to the first receive stage: drop what they queued.
  for (;;) {
    int topic = 0, n = MSG_QUEUE_MAX_ITEM;
    if (msg_queue_try_pop(ctx->incoming, &topic, buf.data(), &n) <= 0) break;
  }
  std::lock_guard<std::mutex> lk(ctx->recent_mu);
  ctx->recent.clear();
  return 0;
}
