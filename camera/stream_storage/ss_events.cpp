// The recorder's API: write and data mode, event start, stop and trigger, and its limits. Each
// call only requests; the recorder thread opens, writes and closes the files.
#include <mutex>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/stream_storage/ss_internal.h"
#include "camera/stream_storage/ss_record.h"

namespace {

using camera::ss::mgr;
using camera::ss::STREAM_STORAGE_MGR_S;

constexpr uint32_t kDataModeWaitPolls = 60;
constexpr uint32_t kDataModeWaitMs = 50;

// Event starts, stops and triggers one at a time: each reads the status, then writes the event
// length, and two of them interleaved could lengthen an event neither meant to.
std::mutex g_event_mu;

bool ready(STREAM_STORAGE_MGR_S& m) {
  if (m.initState.load() == 2) return true;
  PR_ERR("the ss mgr not inited");
  return false;
}

bool event_mode(STREAM_STORAGE_MGR_S& m, uint8_t seq_id) {
  const uint32_t mode = m.write_mode.load();
  if (mode == SS_WRITE_MODE_EVENT) return true;
  PR_ERR("curr mode:%u not support event.", mode);
  camera::ss::seq_text(seq_id, "mode_err");
  return false;
}

bool recording(uint32_t st) {
  return st == SS_STATUS_START || st == SS_STATUS_RECORDING || st == SS_STATUS_RESTART;
}

// Idle (or after a path error) to start an event of the given length (and type, when given);
// false when the recorder is busy. Length and type are written only while the recorder is idle
// (it reads them only while recording), so a refused start leaves the running event as it was.
bool start_from_idle(STREAM_STORAGE_MGR_S& m, uint32_t duration, const uint32_t* type = nullptr) {
  uint32_t st = m.status.load();
  while (st == SS_STATUS_IDLE || st == SS_STATUS_PATH_ERR) {
    m.event_duration = duration;
    if (type) m.event_type = *type;
    if (m.status.compare_exchange_weak(st, SS_STATUS_START)) return true;
  }
  return false;
}

}  // namespace

extern "C" int vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_E write_mode) {
  STREAM_STORAGE_MGR_S& m = mgr();
  if (m.initState.load() != 2) {
    PR_ERR("storage not inited");
    return -1;
  }
  if (static_cast<uint32_t>(write_mode) > SS_WRITE_MODE_ALL) {
    PR_ERR("unsupported write mode %d", static_cast<int>(write_mode));
    return -2;
  }
  const uint32_t old = m.write_mode.load();
  PR_NOTICE("write_mode set %u -> %d", old, static_cast<int>(write_mode));
  if (old != static_cast<uint32_t>(write_mode)) {
    m.write_mode = write_mode;
    if (write_mode == SS_WRITE_MODE_ALL) __ss_set_stream_storage_status(1);
    if (write_mode == SS_WRITE_MODE_NONE) __ss_set_stream_storage_status(0);
  } else if (write_mode == SS_WRITE_MODE_ALL && m.status.load() == SS_STATUS_PATH_ERR) {
    __ss_set_stream_storage_status(1);  // recovery after a path error
  }
  return 0;
}

extern "C" SS_WRITE_MODE_E vexo_ipc_ss_get_write_mode(void) {
  return static_cast<SS_WRITE_MODE_E>(mgr().write_mode.load());
}

extern "C" int vexo_ipc_ss_set_data_mode(int enable) {
  STREAM_STORAGE_MGR_S& m = mgr();
  PR_NOTICE("cur write_mode %u enable[%d]", m.write_mode.load(), enable);
  if (m.write_mode.load() == SS_WRITE_MODE_EVENT && m.initState.load() == 2) {
    // The running event ends before the audio changes, so one event never mixes both.
    PR_DEBUG("step");
    __ss_set_stream_storage_status(0);
    for (uint32_t i = 0; i < kDataModeWaitPolls && m.running.load() == 1; ++i)
      uni_sleep_ms(kDataModeWaitMs);
    __ss_set_stream_storage_status(1);
  }
  m.data_mode = enable ? 1 : 0;
  PR_DEBUG("end");
  return 0;
}

extern "C" int vexo_ipc_ss_start_event(void) {
  STREAM_STORAGE_MGR_S& m = mgr();
  PR_NOTICE("start new event");
  if (!ready(m) || !event_mode(m, 20)) return -1;
  std::lock_guard<std::mutex> lk(g_event_mu);
  if (start_from_idle(m, m.max_event_duration.load())) {
    camera::ss::seq_num(20, uni_get_posix_time());
    return 0;
  }
  PR_ERR("current event is not stopped,unable to start new one");
  return -1;
}

