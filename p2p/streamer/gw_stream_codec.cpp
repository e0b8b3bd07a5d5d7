/*
 * Turns stream frames into bytes and back, and computes the HMAC-SHA256 values that go with them.
 * A frame is a base head, a second head for its type, then ciphertext and a signature, with
 * numbers in big-endian order; length counts what follows the base head. Decoding checks type and
 * length first, then hands out pointers into the caller's buffer. Decrypting and checking the
 * signature are left to the caller. No state is kept between calls.
 */
#include "p2p/streamer/gw_stream_codec.h"

#include <mbedtls/md.h>

#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"

namespace gw::p2p {

namespace {

constexpr uint32_t kAudioMin = 89;  // shorter audio frames carry no whole frame
constexpr uint32_t kCmdSignedMin = 85;
constexpr uint32_t kLocalKeyLen = 16;

// What remains of length after the type's own head and the signature. The subtraction is unsigned
// and would wrap on a short length, so the type's minimum has to be checked first, as
// gws_check_head does.
uint32_t cipher_len_of(const GwsHead& h) {
  if (h.type == kGwsTypeAudio) return h.length - (kGwsAudioHeadLen - kGwsHeadLen) - kGwsSigLen;
  return h.length - (kGwsCmdHeadLen - kGwsHeadLen) - kGwsSigLen;
}

void hmac256(const uint8_t* key, size_t key_len, const uint8_t* in, size_t n, uint8_t out[32]) {
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_len, in, n, out);
}

}  // namespace

void gws_head_encode(const GwsHead& h, uint8_t out[kGwsHeadLen]) {
  plat::put_be32(out, h.version);
  plat::put_be32(out + 4, h.type);
  plat::put_be32(out + 8, h.length);
  memcpy(out + 12, h.iv, kGwsIvLen);
}

int gws_head_decode(const uint8_t* in, size_t n, GwsHead* out) {
  if (!in || !out || n < kGwsHeadLen) return -1;
  out->version = plat::get_be32(in);
  out->type = plat::get_be32(in + 4);
  out->length = plat::get_be32(in + 8);
  memcpy(out->iv, in + 12, kGwsIvLen);
  return 0;
}

int gws_check_head(const GwsHead& h) {
  switch (h.type) {
    case kGwsTypeP:
    case kGwsTypeI:
      return h.length > kGwsMaxBodyLen ? kGwsErrLen : 0;
    case kGwsTypeAudio:
      if (h.length < kAudioMin || h.length > kGwsMaxBodyLen) return kGwsErrLen;
      // The minimum alone is not enough: the ciphertext must also be a whole number of 16-byte
      // blocks.
      return cipher_len_of(h) % 16 ? kGwsErrLen : 0;
    case kGwsTypeCmd:
      // Tested before the signed minimum, because a stop command ends after its id and session and
      // has no ciphertext or signature.
      if (h.length == kGwsStopLen) return 0;
      if (h.length < kCmdSignedMin || h.length > kGwsMaxBodyLen) return kGwsErrLen;
      return cipher_len_of(h) % 16 ? kGwsErrLen : 0;
    default:
      return kGwsErrType;
  }
}

int gws_frame_decode(const uint8_t* frame, size_t n, GwsFrameView* out) {
  if (!frame || !out || gws_head_decode(frame, n, &out->head) != 0) return kGwsErrLen;
  const GwsHead& h = out->head;
  // n must match the head exactly; this keeps the pointers set below inside frame.
  if (gws_check_head(h) != 0 || n != size_t{kGwsHeadLen} + h.length) return kGwsErrLen;
  // Cleared first, so a stop command or a video frame leaves no pointers from an earlier decode.
  out->cipher = nullptr;
  out->cipherLen = 0;
  out->sig = nullptr;
  out->signedLen = 0;
  if (h.type == kGwsTypeCmd) {
    out->cmdId = plat::get_be32(frame + kGwsHeadLen);
    memcpy(out->sessionId, frame + kGwsHeadLen + 4, kGwsSessionIdLen);
    out->sessionId[kGwsSessionIdLen] = 0;
    if (h.length == kGwsStopLen) return 0;
    out->signedLen = kGwsCmdHeadLen;
  } else if (h.type == kGwsTypeAudio) {
    const uint8_t* a = frame + kGwsHeadLen;
    // Filled by position, so this order must follow the fields of the struct. The word at offset
    // 20 is skipped; gws_audio_head_encode writes it as 0.
    out->audio = {plat::get_be32(a),      plat::get_be32(a + 4),  plat::get_be32(a + 8),
                  plat::get_be32(a + 12), plat::get_be32(a + 16), plat::get_be64(a + 24),
                  plat::get_be64(a + 32)};
    out->signedLen = kGwsAudioHeadLen;
  } else {
    return kGwsErrLen;  // video from the server is skipped without decoding
  }
  out->cipherLen = cipher_len_of(h);
  // signedLen counts from the start of the frame, base head included, so it is also the offset of
  // the ciphertext.
  out->cipher = frame + out->signedLen;
  out->sig = out->cipher + out->cipherLen;
  return 0;
}

