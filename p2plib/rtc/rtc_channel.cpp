// P2P data channels: encrypted pieces over KCP, authenticated datagrams over weighted transports,
// and the receive demultiplexer.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/relay/tcp_relay.h"
#include "p2plib/relay/udp_relay.h"
#include "p2plib/rtc/rtc_datagram.h"
#include "p2plib/rtc/rtc_internal.h"
#include "p2plib/rtp/rtcp.h"

namespace {

constexpr int kExtraCapacity = 102400;
// Blocked calls sleep and look again, so they notice new room, new data or a close up to one such
// interval late.
constexpr int kSendPollMs = 20, kRecvPollMs = 10;
constexpr int kSlabPerPage = 100;

// Stores the time only if none is set yet, so when several threads race, the first one wins. The
// time is at least 1 because 0 means not set.
void stamp_once(std::atomic<uint64_t>& t) {
  uint64_t zero = 0;
  t.compare_exchange_strong(zero, std::max<uint64_t>(misc_get_time_ms(), 1));
}

// Seals one KCP segment and sends it over the transports its weights allow. It returns 0 even when
// nothing was sent, leaving a lost segment to KCP's retransmission.
int rtc_kcp_output_cb(const char* buf, int len, ikcpcb*, void* user) {
  auto* c = static_cast<rtc_channel_t*>(user);
  rtc_session_t* s = c->session;
  // The bound protects dgram, which has room for 2048 bytes plus the MAC. The MTU of 1400 set in
  // rtc_channels_create keeps normal segments well below it.
  if (len <= 0 || len > 2048) return 0;
  uint8_t dgram[2048 + RTC_DGRAM_MAC];
  memcpy(dgram, buf, static_cast<size_t>(len));
  if (rtc_datagram_seal(&s->hmac, dgram, len) != 0) return 0;
  if (c->first_send.load() == 0) {
    stamp_once(c->first_send);
    P2P_LOGI("channel %d first send\n", c->index);
  }
  // One draw from 1 to 99 is compared with every weight, so 0 turns a transport off and 99 or more
  // always picks it. The weights are not shares: with ICE at 60 and UDP at 30, a draw of 20 sends
  // over both, 45 over ICE alone and 80 over neither.
  const int r = static_cast<int>(misc_random_u32() % 99) + 1;
  const uint32_t conv = ikcp_pkt_conv(dgram);
  const uint8_t cmd = ikcp_pkt_cmd(dgram);
  const bool extra = conv == RTC_EXTRA_CONV;
  const int n = len + RTC_DGRAM_MAC;
  // Data segments of the extra channel stay off ICE and go to the relays whatever the weights. Its
  // other segments, such as acknowledgements, may still use ICE.
  if (s->ice && r <= s->ice_pref.load() && !(extra && cmd == IKCP_CMD_PUSH))
    vexo_p2p_ice_send(s->ice, dgram, static_cast<size_t>(n));
  if (s->udp && (extra || r <= s->udp_pref.load())) vexo_p2p_udp_send(s->udp, dgram, n);
  if (s->tcp && (extra || r <= s->tcp_pref.load())) {
    bool send = true;
    if (cmd == IKCP_CMD_PUSH) {
      // The TCP relay is reliable: a segment it has carried is not sent over it again when KCP
      // repeats it. That holds only for what reached a peer that stores it: before the peer is
      // heard on the relay, the relay drops what it cannot forward, and a peer drops data beyond
      // the window it told (or before telling any), which only a repeat brings again.
      const uint32_t sn = ikcp_pkt_sn(dgram);
      send = rtc_tcp_carry(&c->tcp_carried, sn, s->tcp_status >= 2 && ikcp_peer_keeps(c->kcp, sn));
    }
    if (send) vexo_p2p_tcp_send(s->tcp, dgram, n);
  }
  // Counted once per segment, whether it went out over several transports or none.
  c->socket_send_bytes += static_cast<uint64_t>(n);
  return 0;
}

// Decrypts one received segment, an IV followed by ciphertext, and returns the plain length or a
// negative error.
int ctx_session_chan_process_pkt(void* user, int len, const uint8_t* src, uint8_t* dst) {
  auto* c = static_cast<rtc_channel_t*>(user);
  const vexo_p2p_rtc_aes_cb& a = c->session->ctx->opt.cb.aes;
  if (!a.on_create) return rtc_piece_open(&c->dec, src, len, dst);
  const int ct = len - RTC_SEG_IV;
  // CBC works on whole 16-byte blocks: 32 bytes of ciphertext pass, 40 are refused before the hook
  // sees them.
  if (ct <= 0 || ct % 16 != 0) return -1;
  uint8_t iv[RTC_SEG_IV];
  memcpy(iv, src, RTC_SEG_IV);
  const int r = a.on_decrypt(c->dec_hook, ct, iv, src + RTC_SEG_IV, dst);
  // A positive error from the hook is negated, or KCP would take it for a plain length.
  if (r != 0) return r < 0 ? r : -r;
  return rtc_piece_unpadded_len(dst, ct);
}

int encrypt_piece(rtc_channel_t* c, const uint8_t* padded, int n, uint8_t* out) {
  uint8_t iv[RTC_SEG_IV];
  if (misc_random_fill(iv, sizeof iv) != 0) return -1;
  // The IV is written out before encrypting because mbedtls_aes_crypt_cbc changes iv as it runs,
  // and the receiver needs the original.
  memcpy(out, iv, sizeof iv);
  const vexo_p2p_rtc_aes_cb& a = c->session->ctx->opt.cb.aes;
  // Several threads may write to one channel and they share its cipher state.
  std::lock_guard<std::mutex> lk(c->mu);
  if (a.on_create) return a.on_encrypt(c->enc_hook, n, iv, padded, out + RTC_SEG_IV);
  return mbedtls_aes_crypt_cbc(&c->enc, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(n), iv, padded,
                               out + RTC_SEG_IV);
}

}  // namespace

