// Log lines of a KCP block, filtered by its mask and sent to its log callback.
#pragma once
#include "p2plib/kcp/ikcp.h"

void ikcp_log_line(const ikcpcb* kcp, int mask, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

inline bool ikcp_log_on(const ikcpcb* kcp, int mask) {
  return kcp && (kcp->logmask & mask) && kcp->writelog;
}

// The mask is tested before the line's values are even computed: most blocks log nothing, and
// the engine's busiest paths carry several lines.
#define IKCP_LOG(kcp, mask, ...)                                               \
  do {                                                                         \
    if (ikcp_log_on((kcp), (mask))) ikcp_log_line((kcp), (mask), __VA_ARGS__); \
  } while (0)
