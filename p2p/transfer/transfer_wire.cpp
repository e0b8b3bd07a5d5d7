/*
 * Turns the protocol's fixed records into bytes and back, and gathers channel 0 bytes into whole
 * requests. Numbers are moved one by one at explicit offsets, so neither host byte order nor
 * struct padding reaches the wire. The decoders refuse null pointers and short input but do not
 * judge the magic, which is left to the caller; the encoders expect valid pointers and full-size
 * buffers. For requests, p2p_cmd_collect_feed asks p2p_cmd_collect_want how much is missing, first
 * of the header and then of the payload it announces. The collector must be reset before each
 * request.
 */
#include "p2p/transfer/transfer_wire.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

// Copies a fixed text field and keeps it terminated inside the record.
void copy_field(char* dst, const uint8_t* src, size_t n) {
  memcpy(dst, src, n);
  // A 32-byte name without a NUL keeps its first 31 characters.
  dst[n - 1] = '\0';
}

}  // namespace

int p2p_cmd_head_decode(const uint8_t* buf, size_t len, P2P_CMD_HEAD_S* out) {
  if (!buf || !out || len < P2P_CMD_HEAD_LEN) return -1;
  out->magic = plat::get_le32(buf);
  out->reqId = plat::get_le32(buf + 4);
  out->resp = plat::get_le32(buf + 8);
  out->cmd = plat::get_le16(buf + 12);
  out->op = plat::get_le16(buf + 14);
  out->len = plat::get_le32(buf + 16);
  return 0;
}

void p2p_cmd_head_encode(const P2P_CMD_HEAD_S* h, uint8_t out[P2P_CMD_HEAD_LEN]) {
  plat::put_le32(out, h->magic);
  plat::put_le32(out + 4, h->reqId);
  plat::put_le32(out + 8, h->resp);
  plat::put_le16(out + 12, h->cmd);
  plat::put_le16(out + 14, h->op);
  plat::put_le32(out + 16, h->len);
}

int p2p_user_info_decode(const uint8_t* buf, size_t len, P2P_USER_INFO_S* out) {
  if (!buf || !out || len < P2P_USER_INFO_LEN) return -1;
  out->magic = plat::get_le32(buf);
  memcpy(out->reserved, buf + 4, 4);
  copy_field(out->user, buf + 8, P2P_USER_NAME_LEN);
  // Starts at byte 40 and ends at 104, the length tested above. The 32 digits fill half the field,
  // so the forced NUL does not cut them.
  copy_field(out->passwd, buf + 8 + P2P_USER_NAME_LEN, P2P_USER_DIGEST_LEN);
  return 0;
}

void p2p_user_info_encode(const P2P_USER_INFO_S* info, uint8_t out[P2P_USER_INFO_LEN]) {
  plat::put_le32(out, info->magic);
  memcpy(out + 4, info->reserved, 4);
  // The whole field goes out, including whatever stands after the NUL.
  memcpy(out + 8, info->user, P2P_USER_NAME_LEN);
  memcpy(out + 8 + P2P_USER_NAME_LEN, info->passwd, P2P_USER_DIGEST_LEN);
}

int p2p_speaker_head_decode(const uint8_t* buf, size_t len, P2P_SPEAKER_HEAD_S* out) {
  if (!buf || !out || len < P2P_SPEAKER_HEAD_LEN) return -1;
  uint32_t w[8];
  // The words fill the record by position, so the order of the struct's fields must match the wire
  // order.
  for (int i = 0; i < 8; ++i) w[i] = plat::get_le32(buf + 4 * i);
  *out = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
  return 0;
}

void p2p_speaker_head_encode(const P2P_SPEAKER_HEAD_S* h, uint8_t out[P2P_SPEAKER_HEAD_LEN]) {
  const uint32_t w[8] = {h->magic,    h->reqId,   h->codec,     h->sample,
                         h->databits, h->channel, h->timestamp, h->len};
  for (int i = 0; i < 8; ++i) plat::put_le32(out + 4 * i, w[i]);
}

