#include "camera/frame_record/frame_record.h"

#include <cstring>

namespace camera::frame_record {
namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

void encode_head(const MEDIA_FRAME_HEAD_S& head, uint8_t out[kHeadSize]) {
  put32(out, head.type);
  put32(out + 4, head.size);
  put64(out + 8, head.timestamp);
  put64(out + 16, head.pts);
}

MEDIA_FRAME_HEAD_S decode_head(const uint8_t in[kHeadSize]) {
  return MEDIA_FRAME_HEAD_S{get32(in), get32(in + 4), get64(in + 8), get64(in + 16)};
}

bool append(uint8_t* buf, size_t cap, size_t* used, const MEDIA_FRAME_HEAD_S& head,
            const uint8_t* payload) {
  if (!buf || !used || *used > cap || (head.size && !payload)) return false;
  if (cap - *used < kHeadSize || cap - *used - kHeadSize < head.size) return false;
  encode_head(head, buf + *used);
  if (head.size) std::memcpy(buf + *used + kHeadSize, payload, head.size);
  *used += kHeadSize + head.size;
  return true;
}

ReadResult read(const uint8_t* data, size_t len, size_t* offset, uint32_t max_payload,
                Record* out) {
  if (!offset || *offset >= len || !data) return ReadResult::kEnd;
  const size_t left = len - *offset;
  if (left < kHeadSize) return ReadResult::kTruncated;
  MEDIA_FRAME_HEAD_S head = decode_head(data + *offset);
  if (head.size > max_payload) return ReadResult::kTooBig;
  if (left - kHeadSize < head.size) return ReadResult::kTruncated;
  if (out) *out = Record{head, data + *offset + kHeadSize};
  *offset += kHeadSize + head.size;
  return ReadResult::kRecord;
}

}  // namespace camera::frame_record
