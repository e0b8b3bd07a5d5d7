#include <cstdint>
#include <mutex>

#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"

// Replay table of the CRC envelope: per sender the last sequence seen. The cloud's sequence
// behaviour is not known, so the check stays off unless the time check is switched on.

namespace {
struct Replay {
  std::mutex mu;
  bool enabled = false;
  uint32_t from[5] = {};
  uint32_t seq[5] = {};
  uint8_t cnt = 0;
  uint8_t idx = 0;
};
Replay& replay() {
  static Replay r;
  return r;
}
}  // namespace

void mqc_replay_enable(bool on) {
  std::lock_guard<std::mutex> lk(replay().mu);
  Replay& r = replay();
  r.enabled = on;
  r.cnt = r.idx = 0;
}

int mqc_check_pcmcd_seq(uint32_t from, uint32_t seq) {
  Replay& r = replay();
  std::lock_guard<std::mutex> lk(r.mu);
  if (!r.enabled || from == 0) return 0;
  for (uint8_t i = 0; i < r.cnt; i++) {
    if (r.from[i] != from) continue;
    if (seq > r.seq[i]) {
      r.seq[i] = seq;
      return 0;
    }
    return OPRT_STALE_SEQ;
  }
  r.from[r.idx] = from;
  r.seq[r.idx] = seq;
  if (r.cnt < 5) r.cnt++;
  r.idx = (r.idx + 1) % 5;
  return 0;
}