void gws_video_head_encode(const GwsVideoHead& v, uint8_t out[kGwsVideoHeadLen - kGwsHeadLen]) {
  plat::put_be32(out, v.streamBit);
  plat::put_be32(out + 4, v.seqNo);
  plat::put_be32(out + 8, v.frameType);
  plat::put_be32(out + 12, v.codec);
  plat::put_be32(out + 16, v.width);
  plat::put_be32(out + 20, v.height);
  plat::put_be32(out + 24, v.fps);
  // Seven 32-bit words come before this, so the two 64-bit times sit at 28 and 36.
  plat::put_be64(out + 28, v.timestamp);
  plat::put_be64(out + 36, v.pts);
}

void gws_audio_head_encode(const GwsAudioHead& a, uint8_t out[kGwsAudioHeadLen - kGwsHeadLen]) {
  plat::put_be32(out, a.streamBit);
  plat::put_be32(out + 4, a.seqNo);
  plat::put_be32(out + 8, a.dataBits);
  plat::put_be32(out + 12, a.sampleRate);
  plat::put_be32(out + 16, a.codec);
  plat::put_be32(out + 20, 0);
  plat::put_be64(out + 24, a.timestamp);
  plat::put_be64(out + 32, a.pts);
}

void gws_cmd_head_encode(uint32_t id, const char* sessionId,
                         uint8_t out[kGwsCmdHeadLen - kGwsHeadLen]) {
  plat::put_be32(out, id);
  // Zeros pad a short session id, and stand for the whole field when it is NULL. An id of full
  // length goes out without a terminator.
  memset(out + 4, 0, kGwsSessionIdLen);
  if (sessionId) memcpy(out + 4, sessionId, strnlen(sessionId, kGwsSessionIdLen));
}

void gws_sign(const char* localKey, const uint8_t* head, uint32_t headLen, const uint8_t* last16,
              uint8_t out[kGwsSigLen]) {
  uint8_t text[kGwsVideoHeadLen + 16];
  // Cuts the head to the space that text has for it. The signature covers the head and the 16
  // bytes at last16, nothing else.
  const uint32_t n = headLen > kGwsVideoHeadLen ? kGwsVideoHeadLen : headLen;
  memcpy(text, head, n);
  memcpy(text + n, last16, 16);
  // At most the first 16 characters of localKey count, fewer if it ends earlier; gws_hmac_hex uses
  // its whole password.
  hmac256(reinterpret_cast<const uint8_t*>(localKey), strnlen(localKey, kLocalKeyLen), text, n + 16,
          out);
}

void gws_hmac_hex(const char* password, const char* text, size_t len, char out[65]) {
  uint8_t mac[32];
  hmac256(reinterpret_cast<const uint8_t*>(password), strlen(password),
          reinterpret_cast<const uint8_t*>(text), len, mac);
  // Each call writes two digits and a NUL that the next one overwrites; the last NUL lands in
  // out[64].
  for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", mac[i]);
}

int gws_split_authinfo(const char* text, char sig[65], char rnd[65]) {
  if (!text) return -1;
  const char* comma = strchr(text, ',');
  if (!comma) return -1;
  // The names before the = signs are not checked: "a=12,b=34" gives 12 and 34. The first = of each
  // half counts, so later ones stay in the value.
  const char* eq1 = static_cast<const char*>(memchr(text, '=', comma - text));
  const char* eq2 = strchr(comma + 1, '=');
  if (!eq1 || !eq2) return -1;
  const size_t n1 = comma - (eq1 + 1);
  const size_t n2 = strlen(eq2 + 1);
  // Tested before either copy, so -2 leaves both outputs untouched. 64 characters and the NUL just
  // fill 65 bytes.
  if (n1 > 64 || n2 > 64) return -2;
  memcpy(sig, eq1 + 1, n1);
  sig[n1] = 0;
  memcpy(rnd, eq2 + 1, n2);
  rnd[n2] = 0;
  return 0;
}

}  // namespace gw::p2p
