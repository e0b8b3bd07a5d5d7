// Doorbell message timers. The record is locked: the timer's expiries run on threads of their
// own while the cloud's actions arrive on the SDK's thread.
#include "app/doorbell/doorbell_msg.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/core/clock/app_clock.h"
#include "app/core/log/app_log.h"
#include "app/system/system_control.h"
#include "camera/notify/notify.h"
#include "camera/video_msg/video_msg.h"

namespace {

// Actions by prefix; anything else counts as accept.
struct ACTION_S {
  const char* prefix;
  DOORBELL_EVENT_E event;
};
constexpr ACTION_S kActions[] = {
    {"accept", DOORBELL_EVENT_ACCEPT},
    {"stop", DOORBELL_EVENT_STOP},
    {"heartbeat", DOORBELL_EVENT_HEARTBEAT},
};

constexpr uint32_t kAnswerMs = 25000;   // a press unanswered this long becomes a prompt
constexpr uint32_t kMessageMs = 6000;   // the prompt, and the message's recording
constexpr uint32_t kTalkingMs = 30000;  // talking without a heartbeat this long ends
constexpr int kKindAcDoorbell = 1;
constexpr int kPictureJpeg = 1;

const DOORBELL_TIMER_OPS_S kPosixTimers = {ipc_timer_create, ipc_timer_start, ipc_timer_stop};

struct DOORBELL_S {
  std::mutex mu;
  DOORBELL_MSG_S msg{};
  const DOORBELL_TIMER_OPS_S* timers = &kPosixTimers;
  // An expiry already on its way when the timer was stopped or started again is stale.
  bool armed = false;
  uint64_t due_ms = 0;
};
DOORBELL_S& g() {
  static DOORBELL_S& d = *new DOORBELL_S;  // expiry threads may outlive static destruction
  return d;
}

void start_timer(DOORBELL_S& d, uint32_t ms) {
  d.armed = true;
  d.due_ms = AppNowMs() + ms;
  d.timers->start(d.msg.timer, ms, 0);
}

void stop_timer(DOORBELL_S& d) {
  d.armed = false;
  if (d.msg.timer) d.timers->stop(d.msg.timer);
}

void take_picture(DOORBELL_MSG_S& m) {
  m.picture_size = DOORBELL_PICTURE_SIZE;
  get_doorbell_snapshot(m.picture, &m.picture_size);
}

const char* picture(const DOORBELL_MSG_S& m) {
  return reinterpret_cast<const char*>(m.picture);
}

}  // namespace

DOORBELL_MSG_S* get_doorbell_msg(void) {
  return &g().msg;
}

int doorbell_msg_state(void) {
  std::lock_guard lock(g().mu);
  return g().msg.state;
}

int doorbell_msg_press_pending(void) {
  std::lock_guard lock(g().mu);
  return g().msg.press_pending;
}

void get_doorbell_snapshot(uint8_t* buffer, uint32_t* size) {
  if (!size) return;
  int32_t len = buffer ? static_cast<int32_t>(*size) : 0;
  // The door's own last picture, whole or not at all.
  IPC_APP_get_snapshot(reinterpret_cast<char*>(buffer), &len);
  *size = len > 0 ? static_cast<uint32_t>(len) : 0;
}

int doorbell_msg_press(void) {
  DOORBELL_S& d = g();
  std::lock_guard lock(d.mu);
  DOORBELL_MSG_S& m = d.msg;
  switch (m.state) {
    case DOORBELL_IDLE:
      if (!m.timer && d.timers->create(doorbell_msg_timer_cb, &m.timer) != 0) return -1;
      if (m.press_pending) return 0;
      m.press_time = AppWallTime();
      take_picture(m);
      vexo_ipc_notify_door_bell_press_generic(kKindAcDoorbell, picture(m), m.picture_size,
                                              kPictureJpeg);
      start_timer(d, kAnswerMs);
      m.press_pending = 1;
      return 0;
    case DOORBELL_PROMPT:
      take_picture(m);
      if (vexo_ipc_leave_video_msg(picture(m), m.picture_size) != 0) {
        ALOG_ERR("#####vexo_ipc_doorbell_record_start failed ");
        return -1;
      }
      m.state = DOORBELL_RECORDING;
      start_timer(d, kMessageMs);
      return 0;
    case DOORBELL_RECORDING:
      ALOG_INFO("recording...ignore!");
      return 0;
    default:
      return 0;
  }
}