int p2p_media_ext_head_encode(const P2P_MEDIA_EXT_HEAD_S* h, uint8_t out[P2P_EXT_HEAD_LEN_LONG]) {
  // Any extLen other than 8 is sent as the short form, with 0 in the length field.
  const bool lng = h->extLen == 8;
  plat::put_le32(out, h->reqId);
  plat::put_le32(out + 4, 0);
  plat::put_le64(out + 8, h->pts);
  plat::put_le32(out + 16, lng ? 8 : 0);
  plat::put_le32(out + 20, 0);
  if (!lng) {
    // rtpLen sits at 24 here but at 32 in the long form, which is why a reader has to look at
    // extLen first.
    plat::put_le32(out + 24, h->rtpLen);
    return P2P_EXT_HEAD_LEN_SHORT;
  }
  plat::put_le16(out + 24, h->kind);
  plat::put_le16(out + 26, h->a);
  plat::put_le16(out + 28, h->b);
  plat::put_le16(out + 30, h->c);
  plat::put_le32(out + 32, h->rtpLen);
  return P2P_EXT_HEAD_LEN_LONG;
}

int p2p_media_ext_head_decode(const uint8_t* buf, size_t len, P2P_MEDIA_EXT_HEAD_S* out) {
  if (!buf || !out || len < P2P_EXT_HEAD_LEN_SHORT) return -1;
  *out = {};
  out->reqId = plat::get_le32(buf);
  out->pts = plat::get_le64(buf + 8);
  out->extLen = plat::get_le32(buf + 16);
  if (out->extLen == 0) {
    out->rtpLen = plat::get_le32(buf + 24);
    return P2P_EXT_HEAD_LEN_SHORT;
  }
  // By now out is partly filled, so its contents count only when the result is positive.
  if (out->extLen != 8 || len < P2P_EXT_HEAD_LEN_LONG) return -1;
  out->kind = plat::get_le16(buf + 24);
  out->a = plat::get_le16(buf + 26);
  out->b = plat::get_le16(buf + 28);
  out->c = plat::get_le16(buf + 30);
  out->rtpLen = plat::get_le32(buf + 32);
  return P2P_EXT_HEAD_LEN_LONG;
}

void p2p_download_head_encode(const P2P_DOWNLOAD_HEAD_S* h, uint8_t out[P2P_DOWNLOAD_HEAD_LEN]) {
  plat::put_le32(out, h->frame.type);
  plat::put_le32(out + 4, h->frame.size);
  plat::put_le64(out + 8, h->frame.timestamp);
  plat::put_le64(out + 16, h->frame.pts);
  plat::put_le32(out + 24, h->reqId);
  plat::put_le32(out + 28, 0);
}

void p2p_cmd_collect_reset(P2P_CMD_COLLECT_S* c) {
  // buf keeps its old bytes; held alone tells how many are valid.
  c->held = 0;
  c->oversized = 0;
  c->head = {};
}

uint32_t p2p_cmd_collect_want(const P2P_CMD_COLLECT_S* c) {
  if (c->held < P2P_CMD_HEAD_LEN) return static_cast<uint32_t>(P2P_CMD_HEAD_LEN - c->held);
  // Added in 64 bits, since 20 plus a length near 0xFFFFFFFF would wrap in 32 and make a huge
  // request look complete.
  const uint64_t left = uint64_t{P2P_CMD_HEAD_LEN} + c->head.len - c->held;
  return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

// Stops at the end of one request: given 60 bytes that start with a 10-byte payload request, it
// returns 30, and the caller resets and feeds the other 30.
uint32_t p2p_cmd_collect_feed(P2P_CMD_COLLECT_S* c, const uint8_t* data, uint32_t n, int* done) {
  *done = 0;
  uint32_t used = 0;
  while (used < n && !*done) {
    const uint32_t want = p2p_cmd_collect_want(c);
    const uint32_t take = want < n - used ? want : n - used;
    // Bytes past the buffer are counted but not stored: of a request of 320 bytes, the first 256
    // are kept.
    if (c->held < P2P_CMD_BUF_LEN) {
      const uint32_t room = static_cast<uint32_t>(P2P_CMD_BUF_LEN - c->held);
      memcpy(c->buf + c->held, data + used, take < room ? take : room);
    }
    c->held += take;
    used += take;
    // held meets 20 exactly, because want stops at the header's end. The take test avoids decoding
    // again when a finished request without payload is fed once more.
    if (c->held == P2P_CMD_HEAD_LEN && take > 0) {
      p2p_cmd_head_decode(c->buf, P2P_CMD_HEAD_LEN, &c->head);
      c->oversized = c->head.len > P2P_CMD_MAX_PAYLOAD;
    }
    // With a length of 0 the request is complete as soon as its header is. Without a reset,
    // further calls take nothing and report done again.
    if (c->held >= P2P_CMD_HEAD_LEN && p2p_cmd_collect_want(c) == 0) *done = 1;
  }
  return used;
}
