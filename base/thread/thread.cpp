// Threads of the SDK side: a fixed life cycle around the thread function, ended by request.
#include "base/thread/thread.h"

#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/list.h"

// Polling period of a thread whose function has returned, while it waits for deletion.
static constexpr auto kDeletePoll = std::chrono::milliseconds(200);

struct thrd_record_s {
  pthread_t tid;
  bool tid_valid;  // set by the thread itself, under the manager's mutex
  std::atomic<int32_t> state;
  THRD_FUNC_T func;
  void* arg;
  THRD_ENTER_CB enter;
  THRD_EXIT_CB exit;
  char name[THRD_NAME_MAX + 2];
  LIST_NODE_S del_node;
};

namespace {

// The delete manager: records asked to end, reaped strictly in deletion order. Its mutex
// also guards the moves to DELETING and DELETED; the condition wakes a thread that waits
// for its deletion request.
struct DelManager {
  std::mutex mutex;
  std::condition_variable cv;
  LIST_NODE_S list;
};
std::atomic<DelManager*> g_del{nullptr};
std::once_flag g_del_once;

DelManager* del_manager() {
  std::call_once(g_del_once, [] {
    PR_DEBUG("Init Thread Del Mgr");
    auto* m = new (std::nothrow) DelManager;
    if (!m) {
      PR_ERR("Malloc Del Mgr Fails");
      return;
    }
    list_init(&m->list);
    g_del.store(m, std::memory_order_release);
  });
  return g_del.load(std::memory_order_acquire);
}

void free_all_del_thrd_node(DelManager* m) {
  std::unique_lock<std::mutex> l(m->mutex);
  while (!list_is_empty(&m->list)) {
    PR_DEBUG("del list not empty...deleting");
    thrd_record_s* r = LIST_ENTRY_OF(m->list.next, thrd_record_s, del_node);
    if (r->state.load() != THRD_STA_DELETED) {
      PR_DEBUG("Thread:%s is still running..", r->name);
      return;
    }
    PR_DEBUG("Final Free Thread:%s", r->name);
    list_del(&r->del_node);
    const auto tid = static_cast<unsigned>(r->tid);
    r->~thrd_record_s();
    Free(r);
    l.unlock();
    log_print(nullptr, LOG_LEVEL_DEBUG, __FILE__, __LINE__, "__inner_del_thread",
              "real delete thread:0x%x", tid);
    l.lock();
  }
}

void* wrap_run_func(void* p) {
  auto* r = static_cast<thrd_record_s*>(p);
  DelManager* m = g_del.load(std::memory_order_acquire);
  {
    std::lock_guard<std::mutex> g(m->mutex);
    r->tid = pthread_self();
    r->tid_valid = true;
  }
  free_all_del_thrd_node(m);
  prctl(PR_SET_NAME, r->name, 0, 0, 0);

  if (r->enter) {
    PR_DEBUG("enter Thread:%s func call", r->name);
    r->enter();
  }
  bool run = false;
  {
    // A deletion asked for before the function started ends the thread without running it.
    std::lock_guard<std::mutex> g(m->mutex);
    if (r->state.load() == THRD_STA_INIT) {
      r->state.store(THRD_STA_RUNNING);
      run = true;
    }
  }
  if (run) {
    PR_DEBUG("Thread:%s Exec Start. Set to Running Status", r->name);
    r->func(r->arg);
  }
  {
    std::unique_lock<std::mutex> l(m->mutex);
    while (r->state.load() != THRD_STA_DELETING) m->cv.wait_for(l, kDeletePoll);
  }
  if (r->exit) {
    PR_DEBUG("exit Thread:%s func call", r->name);
    r->exit();
  }
  PR_DEBUG("Thread:%s Exec Finish. Set to Delete Status", r->name);
  {
    std::lock_guard<std::mutex> g(m->mutex);
    r->state.store(THRD_STA_DELETED);
  }
  free_all_del_thrd_node(m);  // normally frees this thread's own record: r is gone now
  return nullptr;
}

}  // namespace

extern "C" int32_t CreateAndStart(THRD_HANDLE* out, THRD_ENTER_CB enter, THRD_EXIT_CB exit,
                                  THRD_FUNC_T func, void* arg, const THRD_PARAM_S* param) {
  // Without the delete manager there is no lock for states and deletion: refuse.
  DelManager* m = del_manager();
  if (!m) return -3;
  if (!out || !func || !param) {
    PR_ERR("Invalid Param");
    return -2;
  }
  void* mem = Malloc(sizeof(thrd_record_s));
  if (!mem) {
    PR_ERR("Malloc Thread Mgr Fails");
    return -3;
  }
  auto* r = new (mem) thrd_record_s{};
  r->state.store(THRD_STA_INIT);
  r->func = func;
  r->arg = arg;
  r->enter = enter;
  r->exit = exit;
  if (param->thrdname) strncpy(r->name, param->thrdname, THRD_NAME_MAX);
  list_init(&r->del_node);

  *out = r;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, wrap_run_func, r);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    PR_ERR("Create Thread Fails %d", err);
    r->~thrd_record_s();
    Free(r);
    *out = nullptr;
    return THRD_ERR_CREATE;
  }
  return 0;
}

extern "C" int32_t GetThrdSta(THRD_HANDLE handle) {
  if (!handle) {
    PR_ERR("Invalid Param");
    return -1;
  }
  return handle->state.load();
}

extern "C" int32_t DeleteThrdHandle(THRD_HANDLE handle) {
  if (!handle) {
    PR_ERR("Invalid Param");
    return -2;
  }
  DelManager* m = g_del.load(std::memory_order_acquire);
  if (!m) return -2;
  PR_DEBUG("Delete Thread:%s", handle->name);
  std::lock_guard<std::mutex> g(m->mutex);
  const int32_t st = handle->state.load();
  if (st == THRD_STA_DELETING || st == THRD_STA_DELETED) return 0;  // already queued
  PR_DEBUG("Add Thread:%s To Delete List", handle->name);
  handle->state.store(THRD_STA_DELETING);
  list_add_tail(&handle->del_node, &m->list);
  m->cv.notify_all();
  return 0;
}

extern "C" int32_t IsThrdSelf(THRD_HANDLE handle, int32_t* is_self) {
  if (!handle || !is_self) return -2;
  DelManager* m = g_del.load(std::memory_order_acquire);
  if (!m) return -1;
  std::lock_guard<std::mutex> g(m->mutex);
  if (!handle->tid_valid) return -1;
  *is_self = pthread_equal(handle->tid, pthread_self()) ? 1 : 0;
  return 0;
}
