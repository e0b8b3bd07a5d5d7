#include "platform/thread_start.h"

#include <cstdio>

namespace plat {

void thread_start_failed(const char* what, const char* why) noexcept {
  std::fprintf(stderr, "thread %s not started: %s\n", what ? what : "(unnamed)", why);
}

}  // namespace plat
