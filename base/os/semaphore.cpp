// Heap-allocated counting semaphores behind opaque handles, with the base layer's codes.
#include "base/os/semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"

// A counting semaphore on a mutex and a condition: timed waits use the monotonic clock,
// and the sanitizers see every post and wait as the hand-over it is.
struct uni_sem_s {
  std::mutex m;
  std::condition_variable cv;
  uint32_t count = 0;
};

extern "C" int32_t CreateAndInitSemaphore(SEM_HANDLE* out, uint32_t init_count,
                                          uint32_t max_count) {
  if (!out) {
    PR_ERR("invalid param");
    return -2;
  }
  void* mem = Malloc(sizeof(uni_sem_s));
  if (!mem) {
    PR_ERR("malloc fails");
    return -3;
  }
  if (init_count > max_count && max_count != 0) {
    PR_ERR("semaphore init fails %u %u", init_count, max_count);
    Free(mem);
    *out = nullptr;
    return -201;
  }
  auto* sem = new (mem) uni_sem_s;
  sem->count = init_count;
  *out = sem;
  return 0;
}

extern "C" int32_t WaitSemaphore(SEM_HANDLE sem) {
  if (!sem) return -2;
  std::unique_lock<std::mutex> l(sem->m);
  sem->cv.wait(l, [sem] { return sem->count > 0; });
  sem->count--;
  return 0;
}

extern "C" int32_t WaitSemaphoreTimeout(SEM_HANDLE sem, uint32_t timeout_ms) {
  if (!sem) return -2;
  std::unique_lock<std::mutex> l(sem->m);
  if (!sem->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [sem] { return sem->count > 0; }))
    return -202;
  sem->count--;
  return 0;
}

extern "C" int32_t PostSemaphore(SEM_HANDLE sem) {
  if (!sem) return -2;
  std::lock_guard<std::mutex> g(sem->m);
  if (sem->count == UINT32_MAX) return -203;
  sem->count++;
  sem->cv.notify_one();
  return 0;
}

extern "C" int32_t ReleaseSemaphore(SEM_HANDLE sem) {
  if (!sem) return -2;
  sem->~uni_sem_s();
  Free(sem);
  return 0;
}
