// Fuzz target: the slice record reader walking a whole slice, each record written back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "camera/frame_record/frame_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fr = camera::frame_record;
  std::vector<uint8_t> copy;
  size_t off = 0;
  fr::Record r{};
  fr::ReadResult res;
  while ((res = fr::read(data, size, &off, 512000, &r)) == fr::ReadResult::kRecord) {
    if (r.payload < data || r.payload + r.head.size > data + size) __builtin_trap();
    size_t used = copy.size();
    copy.resize(used + fr::kHeadSize + r.head.size);
    if (!fr::append(copy.data(), copy.size(), &used, r.head, r.payload)) __builtin_trap();
  }
  // What was read is the input up to where reading stopped, byte for byte.
  if (copy.size() != off || (off && std::memcmp(copy.data(), data, off) != 0)) __builtin_trap();
  if (res == fr::ReadResult::kEnd && off != size) __builtin_trap();
  return 0;
}
