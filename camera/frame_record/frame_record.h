// Stored media frames: the 24-byte record head in front of every frame of an SD or cloud slice,
// the frame the recorders and players take from the ring buffer, and the codec between records
// and bytes.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The head of one stored frame: 24 bytes, little-endian, followed by size payload bytes.
typedef struct MEDIA_FRAME_HEAD_S {
  uint32_t type;       // MEDIA_FRAME_TYPE_E: 0 P frame, 1 I frame, 3 audio
  uint32_t size;       // payload bytes
  uint64_t timestamp;  // ms since the epoch (the ring buffer's append time)
  uint64_t pts;        // as the media writer gave it
} MEDIA_FRAME_HEAD_S;

// A frame taken from a ring-buffer node by the recorders and players.
typedef struct IPC_MEDIA_FRAME_S {
  uint32_t type;  // MEDIA_FRAME_TYPE_E
  uint8_t* data;
  uint32_t size;
  uint64_t pts;
  uint64_t timestamp;  // ms
} IPC_MEDIA_FRAME_S;

}  // extern "C"

namespace camera::frame_record {

inline constexpr uint32_t kHeadSize = 24;

// Head to bytes and back, field by field.
void encode_head(const MEDIA_FRAME_HEAD_S& head, uint8_t out[kHeadSize]);
MEDIA_FRAME_HEAD_S decode_head(const uint8_t in[kHeadSize]);

// Writes head and payload at buf + *used and grows *used; false, with nothing written, when they
// do not fit in cap. head.size is the payload's length.
bool append(uint8_t* buf, size_t cap, size_t* used, const MEDIA_FRAME_HEAD_S& head,
            const uint8_t* payload);

enum class ReadResult {
  kRecord,     // *out holds the record at *offset, which moved past it
  kEnd,        // no byte left
  kTruncated,  // fewer bytes left than a head, or than the head's size says
  kTooBig,     // the head's size is above the caller's limit
};

struct Record {
  MEDIA_FRAME_HEAD_S head;
  const uint8_t* payload;  // head.size bytes inside the input
};

// Reads the record at *offset of data[0..len). Refusals leave *offset where it was.
ReadResult read(const uint8_t* data, size_t len, size_t* offset, uint32_t max_payload, Record* out);

}  // namespace camera::frame_record
