// The work queue: jobs (a function and its argument) run in order on two worker threads.
#include "base/workq/work_queue.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/list.h"
#include "base/thread/thread.h"

namespace {

constexpr int32_t kStatusIdle = 1;
constexpr int32_t kStatusBusy = 2;
// An idle worker looks at the list at least this often, even without a wake-up.
constexpr auto kIdleRecheck = std::chrono::seconds(1);

// A wake-up that counts only to 1: a post on a posted signal is not counted twice.
struct WakeSignal {
  std::mutex m;
  std::condition_variable cv;
  bool posted = false;

  void post() {
    std::lock_guard<std::mutex> g(m);
    posted = true;
    cv.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, kIdleRecheck, [this] { return posted; });
    posted = false;
  }
};

struct Worker {
  std::atomic<int32_t> run{-1};  // -1 until the worker starts
  THRD_HANDLE thread = nullptr;
  WakeSignal signal;
  std::atomic<int32_t> status{kStatusIdle};
  WORK_QUEUE_S* owner = nullptr;
  char name[24] = {};
};

struct WORK_JOB_S {
  LIST_NODE_S node;
  WORK_FUNC_T func;
  void* arg;
};

}  // namespace

struct work_queue_s {
  LIST_NODE_S jobs;
  std::mutex mutex;  // guards the job list and the worker statuses
  Worker* workers = nullptr;
  int32_t count = 0;
};

namespace {

std::mutex g_shared_mutex;
std::atomic<WORK_QUEUE_S*> g_shared{nullptr};

void work_queue_worker(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  WORK_QUEUE_S* q = w->owner;
  w->status.store(kStatusIdle);
  int32_t expected = -1;
  w->run.compare_exchange_strong(expected, 1);  // unless creation was undone already
  while (w->run.load() == 1) {
    w->signal.wait();
    std::unique_lock<std::mutex> l(q->mutex);
    if (list_is_empty(&q->jobs)) {
      w->status.store(kStatusIdle);
      continue;
    }
    WORK_JOB_S* job = LIST_ENTRY_OF(q->jobs.next, WORK_JOB_S, node);
    w->status.store(kStatusBusy);
    list_del(&job->node);
    l.unlock();
    // Look at the list again right after this job.
    w->signal.post();
    job->func(job->arg);
    Free(job);
    l.lock();
    w->status.store(kStatusIdle);
  }
}

// Undoes a creation that failed part way. Workers that started are asked to end; the
// queue they point at is then left in place rather than freed under them.
void destroy(WORK_QUEUE_S* q, int32_t started) {
  for (int32_t i = 0; i < started; ++i) {
    q->workers[i].run.store(0);
    q->workers[i].signal.post();
    DeleteThrdHandle(q->workers[i].thread);
  }
  if (started > 0) return;
  delete[] q->workers;
  delete q;
}

}  // namespace

extern "C" int32_t work_queue_create(WORK_QUEUE_S** out, uint32_t stack_size, uint32_t priority,
                                     int32_t workers) {
  if (!out || workers <= 0) return -2;
  auto* q = new (std::nothrow) work_queue_s;
  if (!q) return -3;
  list_init(&q->jobs);
  q->workers = new (std::nothrow) Worker[workers];
  if (!q->workers) {
    delete q;
    return -3;
  }
  q->count = workers;
  for (int32_t i = 0; i < workers; ++i) {
    Worker& w = q->workers[i];
    w.owner = q;
    snprintf(w.name, sizeof(w.name), "%s-%d", "wk_th", static_cast<int>(i));
    const THRD_PARAM_S param{static_cast<uint16_t>(stack_size), priority, w.name};
    const int32_t ret = CreateAndStart(&w.thread, nullptr, nullptr, work_queue_worker, &w, &param);
    if (ret != 0) {
      destroy(q, i);
      return ret;
    }
  }
  *out = q;
  return 0;
}

extern "C" int32_t work_queue_add_job(WORK_QUEUE_S* q, WORK_FUNC_T func, void* arg) {
  if (!q || !func) return -2;
  auto* job = static_cast<WORK_JOB_S*>(Malloc(sizeof(WORK_JOB_S)));
  if (!job) return -3;
  job->func = func;
  job->arg = arg;
  std::lock_guard<std::mutex> g(q->mutex);
  list_add_tail(&job->node, &q->jobs);
  for (int32_t i = 0; i < q->count; ++i) {
    if (q->workers[i].status.load() == kStatusIdle) {
      q->workers[i].signal.post();
      break;
    }
  }
  return 0;
}

extern "C" int32_t work_queue_release(void) {
  return 0;
}

extern "C" int32_t qz_work_queue_init(void) {
  std::lock_guard<std::mutex> g(g_shared_mutex);
  if (g_shared.load()) {
    PR_DEBUG("qz work queue is alreayd inited");
    return 0;
  }
  PR_DEBUG("init work queue. stack size:%d pro:%d num:%d", WORK_QUEUE_STACK, WORK_QUEUE_PRIORITY,
           WORK_QUEUE_WORKERS);
  WORK_QUEUE_S* q = nullptr;
  const int32_t ret =
      work_queue_create(&q, WORK_QUEUE_STACK, WORK_QUEUE_PRIORITY, WORK_QUEUE_WORKERS);
  if (ret != 0) {
    PR_ERR("qz work queue create fails. ret:%d", ret);
    return ret;
  }
  g_shared.store(q);
  PR_DEBUG("qz work queue create success");
  return 0;
}

extern "C" int32_t qz_work_queue_add(WORK_FUNC_T func, void* arg) {
  WORK_QUEUE_S* q = g_shared.load();
  if (!q) {
    PR_ERR("qz work queue is NOT inited");
    return -1;
  }
  const int32_t ret = work_queue_add_job(q, func, arg);
  if (ret != 0) {
    PR_ERR("qz work queue add fails. ret:%d", ret);
    return ret;
  }
  PR_DEBUG("qz work queue add success");
  return 0;
}
