// Fuzz target: Base64 decoding of arbitrary text into buffers of every size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the output capacity; the rest is the text.
  size_t cap = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<uint8_t> out(cap ? cap : 1u);
  int n = base64_decode(text.c_str(), out.data(), cap);
  if (n > int(cap)) abort();
  if (n > 0) {
    // What was decoded encodes and decodes back to the same bytes.
    std::vector<char> again(4 * ((size_t(n) + 2) / 3) + 1);
    base64_encode(out.data(), again.data(), n);
    std::vector<uint8_t> back(static_cast<size_t>(n));
    if (base64_decode(again.data(), back.data(), back.size()) != n) abort();
    if (std::memcmp(back.data(), out.data(), size_t(n)) != 0) abort();
  }
  return 0;
}