// Tells whether to send segment sn over TCP, and remembers it if the peer will keep it. Each slot
// holds one number, so sn 5 and 5 + kSize share a slot: the later replaces the earlier, and a
// repeat of 5 would then be sent again. Forgetting costs a duplicate, never a missing segment.
bool rtc_tcp_carry(rtc_tcp_carried* t, uint32_t sn, bool kept) {
  const size_t k = sn % rtc_tcp_carried::kSize;
  if (t->set.test(k) && t->sn[k] == sn) return false;
  if (kept) {
    t->sn[k] = sn;
    t->set.set(k);
  }
  return true;
}

void rtc_kcp_log_cb(const char* text, ikcpcb* kcp, void*) {
  P2P_LOGI("kcp conv %d, log %s\n", kcp ? static_cast<int>(kcp->conv) : -1, text ? text : "");
}

// Makes channel_count numbered channels plus the extra one at the end, hence the <= in the loop.
// On -1 the channels made so far stay in the session for rtc_channels_free.
int rtc_channels_create(rtc_session_t* s) {
  const vexo_p2p_rtc_opt_t& o = s->ctx->opt;
  s->slab = slab_create(PKT_BUF_ELEM_SIZE, kSlabPerPage);
  if (!s->slab) return -1;
  const int count = s->req.channel_count;
  for (int i = 0; i <= count; i++) {
    auto* c = new (std::nothrow) rtc_channel_t;
    if (!c) return -1;
    // Added before its queues are made, so that a failure further down does not lose it.
    s->channels.push_back(c);
    c->session = s;
    c->index = i;
    const bool extra = i == count;
    const int sndcap = extra ? kExtraCapacity : static_cast<int>(o.max_send_buffer_size[i]);
    const int rcvcap = extra ? kExtraCapacity : static_cast<int>(o.max_recv_buffer_size[i]);
    mbedtls_aes_init(&c->enc);
    mbedtls_aes_init(&c->dec);
    c->sndq = pkt_queue_create(sndcap, s->slab);
    c->rcvq = pkt_queue_create(rcvcap, s->slab);
    c->kcp = ikcp_create(extra ? RTC_EXTRA_CONV : static_cast<uint32_t>(i), c, c->sndq, c->rcvq);
    if (!c->sndq || !c->rcvq || !c->kcp) return -1;
    ikcp_setoutput(c->kcp, rtc_kcp_output_cb);
    ikcp_set_input_cb(c->kcp, ctx_session_chan_process_pkt);
    // KCP counts its windows in packets, so the byte capacities are divided by the charge for one
    // packet buffer.
    ikcp_wndsize(c->kcp, sndcap / PKT_BUF_CHARGE, rcvcap / PKT_BUF_CHARGE);
    // In KCP's terms: normal retransmission timing, a 10 ms update interval, fast resend after 20
    // skipping acknowledgements, and no congestion window.
    ikcp_nodelay(c->kcp, 0, 10, 20, 1);
    ikcp_setmtu(c->kcp, 1400);
  }
  return 0;
}

