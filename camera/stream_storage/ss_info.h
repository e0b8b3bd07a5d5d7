// The ".info" file of an event directory: {"version":1,"eventType":N,"codec":C} as formatted
// JSON, written at event start and read by queries and playback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace camera::ss {

inline constexpr uint32_t kInfoReadMax = 4096;

struct SsInfo {
  uint32_t version = 1;
  uint32_t event_type = 0;
  uint32_t codec = 2;  // 2 H.264, 4 H.265
};

// The file's text (formatted printing: one member per line, tab indentation); the caller frees
// it with cJSON_free. nullptr when it cannot be built.
char* info_text(uint32_t event_type, uint32_t codec);

// Reads len bytes of text (no terminator needed). Members that are missing, or are not numbers
// in 0..2^32-1, keep their defaults: version 1, event type 0, codec 2. 0, or -1 when the text is
// no JSON object (all defaults).
int info_parse(const char* text, size_t len, SsInfo* out);

// Writes "<event dir>/.info" ("wb+", flushed to the card). 0 or -1.
int info_write(const char* event_dir, uint32_t event_type, uint32_t codec);

}  // namespace camera::ss

// Reads an ".info" file (at most 4096 bytes). 0; -1 when it cannot be opened (the outs keep
// what the caller put there). Any out may be NULL.
int __get_info(const char* path, uint32_t* version, uint32_t* event_type, uint32_t* codec);
