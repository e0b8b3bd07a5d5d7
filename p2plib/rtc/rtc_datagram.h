// A P2P session's datagram: KCP segments and an HMAC-SHA1 over them; each segment payload is IV +
// AES-CBC(piece + PKCS#7).
#pragma once
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstdint>

constexpr int RTC_DGRAM_MAC = 20;
constexpr int RTC_DGRAM_MIN = RTC_DGRAM_MAC + 24;  // the MAC and one KCP header
constexpr int RTC_SEG_IV = 16;

// The channel a datagram belongs to: the extra channel (index channel_count) for its conversation
// id, else the conversation id itself when it is at most channel_count; -1 for a datagram too short
// or of no channel.
int rtc_datagram_channel(const uint8_t* data, int len, int channel_count);
// Writes the MAC of data[0..n) at data + n; 0 or -1.
int rtc_datagram_seal(mbedtls_md_context_t* hmac, uint8_t* data, int n);
// True when the last 20 bytes are the MAC of the rest (compared in constant time).
bool rtc_datagram_mac_ok(mbedtls_md_context_t* hmac, const uint8_t* data, int len);
// PKCS#7 pads n bytes of in into out (room for n + 16); the padded length.
int rtc_piece_pad(const uint8_t* in, int n, uint8_t* out);
// Length of the message in a decrypted piece of len bytes: len - p for a last byte p with p <= 16
// and p < len, else 0.
int rtc_piece_unpadded_len(const uint8_t* plain, int len);
// Decrypts a segment payload [IV][ciphertext] with the built-in AES into dst; the message length,
// or -1 for a ciphertext that is empty or not whole blocks.
int rtc_piece_open(mbedtls_aes_context* dec, const uint8_t* src, int len, uint8_t* dst);
