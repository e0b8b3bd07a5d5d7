// What the power-loss writer writes, so the test can tell written values from garbage.
#pragma once
#include <cstdint>
#include <string>

namespace crash_model {

inline const uint8_t kStoreKey[16] = {'p', 'o', 'w', 'e', 'r', '-', 'l', 'o',
                                      's', 's', '-', 't', 'e', 's', 't', '!'};
constexpr int kKeys = 10;

inline std::string key_name(int key) {
  return "crash_key_" + std::to_string(key);
}

// "k<key>#<seq>#" followed by len bytes that depend on both, so any torn or mixed value
// shows.
inline std::string make_value(int key, uint32_t seq, uint32_t len) {
  std::string v = "k" + std::to_string(key) + "#" + std::to_string(seq) + "#";
  uint32_t x = seq * 2246822519u + uint32_t(key);
  for (uint32_t i = 0; i < len; ++i) {
    x = x * 1664525u + 1013904223u;
    v += char('a' + (x >> 24) % 26);
  }
  return v;
}

}  // namespace crash_model
