#include "platform/thread_start.h"

#include <pthread.h>

#include <cstdio>

namespace plat {

void thread_start_failed(const char* what, const char* why) noexcept {
  std::fprintf(stderr, "thread %s not started: %s\n", what ? what : "(unnamed)", why);
}

ThreadName thread_name(const char* what) noexcept {
  ThreadName name{};
  std::snprintf(name.text, sizeof name.text, "%s", what ? what : "");
  return name;
}

void thread_set_name(const ThreadName& name) noexcept {
  // An empty name would blank the one inherited from the starting thread.
  if (name.text[0]) pthread_setname_np(pthread_self(), name.text);
}

}  // namespace plat
