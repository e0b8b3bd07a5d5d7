#include "platform/heap_policy.h"

#include <malloc.h>

namespace plat {

namespace {
constexpr int kMmapThreshold = 256 * 1024;
}  // namespace

void heap_policy_set() noexcept {
#if defined(__GLIBC__)
  // Left to itself glibc raises the threshold to the largest mapped block freed so far (up to
  // 32 MiB) and its trim threshold to twice that. Once a snapshot's buffer (1 MiB) and the
  // emulated speaker's history (2.6 MiB) had been freed, the heap of every thread kept up to
  // twice that free at its top for good; threads that overlap (a ring's push, picture and prompt,
  // the phone's sessions) each get a heap of their own, up to eight per core, so the gateway grew
  // by steps over its first hundred rings.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
}

}  // namespace plat
