// The work queue: jobs (a function and its argument) run in order on two worker threads.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*WORK_FUNC_T)(void* arg);
typedef struct work_queue_s WORK_QUEUE_S;

#define WORK_QUEUE_WORKERS 2
#define WORK_QUEUE_STACK 2560
#define WORK_QUEUE_PRIORITY 3

// Creates the shared queue once; 0 also when it exists.
int32_t qz_work_queue_init(void);
// 0; -1 not initialised; -2, -3.
int32_t qz_work_queue_add(WORK_FUNC_T func, void* arg);

int32_t work_queue_create(WORK_QUEUE_S** out, uint32_t stack_size, uint32_t priority,
                          int32_t workers);
int32_t work_queue_add_job(WORK_QUEUE_S* queue, WORK_FUNC_T func, void* arg);
// Does nothing, 0: the shared queue lives for the whole process.
int32_t work_queue_release(void);

#ifdef __cplusplus
}
#endif
