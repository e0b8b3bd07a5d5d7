// Fuzzes the LAN frame scanner of TCP 6668 and the payload cipher's opener: every frame it
// reports must lie inside the buffer, whatever the stream holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/mem/mem_pool.h"
#include "netcfg/lan/lan_frame.h"

namespace {
struct Seen {
  const uint8_t* begin;
  const uint8_t* end;
};
void on_frame(const LAN_FRAME_S* f, void* arg) {
  const Seen* s = static_cast<const Seen*>(arg);
  if (f->data_len && (f->data < s->begin || f->data + f->data_len > s->end)) __builtin_trap();
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char* text = nullptr;
  if (__lan_parse_data(f->data, f->data_len, key, &text) == 0) Free(text);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> buf(data, data + size);
  Seen s{buf.data(), buf.data() + buf.size()};
  const size_t done = netcfg::lan_frame_scan(buf.data(), buf.size(), on_frame, &s);
  if (done > size) __builtin_trap();
  return 0;
}
