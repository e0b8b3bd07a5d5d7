// The timer queue under the system timers: timers in order of addition, one scan step.
#include "base/timer/timer_queue.h"

#include <pthread.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/log/log.h"
#include "base/os/list.h"
#include "base/time/service_time.h"

namespace {

constexpr uint32_t kMaxId = 0xFFFF;
// How long a deletion from another thread waits for that timer's running callback.
constexpr auto kDeleteWait = std::chrono::seconds(10);

struct TIMER_NODE_S {
  LIST_NODE_S node;
  uint32_t exp_s;
  uint32_t exp_ms;
  uint32_t interval;
  uint32_t running;
  SYS_TIMER_CB cb;
  TIMER_ID id;
  uint32_t type;
  void* arg;
  uint64_t fired_scan;  // the scan that last fired it: at most once per scan
};

struct Now {
  uint32_t s;
  uint32_t ms;
};

Now system_now() {
  Now n{};
  uni_get_system_time(&n.s, &n.ms);
  return n;
}

void set_expiry(TIMER_NODE_S* t, Now now, uint32_t interval) {
  uint32_t ms = now.ms + interval % 1000;
  t->exp_s = now.s + interval / 1000 + ms / 1000;
  t->exp_ms = ms % 1000;
}

bool is_due(const TIMER_NODE_S* t, Now now) {
  return t->exp_s < now.s || (t->exp_s == now.s && t->exp_ms <= now.ms);
}

}  // namespace

// The queue: timers in order of addition, guarded by its mutex; which ids are in use; and
// the timer whose callback runs now, so that a deletion from another thread can wait for it.
struct timer_que_s {
  std::mutex mutex;
  std::condition_variable cb_done;
  LIST_NODE_S list;
  uint16_t count = 0;
  std::bitset<kMaxId + 1> used;
  bool ids_wrapped = false;
  uint64_t scan = 0;
  TIMER_ID cb_id = 0;
  pthread_t cb_thread{};
};

namespace {

TIMER_NODE_S* find(TIMER_QUE_S* q, TIMER_ID id) {
  if (!q->used.test(id)) return nullptr;
  for (LIST_NODE_S* n = q->list.next; n != &q->list; n = n->next) {
    TIMER_NODE_S* t = LIST_ENTRY_OF(n, TIMER_NODE_S, node);
    if (t->id == id) return t;
  }
  return nullptr;
}

TIMER_ID newest_id(TIMER_QUE_S* q) {
  return list_is_empty(&q->list) ? 0 : LIST_ENTRY_OF(q->list.prev, TIMER_NODE_S, node)->id;
}

}  // namespace

extern "C" int32_t CreateTimerQueAndInit(TIMER_QUE_S** out) {
  if (!out) return -2;
  auto* q = new (std::nothrow) timer_que_s;
  if (!q) return -3;
  list_init(&q->list);
  *out = q;
  return 0;
}

extern "C" int32_t AddTimerToQueue(TIMER_QUE_S* q, TIMER_ID id, SYS_TIMER_CB cb, void* arg) {
  if (!q || id == 0 || !cb) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  if (q->used.test(id)) return TIMER_ERR_ID_IN_USE;
  // Below the newest id only a free id found after the ids ran out is acceptable.
  if (!list_is_empty(&q->list) && id < newest_id(q) && !q->ids_wrapped) return TIMER_ERR_ID_HOLE;
  auto* t = new (std::nothrow) TIMER_NODE_S{};
  if (!t) return -3;
  t->cb = cb;
  t->id = id;
  t->arg = arg;
  list_add_tail(&t->node, &q->list);
  q->used.set(id);
  q->count++;
  return 0;
}

extern "C" int32_t StartTimerInQue(TIMER_QUE_S* q, TIMER_ID id, uint32_t interval_ms,
                                   TIMER_TYPE_E type) {
  if (!q || id == 0) return -2;
  const Now now = system_now();
  std::lock_guard<std::mutex> g(q->mutex);
  TIMER_NODE_S* t = find(q, id);
  if (!t) return TIMER_ERR_NOT_FOUND;
  if (interval_ms != 0) t->interval = interval_ms;
  set_expiry(t, now, t->interval);
  t->type = type;
  t->running = 1;
  return 0;
}

extern "C" int32_t StopTimerInQue(TIMER_QUE_S* q, TIMER_ID id) {
  if (!q || id == 0) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  TIMER_NODE_S* t = find(q, id);
  if (!t) return TIMER_ERR_NOT_FOUND;
  t->running = 0;
  return 0;
}

