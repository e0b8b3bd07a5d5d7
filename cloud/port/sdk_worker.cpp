/*
 * Runs jobs one at a time on a single detached thread, started at the first use. Posted jobs and
 * due timers feed the same queue, so a slow job delays whatever stands behind it. One mutex guards
 * the queue, the timer list, the timers' fields and the busy flag; it is released while a job
 * runs, so a job may itself post work or start and stop timers.
 */
#include "cloud/port/sdk_worker.h"

#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

struct SdkTimer {
  std::function<void()> job;
  bool running = false;
  bool cyclic = false;
  uint32_t period = 0;
  std::chrono::steady_clock::time_point due;
};

namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
  std::mutex mu;
  std::condition_variable cv, idle_cv;
  std::deque<std::function<void()>> jobs;
  std::list<SdkTimer*> timers;
  bool busy = false;
  std::thread th;

  Worker() {
    th = std::thread([this] { run(); });
    th.detach();  // lives for the whole process, like the device's message thread
  }

  void run() {
    prctl(PR_SET_NAME, "cmmod");
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      auto now = Clock::now();
      // The next due time counts from now, not from the old due time, so missed ticks do not pile
      // up: a 100 ms timer due at 1000 but seen at 1350 queues one job and is next due at 1450.
      for (SdkTimer* t : timers) {
        if (!t->running || t->due > now) continue;
        if (t->cyclic)
          t->due = now + std::chrono::milliseconds(t->period);
        else
          t->running = false;
        // A copy is queued because the timer keeps its job for the next tick or restart.
        jobs.push_back(t->job);
      }
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        // Set before the lock is dropped; otherwise sdk_worker_drain could find the queue empty
        // while the last job still runs.
        busy = true;
        lk.unlock();
        job();
        lk.lock();
        busy = false;
        if (jobs.empty()) idle_cv.notify_all();
        // Timers are looked at again before the next job, since time has passed.
        continue;
      }
      // Sleeps 200 ms at most, or less if a timer is due sooner; a post or timer start wakes it
      // early.
      auto wake = now + std::chrono::milliseconds(200);
      for (SdkTimer* t : timers)
        if (t->running && t->due < wake) wake = t->due;
      cv.wait_until(lk, wake);
    }
  }
};

Worker& worker() {
  static Worker* w = new Worker;  // never destroyed: jobs may run until the process ends
  return *w;
}

}  // namespace

int sdk_worker_post(std::function<void()> job) {
  if (!job) return -2;
  Worker& w = worker();
  {
    std::lock_guard<std::mutex> lk(w.mu);
    w.jobs.push_back(std::move(job));
  }
  w.cv.notify_one();
  return 0;
}

SdkTimer* sdk_timer_create(std::function<void()> job) {
  auto* t = new SdkTimer;
  t->job = std::move(job);
  Worker& w = worker();
  std::lock_guard<std::mutex> lk(w.mu);
  w.timers.push_back(t);
  return t;
}

void sdk_timer_start(SdkTimer* t, uint32_t ms, bool cyclic) {
  if (!t) return;
  Worker& w = worker();
  {
    std::lock_guard<std::mutex> lk(w.mu);
    t->running = true;
    t->cyclic = cyclic;
    // A cyclic timer with period 0 would be due on every pass and the thread would never sleep.
    t->period = ms ? ms : 1;
    t->due = Clock::now() + std::chrono::milliseconds(ms);
  }
  w.cv.notify_one();
}

void sdk_timer_stop(SdkTimer* t) {
  if (!t) return;
  std::lock_guard<std::mutex> lk(worker().mu);
  // A job already queued by this timer still runs.
  t->running = false;
}

bool sdk_timer_running(SdkTimer* t) {
  if (!t) return false;
  std::lock_guard<std::mutex> lk(worker().mu);
  // A one-shot timer reads false as soon as its job is queued, possibly before it has run.
  return t->running;
}

bool sdk_worker_drain(uint32_t timeout_ms) {
  Worker& w = worker();
  std::unique_lock<std::mutex> lk(w.mu);
  // Called from a job on this worker, this can only time out, because busy stays true until that
  // job returns.
  return w.idle_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                            [&] { return w.jobs.empty() && !w.busy; });
}
