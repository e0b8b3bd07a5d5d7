// The host's heap held to a bound: large blocks mapped apart at a threshold that stays put.
#pragma once

namespace plat {

// Fixes the C library's mmap threshold at 256 KiB and its heaps at four, once, before the first
// thread starts: freed blocks at the top of a heap beyond the trim threshold (128 KiB) then go
// back to the system, and threads share the heaps instead of each new peak of them taking one
// more. No effect where the sanitizers bring their own allocator.
void heap_policy_set() noexcept;

}  // namespace plat
