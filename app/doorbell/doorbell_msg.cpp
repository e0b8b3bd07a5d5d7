// Doorbell message timers. The record is locked: the timer's expiries run on threads of their
// own while the cloud's actions arrive on the SDK's thread.
#include "app/doorbell/doorbell_msg.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "app/system/system_control.h"
#include "camera/notify/notify.h"
#include "camera/video_msg/video_msg.h"
#include "core/clock/app_clock.h"
#include "core/log/app_log.h"
#include "platform/thread_start.h"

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

// The call record with its lock. The state functions hold mu across their timer calls, so an
// installed start, stop or create must not call doorbell_msg_timer_cb directly: that would lock mu
// twice on one thread.
struct DOORBELL_S {
  std::mutex mu;
  DOORBELL_MSG_S msg{};
  const DOORBELL_TIMER_OPS_S* timers = &kPosixTimers;
  // An expiry already on its way when the timer was stopped or started again is stale.
  bool armed = false;
  uint64_t due_ms = 0;
};
DOORBELL_S& doorbell_state() {
  static DOORBELL_S& d = *new DOORBELL_S;  // expiry threads may outlive static destruction
  return d;
}

// The caller holds mu. The deadline is taken before the timer starts; taken afterwards, it could
// lie behind the real expiry, which would then be dropped as stale, and a one-shot timer does not
// fire again.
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
  // The size goes in as the room in the buffer and comes back as the picture's length, 0 when
  // there is none, so it must be reset before every capture.
  m.picture_size = DOORBELL_PICTURE_SIZE;
  get_doorbell_snapshot(m.picture, &m.picture_size);
}

const char* picture(const DOORBELL_MSG_S& m) {
  return reinterpret_cast<const char*>(m.picture);
}

}  // namespace

DOORBELL_MSG_S* get_doorbell_msg(void) {
  return &doorbell_state().msg;
}

int doorbell_msg_state(void) {
  std::lock_guard lock(doorbell_state().mu);
  return doorbell_state().msg.state;
}

int doorbell_msg_press_pending(void) {
  std::lock_guard lock(doorbell_state().mu);
  return doorbell_state().msg.press_pending;
}

void get_doorbell_snapshot(uint8_t* buffer, uint32_t* size) {
  if (!size) return;
  int32_t len = buffer ? static_cast<int32_t>(*size) : 0;
  // The door's own last picture, whole or not at all.
  IPC_APP_get_snapshot(reinterpret_cast<char*>(buffer), &len);
  *size = len > 0 ? static_cast<uint32_t>(len) : 0;
}

