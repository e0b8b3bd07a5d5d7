// Arbitrary datagrams into a KCP block (with a transform, as sessions use it), then update and
// read.
#include <cstdint>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/tests/kcp_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kcptest::Endpoint* e = [] {
    p2p_log_set_quiet(1);
    auto* ep = new kcptest::Endpoint(7, 32);
    ikcp_set_input_cb(ep->kcp, [](void*, int len, const uint8_t* src, uint8_t* dst) {
      if (len > 0 && src[0] == 0xEE) return -1;
      std::memmove(dst, src, static_cast<size_t>(len));
      return len;
    });
    return ep;
  }();
  static uint32_t now = 0;
  // Data of our own in flight, so that acknowledgements in the input find segments to act on.
  if (size > 0 && (data[0] & 1)) {
    const uint8_t msg[64] = {};
    e->send(msg, 1 + data[0] % 63);
  }
  // Up to four datagrams per input, split at 0xFF 0xFE markers, so several segments interact.
  size_t start = 0;
  for (size_t i = 0; i + 1 <= size; i++) {
    const bool end = i + 1 == size || (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0xFE);
    if (!end) continue;
    const size_t stop = i + 1 == size ? size : i;
    if (stop > start)
      ikcp_input(e->kcp, reinterpret_cast<const char*>(data + start),
                 static_cast<long>(stop - start), now);
    start = i + 2;
  }
  now += 50;
  ikcp_update(e->kcp, now);
  e->sent.clear();
  char buf[2048];
  while (ikcp_recv_mbufwithdata(e->kcp, buf, sizeof buf) > 0) {
  }
  return 0;
}
