/*
 * Stores media frames back to back in a byte buffer, each as a fixed little-endian head followed
 * by its payload, and walks them again. append and read share the layout through encode_head and
 * decode_head. Each moves the caller's position only on success, so calls can be chained until one
 * refuses.
 */
#include "camera/frame_record/frame_record.h"

#include <cstring>

#include "platform/byte_order.h"

namespace camera::frame_record {

void encode_head(const MEDIA_FRAME_HEAD_S& head, uint8_t out[kHeadSize]) {
  plat::put_le32(out, head.type);
  plat::put_le32(out + 4, head.size);
  plat::put_le64(out + 8, head.timestamp);
  plat::put_le64(out + 16, head.pts);
}

MEDIA_FRAME_HEAD_S decode_head(const uint8_t in[kHeadSize]) {
  return MEDIA_FRAME_HEAD_S{plat::get_le32(in), plat::get_le32(in + 4), plat::get_le64(in + 8),
                            plat::get_le64(in + 16)};
}

bool append(uint8_t* buf, size_t cap, size_t* used, const MEDIA_FRAME_HEAD_S& head,
            const uint8_t* payload) {
  if (!buf || !used || *used > cap || (head.size && !payload)) return false;
  // Compares against the space left, so no sum can overflow: with cap 100 and 60 used, a payload
  // of up to 16 fits.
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
  // The payload is not copied, so the record is valid only while data is.
  if (out) *out = Record{head, data + *offset + kHeadSize};
  *offset += kHeadSize + head.size;
  return ReadResult::kRecord;
}

}  // namespace camera::frame_record
