// The timer queue under the system timers: timers in order of addition, one scan step.
#pragma once

#include <stdint.h>

#include "base/timer/sys_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct timer_que_s TIMER_QUE_S;

int32_t CreateTimerQueAndInit(TIMER_QUE_S** out);
int32_t AddTimerToQueue(TIMER_QUE_S* que, TIMER_ID id, SYS_TIMER_CB cb, void* arg);
int32_t StartTimerInQue(TIMER_QUE_S* que, TIMER_ID id, uint32_t interval_ms, TIMER_TYPE_E type);
int32_t StopTimerInQue(TIMER_QUE_S* que, TIMER_ID id);
int32_t TriggerTimerInQue(TIMER_QUE_S* que, TIMER_ID id);
int32_t DeleteTimerFromQueue(TIMER_QUE_S* que, TIMER_ID id);
// 1 running, 0 stopped or absent, or a mutex error.
int32_t IsTimerRunInQue(TIMER_QUE_S* que, TIMER_ID id);
// The next id: 1 for an empty queue, else the newest id + 1; after 65535 the lowest free id.
int32_t GetIdleTimerId(TIMER_QUE_S* que, TIMER_ID* id);
int32_t GetMaxTimerIdPlusOne(TIMER_QUE_S* que, TIMER_ID* id);
int32_t GetTimerNodeNum(TIMER_QUE_S* que, uint16_t* num);
// One scan: calls every due timer's callback, without the mutex, in order of addition.
int32_t DispatchTimerQue(TIMER_QUE_S* que);
int32_t ReleaseTimerQue(TIMER_QUE_S* que);

#ifdef __cplusplus
}
#endif