// Closes the queues without freeing them, so calls that are still waiting see the close at their
// next poll and return.
void rtc_channels_close(rtc_session_t* s) {
  for (rtc_channel_t* c : s->channels) {
    pkt_queue_close(c->sndq);
    pkt_queue_close(c->rcvq);
  }
}

// KCP goes before the queues it was created on, and the slab goes last because the queues take
// their packet buffers from it.
void rtc_channels_free(rtc_session_t* s) {
  const vexo_p2p_rtc_aes_cb& a = s->ctx->opt.cb.aes;
  for (rtc_channel_t* c : s->channels) {
    if (c->kcp) ikcp_release(c->kcp);
    pkt_queue_destroy(c->sndq);
    pkt_queue_destroy(c->rcvq);
    if (a.on_destroy) {
      if (c->enc_hook) a.on_destroy(c->enc_hook);
      if (c->dec_hook) a.on_destroy(c->dec_hook);
    }
    mbedtls_aes_free(&c->enc);
    mbedtls_aes_free(&c->dec);
    delete c;
  }
  s->channels.clear();
  if (s->slab) slab_destroy(s->slab);
  s->slab = nullptr;
}

void rtc_channels_update(rtc_session_t* s) {
  // The 32-bit clock wraps after about 49 days. KCP works with differences, and ikcp_input is
  // given the same clock.
  const uint32_t now = static_cast<uint32_t>(misc_get_time_ms());
  for (rtc_channel_t* c : s->channels) ikcp_update(c->kcp, now);
}

// Cuts the data into pieces, pads and encrypts each and queues it for KCP. Returns the bytes
// accepted, -3 if none were, -13 if the channel was closed or -1 if the cipher failed. After
// partial progress the count is returned, and an error shows up on the next call.
int rtc_session_chan_send(rtc_session_t* s, int index, const void* data, int len, int timeout_ms) {
  rtc_channel_t* c = s->channels[static_cast<size_t>(index)];
  if (c->first_write.load() == 0) {
    stamp_once(c->first_write);
    P2P_LOGI("channel %d first write\n", index);
  }
  if (len < 1 || !data) return -3;
  const auto* src = static_cast<const uint8_t*>(data);
  int accepted = 0;
  uint64_t full_since = 0;
  while (accepted < len) {
    if (pkt_queue_is_closed(c->sndq)) {
      P2P_LOGI("rtc %d channel %d over\n", s->handle, index);
      if (accepted > 0) break;
      P2P_LOGI("rtc %d channel %d send rc = %d\n", s->handle, index, -13);
      return -13;
    }
    if (pkt_queue_free_bytes(c->sndq) > 0) {
      const int n = std::min(RTC_PIECE_MAX, len - accepted);
      uint8_t padded[RTC_PIECE_MAX + 16];
      const int plen = rtc_piece_pad(src + accepted, n, padded);
      // The ciphertext is written behind free headroom, so KCP can put its header in front without
      // copying.
      pkt_buf_t* b =
          pkt_buf_alloc(c->sndq, IKCP_SEND_HEADROOM + RTC_SEG_IV + plen, IKCP_SEND_HEADROOM);
      if (!b) break;
      const int r = encrypt_piece(c, padded, plen, b->data);
      if (r != 0) {
        // A failing cipher would fail again: the write ends here instead of retrying for ever.
        P2P_LOGE("aes encrypt failed, ret = %d\n", r);
        pkt_buf_free(b);
        if (accepted == 0) return -1;
        break;
      }
      if (ikcp_send_mbuf(c->kcp, b, RTC_SEG_IV + plen) != 0) break;
      accepted += n;
      // The timeout starts afresh after each accepted piece, so it limits one stall and not the
      // whole call: at 100 ms, three stalls of 80 ms are all allowed.
      full_since = 0;
      continue;
    }
    if (timeout_ms == 0) break;
    if (timeout_ms > 0) {
      if (!full_since)
        full_since = std::max<uint64_t>(misc_get_time_ms(), 1);
      else if (misc_time_expired(full_since, static_cast<uint32_t>(timeout_ms)))
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSendPollMs));
  }
  if (accepted == 0) return -3;
  c->write_bytes += static_cast<uint64_t>(accepted);
  P2P_LOGT("channel id %d, send rc = %d\n", index, accepted);
  return accepted;
}

