// Heap-allocated counting semaphores behind opaque handles, with the base layer's codes.
#include "base/os/semaphore.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"

struct uni_sem_s {
  sem_t s;
};

extern "C" int32_t CreateAndInitSemaphore(SEM_HANDLE* out, uint32_t init_count, uint32_t max_count) {
  if (!out) {
    PR_ERR("invalid param");
    return -2;
  }
  auto* sem = static_cast<uni_sem_s*>(Malloc(sizeof(uni_sem_s)));
  if (!sem) {
    PR_ERR("malloc fails");
    return -3;
  }
  if (sem_init(&sem->s, 0, init_count) != 0) {
    PR_ERR("semaphore init fails %u %u", init_count, max_count);
    Free(sem);
    *out = nullptr;
    return -201;
  }
  *out = sem;
  return 0;
}

extern "C" int32_t WaitSemaphore(SEM_HANDLE sem) {
  if (!sem) return -2;
  return sem_wait(&sem->s) == 0 ? 0 : -202;
}

extern "C" int32_t WaitSemaphoreTimeout(SEM_HANDLE sem, uint32_t timeout_ms) {
  if (!sem) return -2;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(&sem->s, CLOCK_MONOTONIC, &ts) == 0) return 0;
    if (errno != EINTR) return -202;
  }
}

extern "C" int32_t PostSemaphore(SEM_HANDLE sem) {
  if (!sem) return -2;
  return sem_post(&sem->s) == 0 ? 0 : -203;
}

extern "C" int32_t ReleaseSemaphore(SEM_HANDLE sem) {
  if (!sem) return -2;
  int32_t ret = sem_destroy(&sem->s) == 0 ? 0 : -109;
  Free(sem);
  return ret;
}
