// Heap-allocated counting semaphores behind opaque handles, with the base layer's codes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uni_sem_s* SEM_HANDLE;

// 0; -2 out NULL; -3 no memory; -201 init failed (out cleared). The maximum is only logged.
int32_t CreateAndInitSemaphore(SEM_HANDLE* out, uint32_t init_count, uint32_t max_count);
// 0; -2 NULL; -202 wait failed (an interrupted wait fails too).
int32_t WaitSemaphore(SEM_HANDLE sem);
// Waits at most timeout_ms: 0 taken; -2 NULL; -202 timed out or failed.
int32_t WaitSemaphoreTimeout(SEM_HANDLE sem, uint32_t timeout_ms);
// 0; -2 NULL; -203 post failed.
int32_t PostSemaphore(SEM_HANDLE sem);
// Destroys and frees: 0; -2 NULL; -109 destroy failed (freed all the same).
int32_t ReleaseSemaphore(SEM_HANDLE sem);

#ifdef __cplusplus
}
#endif