int rtc_session_chan_recv(rtc_session_t* s, int index, void* buf, uint32_t* len, int timeout_ms) {
  rtc_channel_t* c = s->channels[static_cast<size_t>(index)];
  const uint32_t cap = len ? *len : 0;
  if (len) *len = 0;
  if (!buf || !len) return -3;
  stamp_once(c->first_read_try);
  uint64_t empty_since = 0;
  int got = 0;
  for (;;) {
    // Checked before reading, so a close takes precedence over data still queued.
    if (pkt_queue_is_closed(c->rcvq)) return -13;
    // The capacity is capped at 2^30 so that a huge *len cannot turn negative as an int.
    got = ikcp_recv_mbufwithdata(c->kcp, static_cast<char*>(buf),
                                 static_cast<int>(std::min<uint32_t>(cap, 1u << 30)));
    if (got > 0) break;
    if (timeout_ms >= 0) {
      if (!empty_since) empty_since = std::max<uint64_t>(misc_get_time_ms(), 1);
      // A timeout of 0 returns after one empty read; a negative one never gets here and waits for
      // data or a close.
      if (timeout_ms == 0 || misc_time_expired(empty_since, static_cast<uint32_t>(timeout_ms)))
        return -3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRecvPollMs));
  }
  stamp_once(c->first_read);
  c->read_bytes += static_cast<uint64_t>(got);
  *len = static_cast<uint32_t>(got);
  return 0;
}

// Sorts incoming packets. Media sessions queue them by kind for later handling, while data
// sessions check the MAC and feed KCP directly.
void rtc_session_on_data(rtc_session_t* s, const uint8_t* data, int len) {
  if (s->req.webrtc) {
    if (len <= 0) return;
    msg_queue* q;
    // A first byte from 20 to 63 marks DTLS when it shares a port with RTP, whose first byte
    // starts at 128.
    if (data[0] >= 20 && data[0] <= 63) {
      P2P_LOGT("on dtls msg: len = %d\n", len);
      if (msg_queue_size(s->dtls_q) > RTC_MEDIA_QUEUE_LIMIT) {
        P2P_LOGW("recv dtls packet but rtc state = %d\n", s->state);
        return;
      }
      msg_queue_post(s->dtls_q, 0, data, len);
      rtc_session_restart_timer(s);
      return;
    }
    q = rtc_is_rtcp(data, len) ? s->rtcp_q : s->rtp_q;
    // A full queue drops new packets, so a stalled reader cannot make memory grow without bound.
    if (msg_queue_size(q) <= RTC_MEDIA_QUEUE_LIMIT) msg_queue_post(q, 0, data, len);
    return;
  }
  if (len < RTC_DGRAM_MIN) {
    P2P_LOGW("recv invalid packet, len = %d\n", len);
    return;
  }
  const int index = rtc_datagram_channel(data, len, s->req.channel_count);
  if (index < 0) {
    P2P_LOGW("recv invalid kcp packet, channel id = %u(%d)\n", ikcp_pkt_conv(data),
             s->req.channel_count);
    return;
  }
  rtc_channel_t* c = s->channels[static_cast<size_t>(index)];
  // Counted before the MAC check, so the figure includes datagrams that are then refused.
  c->socket_recv_bytes += static_cast<uint64_t>(len);
  // The MAC is checked before ikcp_input, so a forged or damaged datagram cannot change KCP's
  // state.
  if (!s->hmac_ready || !rtc_datagram_mac_ok(&s->hmac, data, len)) {
    P2P_LOGW("invalid md code\n");
    return;
  }
  if (c->first_data.load() == 0) {
    stamp_once(c->first_data);
    P2P_LOGI("channel %d get first data\n", index);
  }
  ikcp_input(c->kcp, reinterpret_cast<const char*>(data), len - RTC_DGRAM_MAC,
             static_cast<uint32_t>(misc_get_time_ms()));
  // Relay frames arrive on the extra channel and are read as soon as KCP has taken in the segment.
  if (index == s->req.channel_count) rtc_session_read_relay_frames(s);
}
