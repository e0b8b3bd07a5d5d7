// Starts threads without letting an exception out: a thread that cannot be had (no memory, the
// process limit) is an error status and one log line naming it, never an end of the process in
// std::terminate. Every layer starts its std::threads through these, and each thread carries the
// name it was started under (ps, top, gdb and /proc/<pid>/task/*/comm show it).
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace plat {

// Logs that the thread "what" did not start, and why.
void thread_start_failed(const char* what, const char* why) noexcept;

// A thread's name as the kernel keeps it: the first 15 characters.
struct ThreadName {
  char text[16];
};
ThreadName thread_name(const char* what) noexcept;
// Gives the calling thread that name.
void thread_set_name(const ThreadName& name) noexcept;

// Starts fn(args...) on *out, in a thread named "what" (its first 15 characters; a function that
// names its thread itself has the last word): 0, or -1 with one line logged and *out left empty
// when no thread can be had (or *out still holds one, which assigning over would end the process).
template <class F, class... Args>
int thread_start(std::thread* out, const char* what, F&& fn, Args&&... args) noexcept {
  if (!out || out->joinable()) {
    thread_start_failed(what, "its handle still holds a thread");
    return -1;
  }
  try {
    // Named by the thread itself before fn runs: named from here, it could overwrite the name fn
    // gives itself.
    *out = std::thread(
        [name = thread_name(what)](std::decay_t<F> f, std::decay_t<Args>... a) {
          thread_set_name(name);
          std::invoke(std::move(f), std::move(a)...);
        },
        std::forward<F>(fn), std::forward<Args>(args)...);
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
