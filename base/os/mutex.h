// Heap-allocated, non-recursive mutexes behind opaque handles, with the base layer's codes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uni_mutex_s* MUTEX_HANDLE;

// 0; -2 out NULL; -3 no memory; -104 initialisation failed.
int32_t CreateMutexAndInit(MUTEX_HANDLE* out);
// 0; -2 NULL; -105 lock failed.
int32_t LockMutex(MUTEX_HANDLE mutex);
// 0; -2 NULL; -108 unlock failed.
int32_t UnlockMutex(MUTEX_HANDLE mutex);
// Destroys and frees: 0; -2 NULL; -109 destroy failed (then not freed).
int32_t ReleaseMutex(MUTEX_HANDLE mutex);

#ifdef __cplusplus
}

namespace gw::base {
// Holds a MUTEX_HANDLE for a scope.
class MutexGuard {
 public:
  explicit MutexGuard(MUTEX_HANDLE m) : m_(m) { LockMutex(m_); }
  ~MutexGuard() { UnlockMutex(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  MUTEX_HANDLE m_;
};
}  // namespace gw::base
#endif