void doorbell_msg_timer_cb(void) {
  DOORBELL_S& d = g();
  std::lock_guard lock(d.mu);
  if (!d.armed || AppNowMs() < d.due_ms) return;  // stopped or started again since
  d.armed = false;
  DOORBELL_MSG_S& m = d.msg;
  switch (m.state) {
    case DOORBELL_IDLE:
      m.state = DOORBELL_PROMPT;
      m.press_pending = 0;
      ALOG_INFO("##############LEAVE msg?");
      start_timer(d, kMessageMs);
      vexo_ipc_notify_with_event(picture(m), m.picture_size, NOTIFICATION_CONTENT_JPEG,
                                 NOTIFICATION_NAME_CALL_NOT_ACCEPT);
      break;
    case DOORBELL_PROMPT:
      ALOG_INFO("no message leave");
      m.state = DOORBELL_IDLE;
      break;
    case DOORBELL_RECORDING:
      ALOG_INFO("upload message");
      m.state = DOORBELL_IDLE;
      break;
    case DOORBELL_TALKING:
      ALOG_INFO("talking timeout ,reset doorbell ms");
      m.press_pending = 0;
      m.state = DOORBELL_IDLE;
      break;
  }
}

int doorbell_msg_event(int event) {
  DOORBELL_S& d = g();
  std::lock_guard lock(d.mu);
  DOORBELL_MSG_S& m = d.msg;
  switch (event) {
    case DOORBELL_EVENT_ACCEPT:
      if (m.press_pending && m.state == DOORBELL_IDLE) {
        vexo_ipc_notify_with_event(picture(m), m.picture_size, NOTIFICATION_CONTENT_JPEG,
                                   NOTIFICATION_NAME_CALL_ACCEPT);
        m.state = DOORBELL_TALKING;
        start_timer(d, kTalkingMs);
      }
      break;
    case DOORBELL_EVENT_STOP:
      if (m.state == DOORBELL_TALKING) {
        m.press_pending = 0;
        m.state = DOORBELL_IDLE;
        stop_timer(d);
      }
      break;
    case DOORBELL_EVENT_HEARTBEAT:
      if (m.state == DOORBELL_TALKING) start_timer(d, kTalkingMs);
      break;
    default:
      break;
  }
  return 0;
}

int doorbell_msg_action(const char* action) {
  int event = DOORBELL_EVENT_ACCEPT;
  for (const auto& a : kActions)
    if (action && std::strncmp(action, a.prefix, std::strlen(a.prefix)) == 0) event = a.event;
  return doorbell_msg_event(event);
}

void DoorbellMsgSetTimerOps(const DOORBELL_TIMER_OPS_S* ops) {
  DOORBELL_S& d = g();
  std::lock_guard lock(d.mu);
  d.timers = ops ? ops : &kPosixTimers;
  d.armed = false;
  d.msg.state = DOORBELL_IDLE;
  d.msg.press_pending = 0;
  d.msg.picture_size = 0;
  d.msg.timer = nullptr;
}

int ipc_timer_create(void (*fn)(void), void** timer) {
  if (!fn || !timer) return -1;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = [](sigval v) { reinterpret_cast<void (*)(void)>(v.sival_ptr)(); };
  sev.sigev_value.sival_ptr = reinterpret_cast<void*>(fn);
  timer_t id{};
  if (timer_create(CLOCK_REALTIME, &sev, &id) != 0) {
    ALOG_ERR(" fail to timer create");
    return -1;
  }
  *timer = id;
  return 0;
}

int ipc_timer_start(void* timer, uint32_t first_ms, uint32_t interval_ms) {
  itimerspec its{};
  its.it_value.tv_sec = first_ms / 1000;
  its.it_value.tv_nsec = static_cast<long>(first_ms % 1000) * 1000000;
  its.it_interval.tv_sec = interval_ms / 1000;
  its.it_interval.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000;
  if (timer_settime(static_cast<timer_t>(timer), 0, &its, nullptr) != 0) {
    ALOG_ERR("fail to timer settime");
    return -1;
  }
  return 0;
}

void ipc_timer_stop(void* timer) {
  itimerspec its{};
  timer_settime(static_cast<timer_t>(timer), 0, &its, nullptr);
}

int ipc_timer_delete(void* timer) {
  timer_delete(static_cast<timer_t>(timer));
  return 0;
}
