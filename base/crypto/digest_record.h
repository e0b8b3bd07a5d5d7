// Moves a digest record (bit count, chaining values, buffer) to and from mbedtls' context,
// which counts bytes, so the records keep their layout while mbedtls does the hashing.
#pragma once
#include <cstdint>
#include <cstring>

namespace base_crypto {

template <typename Record, typename Lib>
void record_to_lib(const Record& c, Lib& m) {
  static_assert(sizeof c.state == sizeof m.state && sizeof c.buffer == sizeof m.buffer);
  uint64_t bytes = (uint64_t(c.count[1]) << 32 | c.count[0]) >> 3;
  m.total[0] = uint32_t(bytes);
  m.total[1] = uint32_t(bytes >> 32);
  std::memcpy(m.state, c.state, sizeof m.state);
  std::memcpy(m.buffer, c.buffer, sizeof m.buffer);
}

template <typename Lib, typename Record>
void lib_to_record(const Lib& m, Record& c) {
  uint64_t bits = (uint64_t(m.total[1]) << 32 | m.total[0]) << 3;
  c.count[0] = uint32_t(bits);
  c.count[1] = uint32_t(bits >> 32);
  std::memcpy(c.state, m.state, sizeof c.state);
  std::memcpy(c.buffer, m.buffer, sizeof c.buffer);
}

}  // namespace base_crypto
