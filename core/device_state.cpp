/*
 * Defines the state, soft timers and flags that the threads share; the timers listed singly start
 * stopped, so none runs down before it is armed.
 */
#include "core/device_state.h"

// Static storage starts zeroed: the state is idle, while Timers hold 0 rather than TIMER_STOPPED
// until something stores a value.
DEVICE_STATE_S gDeviceState;
SOFT_TIMER MinuteTimer{TIMER_STOPPED};
SOFT_TIMER PushHoldTimer{TIMER_STOPPED};
SOFT_TIMER MdRestartTimer{TIMER_STOPPED};
SOFT_TIMER PromptStopTimer{TIMER_STOPPED};
SOFT_TIMER PostMotionTimer{TIMER_STOPPED};
std::atomic<uint32_t> gMinuteCount{0};
std::atomic<uint8_t> gPushEnable{1};
std::atomic<int32_t> gLocalCall{0};
std::atomic<int32_t> gRingMdResume{0};
std::atomic<int32_t> gMqttOnline{0};
std::atomic<int32_t> gMotionAlarm{0};

int IsMqttOnline(void) {
  return gMqttOnline.load() == 1 ? 1 : 0;
}