extern "C" int32_t TriggerTimerInQue(TIMER_QUE_S* q, TIMER_ID id) {
  if (!q || id == 0) return -2;
  const Now now = system_now();
  std::lock_guard<std::mutex> g(q->mutex);
  TIMER_NODE_S* t = find(q, id);
  if (!t) return TIMER_ERR_NOT_FOUND;
  t->exp_s = now.s - 1;
  return 0;
}

extern "C" int32_t DeleteTimerFromQueue(TIMER_QUE_S* q, TIMER_ID id) {
  if (!q || id == 0) return -2;
  std::unique_lock<std::mutex> l(q->mutex);
  TIMER_NODE_S* t = find(q, id);
  if (!t) return TIMER_ERR_NOT_FOUND;
  list_del(&t->node);
  q->used.reset(id);
  q->count--;
  delete t;
  // The owner frees the callback's argument after this returns: let a callback of this
  // timer that runs right now on the timer thread finish first (not when the callback
  // deletes its own timer).
  const pthread_t self = pthread_self();
  const bool waited = q->cb_done.wait_for(
      l, kDeleteWait, [&] { return q->cb_id != id || pthread_equal(q->cb_thread, self); });
  if (!waited) PR_WARN("timer %u callback still running after delete", id);
  return 0;
}

extern "C" int32_t IsTimerRunInQue(TIMER_QUE_S* q, TIMER_ID id) {
  if (!q) return 0;
  std::lock_guard<std::mutex> g(q->mutex);
  TIMER_NODE_S* t = find(q, id);
  return (t && t->running) ? 1 : 0;
}

extern "C" int32_t GetMaxTimerIdPlusOne(TIMER_QUE_S* q, TIMER_ID* id) {
  if (!q || !id) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  *id = static_cast<TIMER_ID>(newest_id(q) + 1);
  return 0;
}

extern "C" int32_t GetIdleTimerId(TIMER_QUE_S* q, TIMER_ID* id) {
  if (!q || !id) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  if (list_is_empty(&q->list)) {
    *id = 1;
    return 0;
  }
  const auto next = static_cast<TIMER_ID>(newest_id(q) + 1);
  if (next != 0 && !q->used.test(next)) {
    *id = next;
    return 0;
  }
  // The ids ran up to 65535: reuse the lowest free one rather than refusing every timer
  // for the rest of the process's life.
  for (uint32_t i = 1; i <= kMaxId; ++i) {
    if (!q->used.test(i)) {
      q->ids_wrapped = true;
      *id = static_cast<TIMER_ID>(i);
      return 0;
    }
  }
  *id = 0;
  return -2;
}

extern "C" int32_t GetTimerNodeNum(TIMER_QUE_S* q, uint16_t* num) {
  if (!q || !num) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  *num = q->count;
  return 0;
}

extern "C" int32_t DispatchTimerQue(TIMER_QUE_S* q) {
  if (!q) return -2;
  Now now = system_now();
  std::unique_lock<std::mutex> l(q->mutex);
  const uint64_t scan = ++q->scan;
  for (;;) {
    TIMER_NODE_S* due = nullptr;
    for (LIST_NODE_S* n = q->list.next; n != &q->list; n = n->next) {
      TIMER_NODE_S* t = LIST_ENTRY_OF(n, TIMER_NODE_S, node);
      if (t->cb && t->running && t->fired_scan != scan && is_due(t, now)) {
        due = t;
        break;
      }
    }
    if (!due) break;
    due->fired_scan = scan;
    if (due->type != TIMER_ONCE) {
      now = system_now();
      // A cyclic timer of interval 0 comes round once per scan, never within the same one.
      set_expiry(due, now, due->interval ? due->interval : SYS_TIMER_SCAN_MS);
    } else {
      due->running = 0;
    }
    const SYS_TIMER_CB cb = due->cb;
    const TIMER_ID id = due->id;
    void* arg = due->arg;
    q->cb_id = id;
    q->cb_thread = pthread_self();
    l.unlock();
    cb(id, arg);
    l.lock();
    q->cb_id = 0;
    q->cb_done.notify_all();
  }
  return 0;
}

extern "C" int32_t ReleaseTimerQue(TIMER_QUE_S* q) {
  if (!q) return -2;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    while (!list_is_empty(&q->list)) {
      TIMER_NODE_S* t = LIST_ENTRY_OF(q->list.next, TIMER_NODE_S, node);
      list_del(&t->node);
      delete t;
    }
  }
  delete q;
  return 0;
}
