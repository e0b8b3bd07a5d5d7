// Start-up of the clock and the 10 ms soft-timer thread that runs every timer's action.
#pragma once
#include <cstdint>
#include "core/device_state.h"

int StartTimeTask(void);
int SyncTimeFromRtc(void);
int SetClockFromTime(RTC_TIME_S t);
int32_t ReadFully(int fd, void* buffer, int32_t length);
void* TimeTaskThread(void* arg);

// The thread's start: stops every timer but MdDelayTimer and arms MinuteTimer.
void TimeTaskReset(void);
// One pass over all timers in their fixed order (the thread runs it every 10 ms).
void TickOnce(void);
// Waits until blocking timer actions handed to the worker have run (tests).
void TimeTaskDrainWorker(void);
