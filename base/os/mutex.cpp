// Heap-allocated, non-recursive mutexes behind opaque handles, with the base layer's codes.
#include "base/os/mutex.h"

#include <pthread.h>

#include "base/mem/mem_pool.h"

// Each handle points to one heap block holding a pthread mutex, which CreateMutexAndInit hands out
// only once it is initialised and ReleaseMutex destroys before freeing.
struct uni_mutex_s {
  pthread_mutex_t m;
};

extern "C" int32_t CreateMutexAndInit(MUTEX_HANDLE* out) {
  if (!out) return -2;
  auto* mx = static_cast<uni_mutex_s*>(Malloc(sizeof(uni_mutex_s)));
  if (!mx) return -3;
  // The handle is written only after this succeeds, so on failure *out keeps its old value.
  if (pthread_mutex_init(&mx->m, nullptr) != 0) {
    Free(mx);
    return -104;
  }
  *out = mx;
  return 0;
}

extern "C" int32_t LockMutex(MUTEX_HANDLE mutex) {
  if (!mutex) return -2;
  return pthread_mutex_lock(&mutex->m) == 0 ? 0 : -105;
}

extern "C" int32_t UnlockMutex(MUTEX_HANDLE mutex) {
  if (!mutex) return -2;
  return pthread_mutex_unlock(&mutex->m) == 0 ? 0 : -108;
}

extern "C" int32_t ReleaseMutex(MUTEX_HANDLE mutex) {
  if (!mutex) return -2;
  if (pthread_mutex_destroy(&mutex->m) != 0) return -109;
  Free(mutex);
  return 0;
}
