// P2P datagrams from a transport: channel by conversation id, the MAC check, and (for datagrams
// sealed with the session key, so decryption is reached) every segment's IV + AES-CBC payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/lib/kcp/ikcp_codec.h"
#include "p2p/lib/rtc/rtc_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t key[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static mbedtls_md_context_t* hmac = [] {
    auto* h = new mbedtls_md_context_t;
    mbedtls_md_init(h);
    mbedtls_md_setup(h, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);
    mbedtls_md_hmac_starts(h, key, sizeof key);
    return h;
  }();
  static mbedtls_aes_context* dec = [] {
    auto* a = new mbedtls_aes_context;
    mbedtls_aes_init(a);
    mbedtls_aes_setkey_dec(a, key, 128);
    return a;
  }();
  if (size > 4096) return 0;
  const int len = static_cast<int>(size);
  rtc_datagram_channel(data, len, 4);
  rtc_datagram_mac_ok(hmac, data, len);
  std::vector<uint8_t> sealed(data, data + size);
  sealed.resize(size + RTC_DGRAM_MAC);
  if (rtc_datagram_seal(hmac, sealed.data(), len) != 0) return 0;
  if (!rtc_datagram_mac_ok(hmac, sealed.data(), len + RTC_DGRAM_MAC)) __builtin_trap();
  const uint8_t* p = sealed.data();
  long rest = len;
  std::vector<uint8_t> out(4096);
  while (rest >= 24) {
    const ikcp_wire_hdr h = ikcp_decode_hdr(p);
    if (h.len > static_cast<unsigned long>(rest - 24)) break;
    const int n = rtc_piece_open(dec, p + 24, static_cast<int>(h.len), out.data());
    if (n > static_cast<int>(h.len)) __builtin_trap();
    p += 24 + h.len;
    rest -= 24 + static_cast<long>(h.len);
  }
  return 0;
}
