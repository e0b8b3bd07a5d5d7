// The transfer protocol's wire records (little-endian): command header, login record, talk-back
// header, media extension header and download header; bytes in, record out, and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/frame_record/frame_record.h"

extern "C" {

enum {
  P2P_MAGIC = 0x12345678,
  P2P_CMD_HEAD_LEN = 20,
  P2P_CMD_BUF_LEN = 256,  // a request (header and payload) is collected in this many bytes
  P2P_CMD_MAX_PAYLOAD = P2P_CMD_BUF_LEN - P2P_CMD_HEAD_LEN,
  P2P_USER_INFO_LEN = 104,
  P2P_USER_NAME_LEN = 32,
  P2P_USER_DIGEST_LEN = 64,
  P2P_SPEAKER_HEAD_LEN = 32,
  P2P_SPEAKER_MAX_DATA = 16384,
  P2P_EXT_HEAD_LEN_SHORT = 28,  // P-frame video packets
  P2P_EXT_HEAD_LEN_LONG = 36,   // I-frame video and audio packets
  P2P_DOWNLOAD_HEAD_LEN = 32,
};

// Header of every request and answer on channel 0.
typedef struct P2P_CMD_HEAD_S {
  uint32_t magic;
  uint32_t reqId;
  uint32_t resp;  // 0 request, 1 answer
  uint16_t cmd;
  uint16_t op;
  uint32_t len;  // payload bytes after the header
} P2P_CMD_HEAD_S;

// The login the client sends first on channel 0.
typedef struct P2P_USER_INFO_S {
  uint32_t magic;
  uint8_t reserved[4];
  char user[P2P_USER_NAME_LEN];
  char passwd[P2P_USER_DIGEST_LEN];  // 32 lower-case hex digits of MD5
} P2P_USER_INFO_S;

// Header in front of every talk-back audio frame on channel 2.
typedef struct P2P_SPEAKER_HEAD_S {
  uint32_t magic;
  uint32_t reqId;
  uint32_t codec;      // wire code 128..137
  uint32_t sample;     // rate code 0..8
  uint32_t databits;   // 0 8 bits, 1 16 bits
  uint32_t channel;    // 0 mono, 1 stereo
  uint32_t timestamp;  // ms of the client's clock
  uint32_t len;        // audio bytes that follow
} P2P_SPEAKER_HEAD_S;

// Header in front of every RTP packet on channels 1 and 2.
typedef struct P2P_MEDIA_EXT_HEAD_S {
  uint32_t reqId;
  uint64_t pts;
  uint32_t extLen;  // 8 in the long form, 0 in the short one
  uint16_t kind;    // long form: 1 video I frame, 2 audio
  uint16_t a;       // long form: width, or audio sample-rate code
  uint16_t b;       // long form: height, or audio channel code
  uint16_t c;       // long form: fps, or audio data-bits code
  uint32_t rtpLen;
} P2P_MEDIA_EXT_HEAD_S;

enum { P2P_EXT_KIND_I_FRAME = 1, P2P_EXT_KIND_AUDIO = 2 };

// Header in front of every downloaded frame on channel 3.
typedef struct P2P_DOWNLOAD_HEAD_S {
  MEDIA_FRAME_HEAD_S frame;  // as the stored frame gives it
  uint32_t reqId;            // the download request's
  uint8_t reserved[4];       // written as zero
} P2P_DOWNLOAD_HEAD_S;
static_assert(sizeof(P2P_DOWNLOAD_HEAD_S) == P2P_DOWNLOAD_HEAD_LEN);

// Reads the 20-byte header: 0, or -1 when fewer than 20 bytes are given.
int p2p_cmd_head_decode(const uint8_t* buf, size_t len, P2P_CMD_HEAD_S* out);
void p2p_cmd_head_encode(const P2P_CMD_HEAD_S* head, uint8_t out[P2P_CMD_HEAD_LEN]);

// Parses the 104-byte login; user and passwd always end in NUL within their fields (an
// unterminated field is cut at its last byte). 0, or -1 for a short buffer.
int p2p_user_info_decode(const uint8_t* buf, size_t len, P2P_USER_INFO_S* out);
void p2p_user_info_encode(const P2P_USER_INFO_S* info, uint8_t out[P2P_USER_INFO_LEN]);

// 0, or -1 for a short buffer.
int p2p_speaker_head_decode(const uint8_t* buf, size_t len, P2P_SPEAKER_HEAD_S* out);
void p2p_speaker_head_encode(const P2P_SPEAKER_HEAD_S* head, uint8_t out[P2P_SPEAKER_HEAD_LEN]);

// Writes the header: the long form (36 bytes) when extLen is 8, else the short one (28 bytes).
// Returns the bytes written.
int p2p_media_ext_head_encode(const P2P_MEDIA_EXT_HEAD_S* head, uint8_t out[P2P_EXT_HEAD_LEN_LONG]);
// Reads either form back: bytes taken, or -1 for a short or malformed header.
int p2p_media_ext_head_decode(const uint8_t* buf, size_t len, P2P_MEDIA_EXT_HEAD_S* out);

// Writes the 32-byte download header; the reserved bytes go out as zero.
void p2p_download_head_encode(const P2P_DOWNLOAD_HEAD_S* head, uint8_t out[P2P_DOWNLOAD_HEAD_LEN]);

// Collects one request from channel 0 reads. A payload above 236 bytes is read and dropped (the
// request is then marked oversized), so a client cannot write past the request buffer and the
// stream stays in step.
typedef struct P2P_CMD_COLLECT_S {
  uint8_t buf[P2P_CMD_BUF_LEN];  // header, then the payload (its first 236 bytes)
  uint64_t held;                 // bytes of the request taken so far, dropped ones included
  P2P_CMD_HEAD_S head;           // valid once 20 bytes are held
  int oversized;
} P2P_CMD_COLLECT_S;

void p2p_cmd_collect_reset(P2P_CMD_COLLECT_S* c);
// Bytes still missing of the current request.
uint32_t p2p_cmd_collect_want(const P2P_CMD_COLLECT_S* c);
// Takes up to n bytes; returns how many it took. *done is 1 when the request is complete.
uint32_t p2p_cmd_collect_feed(P2P_CMD_COLLECT_S* c, const uint8_t* data, uint32_t n, int* done);

}  // extern "C"
