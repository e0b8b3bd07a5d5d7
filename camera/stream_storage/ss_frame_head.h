// The record in front of every frame stored on the SD card, also sent ahead of downloaded frames.
#pragma once

#include <cstdint>

extern "C" {

// 24 bytes little-endian on the card and on the wire: type (MEDIA_FRAME_TYPE_E), payload size,
// timestamp in ms, pts.
typedef struct MEDIA_FRAME_HEAD_S {
  uint32_t type;
  uint32_t size;
  uint64_t timestamp;
  uint64_t pts;
} MEDIA_FRAME_HEAD_S;
static_assert(sizeof(MEDIA_FRAME_HEAD_S) == 24);

}  // extern "C"
