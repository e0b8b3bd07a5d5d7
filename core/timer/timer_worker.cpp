#include "core/timer/timer_worker.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/log/app_log.h"
#include "platform/thread_start.h"

namespace {

constexpr size_t kMaxJobs = 256;

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool busy = false;
};

// Never destroyed: the detached worker may still wait on it while the process exits.
Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

void run() {
  Worker& w = worker();
  std::unique_lock lock(w.mu);
  for (;;) {
    w.cv.wait(lock, [&] { return !w.jobs.empty(); });
    auto job = std::move(w.jobs.front());
    w.jobs.pop_front();
    w.busy = true;
    lock.unlock();
    job();  // run without the lock: a job may post another
    lock.lock();
    w.busy = false;
    if (w.jobs.empty()) w.idle_cv.notify_all();
  }
}

}  // namespace

void TimerWorkerPost(std::function<void()> job) {
  Worker& w = worker();
  std::unique_lock lock(w.mu);
  // Named as the tick's thread, whichever thread posts first.
  if (!w.started && plat::thread_start_detached("TimeTaskThread", run) == 0) w.started = true;
  if (!w.started) {
    // A late tick rather than a lost action; the next post tries the thread again.
    lock.unlock();
    job();
    return;
  }
  if (w.jobs.size() >= kMaxJobs) {
    ALOG_ERR_AT("TimeTaskThread", "worker queue full, action dropped");
    return;
  }
  w.jobs.push_back(std::move(job));
  w.cv.notify_one();
}

void TimerWorkerDrain(void) {
  Worker& w = worker();
  std::unique_lock lock(w.mu);
  w.idle_cv.wait_for(lock, std::chrono::seconds(10), [&] { return w.jobs.empty() && !w.busy; });
}
