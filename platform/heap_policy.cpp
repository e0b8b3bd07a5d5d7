#include "platform/heap_policy.h"

#include <malloc.h>

namespace plat {

namespace {
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kArenas = 4;
}  // namespace

void heap_policy_set() noexcept {
#if defined(__GLIBC__)
  // Left to itself glibc raises the threshold to the largest mapped block freed so far (up to
  // 32 MiB) and its trim threshold to twice that. Once a snapshot's buffer (1 MiB) and the
  // emulated speaker's history (2.6 MiB) had been freed, every heap kept up to twice that free at
  // its top for good.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // And it gives threads up to eight heaps per core, a new one whenever every heap is held by a
  // live thread (a ring's push, picture and prompt overlapping the phone's sessions), each keeping
  // about a mebibyte once used: the gateway's 44 threads had 36 heaps after 300 rings, one more at
  // each new peak of threads at once. The device's C library has one heap; four keep the host
  // close to it without the threads queueing on one.
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace plat