// What a press does depends on the state: idle notifies the cloud and starts the wait for an
// answer, the prompt turns into a recording, and recording or talking leave the record as it is.
int doorbell_msg_press(void) {
  DOORBELL_S& d = doorbell_state();
  std::lock_guard lock(d.mu);
  DOORBELL_MSG_S& m = d.msg;
  switch (m.state) {
    case DOORBELL_IDLE:
      // The timer is made on the first press and kept for later ones. Failing here, before the
      // notification, means no press is announced that could not time out.
      if (!m.timer && d.timers->create(doorbell_msg_timer_cb, &m.timer) != 0) return -1;
      // While a press waits for its answer, another one takes no picture, sends nothing and does
      // not extend the wait.
      if (m.press_pending) return 0;
      m.press_time = AppWallTime();
      take_picture(m);
      vexo_ipc_notify_door_bell_press_generic(kKindAcDoorbell, picture(m), m.picture_size,
                                              kPictureJpeg);
      start_timer(d, kAnswerMs);
      // The state stays DOORBELL_IDLE during the wait; this flag alone tells a waiting press from
      // a quiet door.
      m.press_pending = 1;
      return 0;
    case DOORBELL_PROMPT:
      take_picture(m);
      // On failure the state stays at the prompt with its timer still running, so another press
      // can try again until the prompt ends.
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

// Runs on the timer's thread, and the state it finds tells what ran out. A press at 0 s that
// nobody answers becomes the prompt at 25 s and, without a further press, idle again at 31 s.
void doorbell_msg_timer_cb(void) {
  DOORBELL_S& d = doorbell_state();
  std::lock_guard lock(d.mu);
  // The expiry may have waited for the lock while the timer was restarted. With a talk due at
  // 30000, a heartbeat at 29999 moves the deadline to 59999, so the late expiry returns here and
  // the call goes on.
  if (!d.armed || AppNowMs() < d.due_ms) return;  // stopped or started again since
  d.armed = false;
  DOORBELL_MSG_S& m = d.msg;
  switch (m.state) {
    case DOORBELL_IDLE:
      // An armed timer in the idle state means a waiting press, because the ways back to idle
      // leave the timer disarmed.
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
  DOORBELL_S& d = doorbell_state();
  std::lock_guard lock(d.mu);
  DOORBELL_MSG_S& m = d.msg;
  switch (event) {
    case DOORBELL_EVENT_ACCEPT:
      // An accept counts only during the 25 s wait; after that the prompt has cleared the flag.
      // The flag then stays set through the talk until a stop or the talking timeout clears it.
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
      // Each heartbeat gives a full 30 s from now, so the talk lasts as long as the gaps stay
      // shorter than that.
      if (m.state == DOORBELL_TALKING) start_timer(d, kTalkingMs);
      break;
    default:
      break;
  }
  return 0;
}

int doorbell_msg_action(const char* action) {
  // A null or unknown action keeps this default, and the accept it becomes has no effect unless a
  // press is waiting.
  int event = DOORBELL_EVENT_ACCEPT;
  for (const auto& a : kActions)
    if (action && std::strncmp(action, a.prefix, std::strlen(a.prefix)) == 0) event = a.event;
  return doorbell_msg_event(event);
}

void DoorbellMsgSetTimerOps(const DOORBELL_TIMER_OPS_S* ops) {
  DOORBELL_S& d = doorbell_state();
  std::lock_guard lock(d.mu);
  // Only the pointer is kept, so the caller's table must stay valid while it is installed.
  d.timers = ops ? ops : &kPosixTimers;
  d.armed = false;
  d.msg.state = DOORBELL_IDLE;
  d.msg.press_pending = 0;
  d.msg.picture_size = 0;
  d.msg.timer = nullptr;
}

namespace {

// A timer is a timerfd watched by a thread of our own: the expiry runs on that thread, as a
// SIGEV_THREAD timer's would, but on a thread the process started itself (the C library's timer
// helper threads are invisible to thread checkers and cannot be joined).
struct IPC_TIMER_S {
  // The handle and the loop share the descriptors, and the last one to let go closes them. A
  // delete from within the timer's own function frees the handle while the loop still has to poll
  // once more.
  struct Fds {
    int timer = -1;
    int quit = -1;
    ~Fds() {
      if (timer >= 0) close(timer);
      if (quit >= 0) close(quit);
    }
  };
  std::shared_ptr<Fds> fds;
  std::thread thread;
};

void timer_loop(std::shared_ptr<IPC_TIMER_S::Fds> fds, void (*fn)(void)) {
  prctl(PR_SET_NAME, "ipc_timer");
  for (;;) {
    pollfd p[2] = {{fds->timer, POLLIN, 0}, {fds->quit, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ALOG_ERR("timer poll failed: %s", std::strerror(errno));
      return;
    }
    // Quit is checked before the expiry, so when both are ready the function is not called again.
    if (p[1].revents) return;
    uint64_t expiries = 0;
    // The read clears the timerfd's readiness; without it poll would return at once, over and
    // over. Several missed expiries arrive as one count and give one call. As the descriptor does
    // not block, a timer stopped between poll and read just yields no call.
    if (p[0].revents && read(fds->timer, &expiries, sizeof expiries) == sizeof expiries &&
        expiries > 0)
      fn();
  }
}

}  // namespace

int ipc_timer_create(void (*fn)(void), void** timer) {
  if (!fn || !timer) return -1;
  auto fds = std::make_shared<IPC_TIMER_S::Fds>();
  fds->timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  fds->quit = eventfd(0, EFD_CLOEXEC);
  if (fds->timer < 0 || fds->quit < 0) {
    ALOG_ERR(" fail to timer create");
    return -1;
  }
  auto* t = new (std::nothrow) IPC_TIMER_S{fds, {}};
  if (!t) return -1;
  if (plat::thread_start(&t->thread, "ipc_timer", timer_loop, fds, fn) != 0) {
    delete t;
    ALOG_ERR(" fail to timer create");
    return -1;
  }
  *timer = t;
  return 0;
}

int ipc_timer_start(void* timer, uint32_t first_ms, uint32_t interval_ms) {
  if (!timer) return -1;
  itimerspec its{};
  its.it_value.tv_sec = first_ms / 1000;
  // The rest below a second becomes nanoseconds: 1500 ms gives 1 s and 500000000 ns. A first_ms of
  // 0 disarms the timer, and an interval of 0 makes it one-shot.
  its.it_value.tv_nsec = static_cast<long>(first_ms % 1000) * 1000000;
  its.it_interval.tv_sec = interval_ms / 1000;
  its.it_interval.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000;
  if (timerfd_settime(static_cast<IPC_TIMER_S*>(timer)->fds->timer, 0, &its, nullptr) != 0) {
    ALOG_ERR("fail to timer settime");
    return -1;
  }
  return 0;
}

void ipc_timer_stop(void* timer) {
  if (!timer) return;
  itimerspec its{};
  // All-zero times disarm the timer. A function already running is not waited for, which is why
  // the record keeps its own armed flag.
  timerfd_settime(static_cast<IPC_TIMER_S*>(timer)->fds->timer, 0, &its, nullptr);
}

// Called from another thread, this waits for a running expiry to finish, so the caller must not
// hold a lock that the timer's function takes. The handle is gone afterwards.
int ipc_timer_delete(void* timer) {
  auto* t = static_cast<IPC_TIMER_S*>(timer);
  if (!t) return 0;
  const uint64_t one = 1;
  if (write(t->fds->quit, &one, sizeof one) != sizeof one) ALOG_ERR("timer quit failed");
  // From its own expiry the thread cannot wait for itself: it ends after the function returns.
  if (t->thread.get_id() == std::this_thread::get_id())
    t->thread.detach();
  else if (t->thread.joinable())
    t->thread.join();
  delete t;
  return 0;
}
