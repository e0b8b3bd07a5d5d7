// Doorbell message timers: the call as the cloud sees it (press, accept, heartbeats, stop) and the
// leave-a-message prompt that follows an unanswered press, on one timer.
#pragma once
#include <cstdint>
#include <ctime>

typedef enum {
  DOORBELL_IDLE = 0,
  DOORBELL_PROMPT = 1,     // leave-a-message prompt after an unanswered press
  DOORBELL_RECORDING = 2,  // a video message is being recorded
  DOORBELL_TALKING = 3,
} DOORBELL_STATE_E;

typedef enum {
  DOORBELL_EVENT_ACCEPT = 0,
  DOORBELL_EVENT_STOP = 1,
  DOORBELL_EVENT_HEARTBEAT = 2,
} DOORBELL_EVENT_E;

constexpr uint32_t DOORBELL_PICTURE_SIZE = 102400;

typedef struct {
  int32_t state;  // DOORBELL_STATE_E
  int32_t press_pending;
  time_t press_time;
  uint8_t picture[DOORBELL_PICTURE_SIZE];
  uint32_t picture_size;
  void* timer;  // nullptr until the first press
} DOORBELL_MSG_S;

// The one record. Read it only through doorbell_msg_state() while timers may run.
DOORBELL_MSG_S* get_doorbell_msg(void);
int doorbell_msg_state(void);
int doorbell_msg_press_pending(void);

// A cloud call action: "accept", "stop" or "heartbeat" by prefix; anything else is accept.
int doorbell_msg_action(const char* action);
int doorbell_msg_event(int event);
int doorbell_msg_press(void);
void doorbell_msg_timer_cb(void);
void get_doorbell_snapshot(uint8_t* buffer, uint32_t* size);

// One-shot and periodic timers that run their function on a thread of their own; 0 or -1.
int ipc_timer_create(void (*fn)(void), void** timer);
int ipc_timer_start(void* timer, uint32_t first_ms, uint32_t interval_ms);
void ipc_timer_stop(void* timer);
int ipc_timer_delete(void* timer);

// The timer functions the record uses: the POSIX timers above by default; a test installs its
// own (nullptr restores). Also forgets the record's timer and returns the record to idle.
typedef struct {
  int (*create)(void (*fn)(void), void** timer);
  int (*start)(void* timer, uint32_t first_ms, uint32_t interval_ms);
  void (*stop)(void* timer);
} DOORBELL_TIMER_OPS_S;
void DoorbellMsgSetTimerOps(const DOORBELL_TIMER_OPS_S* ops);
