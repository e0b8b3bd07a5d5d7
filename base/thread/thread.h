// Threads of the SDK side: a fixed life cycle around the thread function, ended by request.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  THRD_STA_INIT = 0,      // record created, function not yet running
  THRD_STA_RUNNING = 1,   // set by the thread just before its function is called
  THRD_STA_DELETING = 2,  // deletion requested: the thread's loop ends
  THRD_STA_DELETED = 3,   // exit callback done; the record may be freed
} THRD_STA_E;

typedef struct thrd_record_s* THRD_HANDLE;

typedef void (*THRD_FUNC_T)(void* arg);
typedef void (*THRD_ENTER_CB)(void);
typedef void (*THRD_EXIT_CB)(void);

typedef struct {
  uint16_t stackDepth;   // bytes; carried, not applied
  uint32_t priority;     // carried, not applied
  const char* thrdname;  // at most 10 characters are used
} THRD_PARAM_S;

#define THRD_ERR_CREATE (-302)
#define THRD_NAME_MAX 10

// The out handle is written before the thread starts, so the function may read it.
// 0; -2 out, function or param NULL; -3 no memory; -302 the thread could not be created.
int32_t CreateAndStart(THRD_HANDLE* out, THRD_ENTER_CB enter, THRD_EXIT_CB exit, THRD_FUNC_T func,
                       void* arg, const THRD_PARAM_S* param);
// The state, -1 for NULL.
int32_t GetThrdSta(THRD_HANDLE handle);
// Asks the thread to end; 0 queued (also before it runs: it ends without its function);
// -2 NULL. The caller must not use the handle afterwards.
int32_t DeleteThrdHandle(THRD_HANDLE handle);
// 0 with *is_self 1 inside that thread, 0 elsewhere; -2 NULL argument.
int32_t IsThrdSelf(THRD_HANDLE handle, int32_t* is_self);

#ifdef __cplusplus
}
#endif
