// Channel-0 requests: the bytes are cut into reads of sizes taken from the input itself and
// collected into requests (header and payload) as the command thread does.
#include <cstdint>
#include <cstring>

#include "p2p/transfer/transfer_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t chunk = 1u + data[0] % 64;
  data += 1;
  size -= 1;
  P2P_CMD_COLLECT_S c;
  p2p_cmd_collect_reset(&c);
  size_t off = 0;
  while (off < size) {
    const uint32_t want = p2p_cmd_collect_want(&c);
    uint32_t n =
        static_cast<uint32_t>(size - off) < chunk ? static_cast<uint32_t>(size - off) : chunk;
    if (n > want) n = want;
    int done = 0;
    const uint32_t used = p2p_cmd_collect_feed(&c, data + off, n, &done);
    if (used != n) __builtin_trap();
    off += used;
    if (done) {
      if (!c.oversized && c.held != P2P_CMD_HEAD_LEN + c.head.len) __builtin_trap();
      uint32_t words[P2P_CMD_MAX_PAYLOAD / 4] = {};
      if (!c.oversized) memcpy(words, c.buf + P2P_CMD_HEAD_LEN, c.head.len);
      uint8_t answer[P2P_CMD_HEAD_LEN];
      P2P_CMD_HEAD_S h = c.head;
      h.resp = 1;
      p2p_cmd_head_encode(&h, answer);
      p2p_cmd_collect_reset(&c);
    }
  }
  return 0;
}
