// Starts threads without letting an exception out: a thread that cannot be had (no memory, the
// process limit) is an error status and one log line naming it, never an end of the process in
// std::terminate. Every layer starts its std::threads through these.
#pragma once

#include <exception>
#include <thread>
#include <utility>

namespace plat {

// Logs that the thread "what" did not start, and why.
void thread_start_failed(const char* what, const char* why) noexcept;

// Starts fn(args...) on *out: 0, or -1 with one line logged and *out left empty when no thread
// can be had (or *out still holds one, which assigning over would end the process).
template <class F, class... Args>
int thread_start(std::thread* out, const char* what, F&& fn, Args&&... args) noexcept {
  if (!out || out->joinable()) {
    thread_start_failed(what, "its handle still holds a thread");
    return -1;
  }
  try {
    *out = std::thread(std::forward<F>(fn), std::forward<Args>(args)...);
    return 0;
  } catch (const std::exception& e) {
    thread_start_failed(what, e.what());
  } catch (...) {
    thread_start_failed(what, "unknown error");
  }
  return -1;
}

// The same for a thread that nobody joins.
template <class F, class... Args>
int thread_start_detached(const char* what, F&& fn, Args&&... args) noexcept {
  std::thread t;
  if (thread_start(&t, what, std::forward<F>(fn), std::forward<Args>(args)...) != 0) return -1;
  t.detach();
  return 0;
}

}  // namespace plat