extern "C" int vexo_ipc_ss_stop_event(void) {
  STREAM_STORAGE_MGR_S& m = mgr();
  PR_NOTICE("stop event");
  if (!ready(m) || !event_mode(m, 21)) return -1;
  std::lock_guard<std::mutex> lk(g_event_mu);
  if (recording(m.status.load())) {
    m.event_duration = 0;  // the next video frame ends the event
    camera::ss::seq_num(21, uni_get_posix_time());
    return 0;
  }
  PR_ERR("No event on going now");
  return -1;
}

extern "C" int vexo_ipc_ss_start_event_by_type(uint32_t event_type) {
  STREAM_STORAGE_MGR_S& m = mgr();
  PR_NOTICE("start new event type[%u]", event_type);
  if (!ready(m)) return -1;
  const uint32_t mode = m.write_mode.load();
  if (mode == SS_WRITE_MODE_NONE) {
    PR_ERR("curr mode:%u not support event.", mode);
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_event_mu);
  if (start_from_idle(m, camera::ss::kMaxEventDuration, &event_type)) return 0;
  if (mode == SS_WRITE_MODE_ALL) {
    PR_NOTICE("cur all time mode,force split new file type[%u]", event_type);
    m.event_type = event_type;
    uint32_t st = m.status.load();
    while (st != SS_STATUS_IDLE && st != SS_STATUS_PATH_ERR && st != SS_STATUS_STOP &&
           !m.status.compare_exchange_weak(st, SS_STATUS_RESTART)) {
    }
    return -1;
  }
  PR_ERR("current event is not stopped,unable to start new one");
  return -1;
}

extern "C" int vexo_ipc_ss_stop_event_by_type(uint32_t event_type) {
  STREAM_STORAGE_MGR_S& m = mgr();
  PR_NOTICE("stop event type [%u]", event_type);
  if (!ready(m)) return -1;
  std::lock_guard<std::mutex> lk(g_event_mu);
  switch (m.write_mode.load()) {
    case SS_WRITE_MODE_EVENT:
      if (recording(m.status.load())) {
        m.event_duration = 0;
        return 0;
      }
      PR_ERR("No event on going now");
      return -1;
    case SS_WRITE_MODE_ALL: {
      PR_NOTICE("cur all write mode,force restart");
      m.event_type = 0;
      uint32_t st = m.status.load();
      while (st != SS_STATUS_STOP && !m.status.compare_exchange_weak(st, SS_STATUS_RESTART)) {
      }
      return 0;
    }
    default:
      PR_ERR("cur not support");
      return -1;
  }
}

extern "C" int vexo_ipc_ss_trigger_event(uint32_t duration) {
  STREAM_STORAGE_MGR_S& m = mgr();
  const uint32_t max = m.max_event_duration.load();
  if (duration > max) {
    PR_ERR("max event duration %u(%u)", max, duration);
    return -2;
  }
  if (!ready(m)) return -1;
  if (m.write_mode.load() != SS_WRITE_MODE_EVENT) {
    PR_ERR("curr mode:%u not support event.", m.write_mode.load());
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_event_mu);
  for (;;) {
    uint32_t st = m.status.load();
    if (st == SS_STATUS_IDLE) {
      m.event_duration = duration;
      if (m.status.compare_exchange_strong(st, SS_STATUS_START)) return 0;
      continue;
    }
    if (recording(st)) {
      m.event_duration += duration;  // the running event goes on
      return 0;
    }
    PR_ERR("curr status:%u not valid for new event.", st);
    return -1;
  }
}

extern "C" int vexo_ipc_ss_set_pre_record_time(uint32_t seconds) {
  STREAM_STORAGE_MGR_S& m = mgr();
  if (m.initState.load() == 0) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  if (seconds > camera::ss::kMaxPreRecord) {
    PR_ERR("pre record frame num too big, %u max", seconds);
    return -1;
  }
  m.pre_record_time = seconds;
  return 0;
}

extern "C" int vexo_ipc_ss_set_max_event_duration(uint32_t seconds) {
  STREAM_STORAGE_MGR_S& m = mgr();
  if (m.initState.load() == 0) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  if (seconds > camera::ss::kMaxEventDuration) {
    PR_ERR("max event duration should NOT > %u", camera::ss::kMaxEventDuration);
    return -1;
  }
  m.max_event_duration = seconds;
  return 0;
}
