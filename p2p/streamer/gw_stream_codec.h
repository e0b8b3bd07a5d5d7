// Frames of the cloud media gateway's stream: heads, command and media frames, signatures and
// the authentication texts. Bytes in, records out and back; no sockets, no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gw::p2p {

enum : uint32_t {
  kGwsVersion = 1,
  kGwsHeadLen = 28,
  kGwsCmdHeadLen = 64,    // head, command id, session id
  kGwsAudioHeadLen = 68,  // head, 40-byte audio head
  kGwsVideoHeadLen = 72,  // head, 44-byte video head
  kGwsSigLen = 32,
  kGwsIvLen = 16,
  kGwsSessionIdLen = 32,
  kGwsRecvBufLen = 4200,
  // Longest body the receive buffer holds after its head.
  kGwsMaxBodyLen = kGwsRecvBufLen - kGwsHeadLen,
  kGwsStopLen = 36,  // a command without body or signature
};

enum : uint32_t {
  kGwsTypeP = 0,
  kGwsTypeI = 1,
  kGwsTypeAudio = 3,
  kGwsTypeCmd = 4,
};

enum : int {
  kGwsErrLen = -918,
  kGwsErrType = -4,
};

struct GwsHead {
  uint32_t version = kGwsVersion;
  uint32_t type = 0;
  uint32_t length = 0;  // bytes after the head
  uint8_t iv[kGwsIvLen] = {};
};

struct GwsVideoHead {
  uint32_t streamBit, seqNo, frameType, codec, width, height, fps;
  uint64_t timestamp, pts;
};

struct GwsAudioHead {
  uint32_t streamBit, seqNo, dataBits, sampleRate, codec;
  uint64_t timestamp, pts;
};

// A received command or audio frame, pointing into the bytes it was decoded from.
struct GwsFrameView {
  GwsHead head;
  uint32_t cmdId = 0;                         // commands
  char sessionId[kGwsSessionIdLen + 1] = {};  // commands
  GwsAudioHead audio{};                       // audio
  uint32_t signedLen = 0;                     // bytes of the frame the signature covers
  const uint8_t* cipher = nullptr;
  uint32_t cipherLen = 0;
  const uint8_t* sig = nullptr;  // nullptr: an unsigned 36-byte command
};

void gws_head_encode(const GwsHead& h, uint8_t out[kGwsHeadLen]);
// 0; -1 fewer than 28 bytes.
int gws_head_decode(const uint8_t* in, size_t n, GwsHead* out);
// Whether a received head announces a body this side takes, checked before anything is read or
// allocated: 0, kGwsErrLen (too long, a cipher text that is not whole blocks, or a command of
// 37..84 bytes), kGwsErrType (a type no server sends).
int gws_check_head(const GwsHead& h);
// Splits a whole received command or audio frame (head included; its head already checked).
// 0; kGwsErrLen when the bytes do not match the head.
int gws_frame_decode(const uint8_t* frame, size_t n, GwsFrameView* out);

void gws_video_head_encode(const GwsVideoHead& v, uint8_t out[kGwsVideoHeadLen - kGwsHeadLen]);
void gws_audio_head_encode(const GwsAudioHead& a, uint8_t out[kGwsAudioHeadLen - kGwsHeadLen]);
// Command id and session id (NUL-padded, cut at 32) after the head.
void gws_cmd_head_encode(uint32_t id, const char* sessionId,
                         uint8_t out[kGwsCmdHeadLen - kGwsHeadLen]);

// HMAC-SHA256 under the 16-character local key over the signed head and the last cipher block.
void gws_sign(const char* localKey, const uint8_t* head, uint32_t headLen, const uint8_t* last16,
              uint8_t out[kGwsSigLen]);
// Hex HMAC-SHA256 under the session password: 64 lower-case characters and a NUL.
void gws_hmac_hex(const char* password, const char* text, size_t len, char out[65]);

// The server's "authorization": "<name>=<signature>,<name>=<random>". 0; -1 no comma or no "=";
// -2 a value longer than 64 characters.
int gws_split_authinfo(const char* text, char sig[65], char rnd[65]);

}  // namespace gw::p2p
