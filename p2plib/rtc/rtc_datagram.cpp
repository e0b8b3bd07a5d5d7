/*
 * Finds the channel of a received datagram, writes and checks its MAC, and pads and decrypts the
 * pieces inside. Sealing and checking run on an HMAC context the caller has already keyed; each
 * resets it first, so one context serves many datagrams but not two calls at once.
 */
#include "p2plib/rtc/rtc_datagram.h"

#include <cstring>

#include "p2plib/kcp/ikcp.h"
#include "p2plib/rtc/rtc_internal.h"

int rtc_datagram_channel(const uint8_t* data, int len, int channel_count) {
  if (!data || len < RTC_DGRAM_MIN) return -1;
  const uint32_t conv = ikcp_pkt_conv(data);
  if (conv == RTC_EXTRA_CONV) return channel_count;
  if (conv > static_cast<uint32_t>(channel_count)) return -1;
  return static_cast<int>(conv);
}

int rtc_datagram_seal(mbedtls_md_context_t* hmac, uint8_t* data, int n) {
  if (mbedtls_md_hmac_reset(hmac) != 0 ||
      mbedtls_md_hmac_update(hmac, data, static_cast<size_t>(n)) != 0 ||
      mbedtls_md_hmac_finish(hmac, data + n) != 0)
    return -1;
  return 0;
}

bool rtc_datagram_mac_ok(mbedtls_md_context_t* hmac, const uint8_t* data, int len) {
  if (len < RTC_DGRAM_MAC) return false;
  uint8_t mac[RTC_DGRAM_MAC];
  const int n = len - RTC_DGRAM_MAC;
  if (mbedtls_md_hmac_reset(hmac) != 0 ||
      mbedtls_md_hmac_update(hmac, data, static_cast<size_t>(n)) != 0 ||
      mbedtls_md_hmac_finish(hmac, mac) != 0)
    return false;
  uint8_t diff = 0;
  for (int i = 0; i < RTC_DGRAM_MAC; i++) diff |= static_cast<uint8_t>(mac[i] ^ data[n + i]);
  return diff == 0;
}

int rtc_piece_pad(const uint8_t* in, int n, uint8_t* out) {
  // A full block is added when n is already a multiple of 16: n = 16 gives p = 16 and 32 bytes, n
  // = 20 gives p = 12 and also 32.
  const int p = 16 - n % 16;
  memcpy(out, in, static_cast<size_t>(n));
  memset(out + n, p, static_cast<size_t>(p));
  return n + p;
}

int rtc_piece_unpadded_len(const uint8_t* plain, int len) {
  if (len <= 0) return 0;
  const int p = plain[len - 1];
  return (p <= 16 && p < len) ? len - p : 0;
}

int rtc_piece_open(mbedtls_aes_context* dec, const uint8_t* src, int len, uint8_t* dst) {
  const int ct = len - RTC_SEG_IV;
  if (ct <= 0 || ct % 16 != 0) return -1;
  uint8_t iv[RTC_SEG_IV];
  // CBC decryption overwrites the IV it is given, so a copy keeps src intact.
  memcpy(iv, src, RTC_SEG_IV);
  const int r = mbedtls_aes_crypt_cbc(dec, MBEDTLS_AES_DECRYPT, static_cast<size_t>(ct), iv,
                                      src + RTC_SEG_IV, dst);
  // A positive error code would read as a message length, so errors are made negative.
  if (r != 0) return r < 0 ? r : -r;
  return rtc_piece_unpadded_len(dst, ct);
}
