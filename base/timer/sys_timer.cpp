// System timers: one "sys_timer" thread scans every 10 ms and calls the callbacks that are due.
#include "base/timer/sys_timer.h"

#include <atomic>
#include <mutex>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/thread/thread.h"
#include "base/timer/timer_queue.h"

namespace {

constexpr uint16_t kTimerStack = 3072;
constexpr uint32_t kTimerPriority = 5;
// How long system_timer_release waits for the thread to leave its scan loop.
constexpr uint32_t kReleaseWaitMs = 3000;
constexpr uint32_t kReleasePollMs = 5;

// One per system_timer_init: the queue, the thread and whether the thread has left its loop.
struct TimerModule {
  TIMER_QUE_S* que = nullptr;
  THRD_HANDLE thread = nullptr;
};

std::mutex g_init_mutex;
std::atomic<TimerModule*> g_module{nullptr};

TimerModule* module_or_log() {
  TimerModule* m = g_module.load(std::memory_order_acquire);
  if (!m) PR_ERR("system timer has not been inited");
  return m;
}

// Runs op on the queue of the started timers; -1 (logged) before system_timer_init.
template <typename Op>
int32_t on_queue(Op op) {
  TimerModule* m = module_or_log();
  return m ? op(m->que) : -1;
}

void sys_timer_thrd(void* arg) {
  auto* m = static_cast<TimerModule*>(arg);
  if (!m || !m->que) {
    PR_ERR("sys timer handle init fail.\n");
    return;
  }
  PR_DEBUG("system timer process run.\n");
  while (GetThrdSta(m->thread) == THRD_STA_RUNNING) {
    DispatchTimerQue(m->que);
    uni_sleep_ms(SYS_TIMER_SCAN_MS);
  }
  PR_DEBUG("system timer process exit.\n");
}

// Timer threads that have not finished yet. The exit callback runs whether the loop ran or the
// thread was deleted before it started, so release waits on this rather than on the loop.
std::atomic<int> g_live_threads{0};

void on_timer_thread_exit() {
  g_live_threads.fetch_sub(1, std::memory_order_release);
}

}  // namespace

extern "C" int32_t system_timer_init(void) {
  std::lock_guard<std::mutex> g(g_init_mutex);
  if (g_module.load()) {
    PR_DEBUG("system timer has been inited");
    return 0;
  }
  auto* m = new (std::nothrow) TimerModule;
  if (!m) return -3;
  int32_t ret = CreateTimerQueAndInit(&m->que);
  if (ret != 0) {
    PR_ERR("create timer queue fails");
    delete m;
    return ret;
  }
  const THRD_PARAM_S param{kTimerStack, kTimerPriority, "sys_timer"};
  g_live_threads.fetch_add(1, std::memory_order_relaxed);
  ret = CreateAndStart(&m->thread, nullptr, on_timer_thread_exit, sys_timer_thrd, m, &param);
  if (ret != 0) {
    g_live_threads.fetch_sub(1, std::memory_order_relaxed);
    ReleaseTimerQue(m->que);
    delete m;
    PR_ERR("create timer thread fails");
    return ret;
  }
  g_module.store(m, std::memory_order_release);
  return 0;
}

extern "C" int32_t sys_add_timer(SYS_TIMER_CB cb, void* arg, TIMER_ID* id) {
  TimerModule* m = module_or_log();
  if (!m) return -1;
  if (!cb || !id) {
    PR_ERR("add timer fails, invild input");
    return -2;
  }
  // Finding an id and adding the timer may race with another adder: try again then.
  for (int attempt = 0; attempt < 8; ++attempt) {
    TIMER_ID new_id = 0;
    int32_t ret = GetIdleTimerId(m->que, &new_id);
    if (ret != 0) {
      PR_ERR("Get Idle Timer Id Fails %d", ret);
      return ret;
    }
    ret = AddTimerToQueue(m->que, new_id, cb, arg);
    if (ret == TIMER_ERR_ID_IN_USE || ret == TIMER_ERR_ID_HOLE) continue;
    if (ret != 0) {
      PR_ERR("add timer to queue fails %d", ret);
      return ret;
    }
    *id = new_id;
    return 0;
  }
  PR_ERR("add timer to queue fails %d", TIMER_ERR_ID_IN_USE);
  return TIMER_ERR_ID_IN_USE;
}

extern "C" int32_t sys_start_timer(TIMER_ID id, uint32_t interval_ms, TIMER_TYPE_E type) {
  return on_queue([&](TIMER_QUE_S* q) {
    const int32_t ret = StartTimerInQue(q, id, interval_ms, type);
    if (ret != 0) PR_ERR("Start Timer Fails %d %d %d ret:%d", id, interval_ms, type, ret);
    return ret;
  });
}

extern "C" int32_t sys_stop_timer(TIMER_ID id) {
  return on_queue([&](TIMER_QUE_S* q) {
    const int32_t ret = StopTimerInQue(q, id);
    if (ret != 0) PR_ERR("Stop Timer Fails %d ret:%d", id, ret);
    return ret;
  });
}

extern "C" int32_t sys_trigger_timer(TIMER_ID id) {
  return on_queue([&](TIMER_QUE_S* q) {
    const int32_t ret = TriggerTimerInQue(q, id);
    if (ret != 0) PR_ERR("Trigger Timer Fails %d  ret:%d", id, ret);
    return ret;
  });
}

extern "C" int32_t sys_delete_timer(TIMER_ID id) {
  return on_queue([&](TIMER_QUE_S* q) {
    const int32_t ret = DeleteTimerFromQueue(q, id);
    if (ret != 0) PR_ERR("Delete Timer Fails %d ret:%d", id, ret);
    return ret;
  });
}

extern "C" int32_t IsThisSysTimerRun(TIMER_ID id) {
  TimerModule* m = g_module.load(std::memory_order_acquire);
  if (!m) {
    PR_ERR("system timer has not been inited");
    return 0;
  }
  return IsTimerRunInQue(m->que, id);
}

extern "C" int32_t system_timer_release(void) {
  std::lock_guard<std::mutex> g(g_init_mutex);
  TimerModule* m = g_module.exchange(nullptr);
  if (!m) {
    PR_ERR("system timer has not been inited");
    return -1;
  }
  const int32_t del = DeleteThrdHandle(m->thread);
  if (del != 0) {
    PR_ERR("Delete System Timer Thread Fails. %d", del);
  } else {
    PR_DEBUG("Delete System Timer Thread Success");
  }
  // Free the queue only once no scan can run any more; a thread that does not leave its
  // loop in time keeps its queue (a leak, never a use after free).
  for (uint32_t waited = 0; g_live_threads.load(std::memory_order_acquire) > 0;
       waited += kReleasePollMs) {
    if (waited >= kReleaseWaitMs) {
      PR_ERR("ReleaseTimerQue Fails. %d", -1);
      return -1;
    }
    struct timespec ts {
      0, kReleasePollMs * 1000000L
    };
    nanosleep(&ts, nullptr);
  }
  const int32_t ret = ReleaseTimerQue(m->que);
  if (ret != 0) {
    PR_ERR("ReleaseTimerQue Fails. %d", ret);
  } else {
    PR_DEBUG("ReleaseTimerQue Success");
  }
  delete m;
  return ret;
}
