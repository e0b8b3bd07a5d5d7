// The SD stream storage recorder: start-up, the recorder thread and its frame step, events on
// the card, flushes of the working buffer and the status requests.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/skills/skills.h"
#include "camera/stream_storage/ss_file_ops.h"
#include "camera/stream_storage/ss_info.h"
#include "camera/stream_storage/ss_internal.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/cmmod.h"
#include "platform/thread_start.h"

namespace camera::ss {
namespace {

constexpr uint32_t kIdleSleepMs = 50;
constexpr uint32_t kNoFrameSleepMs = 10;
constexpr uint32_t kAnchorRetryMs = 20;
constexpr uint32_t kStopPollMs = 20;
constexpr uint32_t kStopPollMax = 250;  // 5 s of the clock for a running stop to finish
constexpr uint32_t kUnwritableLogEvery = 50;
constexpr uint32_t kVideoCodecMax = 98;
constexpr int kVideoChannel = 0;
constexpr int kAudioChannel = 9;

enum class Flush { kBufferFull, kSliceChange, kEventStop };

STREAM_STORAGE_MGR_S g_mgr;
std::atomic<uint32_t> g_wakeup{0};
std::atomic<LOG_SEQ_S*> g_seq{nullptr};
std::atomic<uint32_t> g_unwritable{0};
std::mutex g_life_mu;        // init and uninit
int g_last_iframe_day = -1;  // recorder thread only
// Sequence numbers of the newest video frame in the working buffer and of the newest one written
// to the card (recorder thread only): pre-recording never stores a frame twice.
uint32_t g_buffered_seq = 0;
uint32_t g_stored_seq = 0;

// Where a frame's bytes are when they come from the ring buffer: copied with the ring buffer's
// checked copy, which tells a frame the writer overwrote meanwhile.
struct RingSource {
  int channel;
  const RING_BUFFER_NODE_S* node;
  uint32_t seq;
};

void log_ss_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t, uint8_t) {
  char* text = nullptr;
  if (make_log_seq_string(seq, &text) == 0 && text) {
    cmmod_post_msg_copy(log_serv_get_msgid(), text, static_cast<uint32_t>(std::strlen(text) + 1));
    Free(text);
  } else {
    PR_ERR("err log is NULL");
  }
  reset_log_seq(seq);
}

void seq_insert(const LOG_SEQ_DATA_S& e, bool error) {
  LOG_SEQ_S* seq = g_seq.load();
  if (!seq) return;
  if (error)
    insert_error_log_seq(seq, &e);
  else
    insert_log_seq(seq, &e);
}

// The recorder thread's own status changes. A change the API made after the frame step read the
// status wins: the exchange fails and leaves it, and every later change of the same step fails
// with it, so a stop is never lost.
void set_from(uint32_t& expect, uint32_t desired) {
  uint32_t e = expect;
  if (g_mgr.status.compare_exchange_strong(e, desired)) expect = desired;
}

// Opens the slice file for appending and writes what the working buffer holds.
bool flush(Flush kind, const char* who) {
  STREAM_STORAGE_MGR_S& m = g_mgr;
  const FileOps& ops = file_ops();
  FILE* f = ops.fopen(m.cur_slice_path, "a+");
  if (!f) {
    log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, who, "fail to open %s, errno %d",
              m.cur_slice_path, errno);
    // A full buffer must make room; a slice change keeps the bytes for the next slice file;
    // an event stop leaves them to the next event start, which drops them.
    if (kind == Flush::kBufferFull) m.held = 0;
    return false;
  }
  if (m.held) {
    const size_t n = ops.fwrite(m.buffer, m.held, 1, f);
    if (n < 1)
      log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, who, "fwrite error! ret = %d\n", int(n));
    else
      g_stored_seq = g_buffered_seq;
  }
  ops.fsync(f);
  std::fclose(f);
  m.held = 0;
  return true;
}

// Opens an event at the frame time: its directory "<root>/YYYY/MM/DD/<start>_0000", the first
// slice and ".info". 0, or -1 when the base path is not writable.
int open_event(uint64_t ts_ms) {
  STREAM_STORAGE_MGR_S& m = g_mgr;
  m.event_start_ms = ts_ms;
  m.event_start = m.slice_start = static_cast<uint32_t>(ts_ms / 1000);
  m.held = 0;  // anything still buffered is dropped
  m.event_open = false;
  PR_NOTICE("new event time %u", m.event_start);
  seq_num(22, m.event_start);
  if (!__ss_check_path_writeable(m.base_path)) {
    seq_text(23, "path_err", true);
    return -1;
  }
  UNI_TM_S tm{};
  uni_get_local_tm_of(m.event_start, &tm);
  const int n =
      std::snprintf(m.cur_event_path, kPathLen, "%s/%04d/%02d/%02d/%010u_0000", m.root_path,
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, m.event_start);
  if (n < 0 || n >= static_cast<int>(kPathLen)) {
    PR_ERR("event path too long under %s", m.root_path);
    seq_text(23, "path_err", true);
    return -1;
  }
  __ss_make_dirs(m.cur_event_path);  // a failure shows in the writes that follow
  path_printf(m.cur_slice_path, kPathLen, "%s/0000.media", m.cur_event_path);
  m.event_open = true;
  info_write(m.cur_event_path, m.event_type.load(), m.av.video_codec[0]);
  return 0;
}

// Closes the open event: the rest of the buffer to its slice, the length into its name.
int close_event(uint32_t now) {
  STREAM_STORAGE_MGR_S& m = g_mgr;
  if (!m.event_open) return 0;
  m.event_open = false;
  if (!__ss_check_path_writeable(m.cur_event_path)) {
    seq_text(24, "path_err", true);
    return -1;
  }
  PR_NOTICE("stop event time %u", now);
  seq_num(25, now);
  PR_DEBUG("write buffer data size %u to file %s", m.held, m.cur_slice_path);
  flush(Flush::kEventStop, "__stop_event_storage");
  int64_t len = static_cast<int64_t>(now) - m.event_start;
  if (len == 0) seq_num(26, now, true);
  if (len < 0) len = 0;
  if (len > 9999) len = 9999;
  char renamed[kPathLen];
  const size_t l = strnlen(m.cur_event_path, sizeof renamed - 1);
  std::memcpy(renamed, m.cur_event_path, l);
  renamed[l] = '\0';
  if (l >= 4) std::snprintf(renamed + l - 4, 5, "%04d", static_cast<int>(len));
  PR_NOTICE("rename event dir %s to %s", m.cur_event_path, renamed);
  if (file_ops().rename(m.cur_event_path, renamed) != 0) PR_ERR("rename fail, errno %d", errno);
  return 0;
}

// Head and payload at the end of the working buffer. False when a ring-buffer frame was
// overwritten while it was copied (nothing kept).
bool append_frame(const IPC_MEDIA_FRAME_S& f, const RingSource* src) {
  STREAM_STORAGE_MGR_S& m = g_mgr;
  uint8_t* at = m.buffer + m.held;
  const MEDIA_FRAME_HEAD_S head{f.type, f.size, f.timestamp, f.pts};
  if (src) {
    uint32_t len = 0;
    if (vexo_ipc_ring_buffer_copy_frame(src->channel, src->node, src->seq,
                                        at + frame_record::kHeadSize, f.size, &len) != 0 ||
        len != f.size) {
      PR_WARN("frame seq %u overwritten while stored, dropped", src->seq);
      return false;
    }
  } else if (f.size) {
    std::memcpy(at + frame_record::kHeadSize, f.data, f.size);
  }
  frame_record::encode_head(head, at);
  m.held += frame_record::kHeadSize + f.size;
  if (src && src->channel == kVideoChannel) g_buffered_seq = src->seq;
  return true;
}

bool fits(uint32_t held, uint32_t size) {
  return uint64_t(held) + size + frame_record::kHeadSize < g_mgr.buffer_size;
}

// Boundaries only an I frame may cross: local day, the longest event, the slice length.
void iframe_boundaries(const IPC_MEDIA_FRAME_S& f, uint32_t now, uint32_t& expect) {
  STREAM_STORAGE_MGR_S& m = g_mgr;
  UNI_TM_S tm{};
  uni_get_local_tm_of(now, &tm);
  if (g_last_iframe_day != -1 && tm.tm_mday != g_last_iframe_day) {
    close_event(now);
    if (open_event(f.timestamp) != 0) set_from(expect, SS_STATUS_PATH_ERR);
    seq_text(28, "day_switch");
    PR_NOTICE("dayswitch\n");
  }
  g_last_iframe_day = tm.tm_mday;
  if (static_cast<int64_t>(now) - m.event_start >= m.max_event_duration.load()) {
    PR_NOTICE("event too long, split");
    close_event(now);
    if (open_event(f.timestamp) != 0) set_from(expect, SS_STATUS_PATH_ERR);
    seq_text(28, "event_split");
  }
  if (static_cast<int64_t>(now) - m.slice_start >= m.slice_duration.load()) {
    if (!__ss_check_path_writeable(m.cur_event_path)) {
      set_from(expect, SS_STATUS_PATH_ERR);  // the frame is still buffered
      return;
    }
    flush(Flush::kSliceChange, "__update_slice_file_name");
    const int64_t offset = static_cast<int64_t>(now) - m.event_start;
    if (offset < 0) seq_num(40, now, true);
    path_printf(m.cur_slice_path, kPathLen, "%s/%04d.media", m.cur_event_path,
                static_cast<int>(offset));
    PR_NOTICE("new slice time %u, name %d", now, static_cast<int>(offset));
    m.slice_start = now;
  }
}

int put_frame(IPC_MEDIA_FRAME_S* f, const RingSource* src) {
  STREAM_STORAGE_MGR_S& m = g_mgr;
  if (!f || !m.buffer) return -1;
  const uint32_t now = static_cast<uint32_t>(f->timestamp / 1000);
  uint32_t expect = m.status.load();
  if (expect == SS_STATUS_STOP || m.write_mode.load() == SS_WRITE_MODE_NONE) {
    close_event(now);
    set_from(expect, SS_STATUS_IDLE);
    seq_text(27, "stat_stop");
    return 0;
  }
  switch (expect) {
    case SS_STATUS_RESTART:
      close_event(now);
      set_from(expect, open_event(f->timestamp) == 0 ? SS_STATUS_RECORDING : SS_STATUS_PATH_ERR);
      seq_text(27, "stat_reset");
      break;
    case SS_STATUS_START:
      set_from(expect, open_event(f->timestamp) == 0 ? SS_STATUS_RECORDING : SS_STATUS_PATH_ERR);
      seq_text(27, "stat_start");
      break;
    case SS_STATUS_RECORDING:
      break;
    default:
      return -1;
  }
  if (f->type != E_AUDIO_FRAME) {
    if (m.write_mode.load() == SS_WRITE_MODE_EVENT &&
        static_cast<int64_t>(now) - m.event_start >= m.event_duration.load()) {
      if (fits(m.held, f->size)) append_frame(*f, src);
      close_event(now);
      set_from(expect, SS_STATUS_IDLE);
      seq_text(28, "event_timeout");
      return 0;
    }
    if (f->type == E_VIDEO_I_FRAME) iframe_boundaries(*f, now, expect);
  }
  if (!fits(m.held, f->size)) {
    if (__ss_check_path_writeable(m.cur_event_path)) {
      flush(Flush::kBufferFull, "__flush_storage_buffer_to_file");
    } else {
      PR_WARN("clean buffer...");
      m.held = 0;
    }
  }
  if (uint64_t(f->size) + frame_record::kHeadSize > m.buffer_size) {
    // Never appended past the buffer's end: the frame is lost, the recording goes on.
    PR_ERR("frame size %u above the working buffer %u, dropped", f->size, m.buffer_size);
    return 0;
  }
  append_frame(*f, src);
  return 0;
}

// Zero bytes of at least the frame's size for audio recorded as silence.
struct ZeroAudio {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  ~ZeroAudio() { Free(data); }
  uint8_t* get(uint32_t n) {
    if (n > size || !data) {
      Free(data);
      data = static_cast<uint8_t*>(Malloc(n ? n : 1));
      size = data ? n : 0;
      if (data) std::memset(data, 0, size);
    }
    return data;
  }
};

int put_node(int channel, RING_BUFFER_NODE_S* node, ZeroAudio* zero) {
  IPC_MEDIA_FRAME_S f{};
  const uint32_t seq = node->seqNo.load();
  f.type = node->type.load();
  f.data = node->data.load();
  f.size = node->size.load();
  f.pts = node->pts.load();
  f.timestamp = node->timestamp.load();
  RingSource src{channel, node, seq};
  if (zero && g_mgr.data_mode.load() == 0) {
    if (uint8_t* z = zero->get(f.size)) {
      f.data = z;
      return put_frame(&f, nullptr);
    }
    PR_ERR("malloc failed\n");
  }
  return put_frame(&f, &src);
}

// Stands the recorder's reader slot on the I frame its pre-recording starts from. Only frames
// already on the card hold the slot forward: frames it was handed and dropped (an event start on
// an unwritable card) may be taken again, so a restart does not wait for a newer I frame.
bool anchor_pre_record(uint32_t back) {
  RING_BUFFER_NODE_S* from = vexo_ipc_ring_buffer_find_pre_video_by_frame(kVideoChannel, back);
  if (!from) return false;
  const int forward =
      g_stored_seq != 0 && static_cast<int32_t>(from->seqNo.load() - g_stored_seq) <= 0;
  PR_DEBUG("pre-record from frame seq %u, stored up to %u", from->seqNo.load(), g_stored_seq);
  return vexo_ipc_ring_buffer_anchor_user(kVideoChannel, E_USER_STREAM_STORAGE, back, forward) == 0;
}

void recorder_thread() {
  pthread_setname_np(pthread_self(), "stream_storage");
  PR_NOTICE("stream_storage thread start");
  STREAM_STORAGE_MGR_S& m = g_mgr;
  int video_retry = 0;
  int audio_retry = 0;
  ZeroAudio zero;
  while (m.initState.load() == 2) {
    const uint32_t st = m.status.load();
    if (st == SS_STATUS_IDLE || st == SS_STATUS_PATH_ERR || st == 6) {
      m.running = 0;
      uni_sleep_ms(kIdleSleepMs);
      continue;
    }
    if (st == SS_STATUS_START) {
      // Pre-recording: the event's first frames come from the ring buffer's past.
      m.running = 1;
      const uint32_t back = m.av.video_fps[0] * m.pre_record_time.load();
      while (m.initState.load() == 2 && m.status.load() == SS_STATUS_START &&
             !anchor_pre_record(back))
        uni_sleep_ms(kAnchorRetryMs);
      video_retry = audio_retry = 0;
    }
    m.running = 1;
    RING_BUFFER_NODE_S* video =
        vexo_ipc_ring_buffer_get_video_frame(kVideoChannel, E_USER_STREAM_STORAGE, video_retry);
    RING_BUFFER_NODE_S* audio = m.av.channel_enable[kAudioChannel]
                                    ? vexo_ipc_ring_buffer_get_audio_frame(
                                          kAudioChannel, E_USER_STREAM_STORAGE, audio_retry)
                                    : nullptr;
    if (!video && !audio) {
      uni_sleep_ms(kNoFrameSleepMs);
      continue;
    }
    if (video) video_retry = put_node(kVideoChannel, video, nullptr) != 0;
    if (audio) audio_retry = put_node(kAudioChannel, audio, &zero) != 0;
  }
  m.running = 0;
  PR_NOTICE("stream_storage thread finish");
}

}  // namespace

STREAM_STORAGE_MGR_S& mgr() {
  return g_mgr;
}
std::atomic<uint32_t>& wakeup_counter() {
  return g_wakeup;
}

void seq_num(uint8_t id, uint32_t value, bool error) {
  LOG_SEQ_DATA_S e{};
  e.id = id;
  e.type = LOG_SEQ_INT;
  e.val.u = value;
  seq_insert(e, error);
}

void seq_text(uint8_t id, const char* text, bool error) {
  LOG_SEQ_DATA_S e{};
  e.id = id;
  e.type = LOG_SEQ_STR;
  std::snprintf(e.val.str, 17, "%s", text);
  seq_insert(e, error);
}

void seq_reset() {
  if (LOG_SEQ_S* seq = g_seq.load()) reset_log_seq(seq);
}

void reset_for_tests() {
  g_last_iframe_day = -1;
  g_buffered_seq = g_stored_seq = 0;
  g_unwritable = 0;
  g_wakeup = 0;
  g_mgr.status = 0;
  g_mgr.event_type = 0;
  g_mgr.event_duration = 0;
  g_mgr.event_open = false;
  reset_monitor_for_tests();
  reset_walk_for_tests();
}

}  // namespace camera::ss

using camera::ss::g_mgr;
using camera::ss::kPathLen;

extern "C" int vexo_ipc_ss_init(const char* base_path, const IPC_AV_INFO_S* media,
                                uint32_t max_event_per_day) {
  if (!base_path || !base_path[0]) {
    PR_ERR("the base path is null");
    return -2;
  }
  if (!media) {
    PR_ERR("media info is null");
    return -2;
  }
  if (media->video_codec[0] > camera::ss::kVideoCodecMax) {
    PR_ERR("video codec invalid %u", media->video_codec[0]);
    return -2;
  }
  std::lock_guard lock(camera::ss::g_life_mu);
  if (g_mgr.initState.load() != 0) {
    PR_ERR("stream storage is inited already %u", g_mgr.initState.load());
    return -1;
  }
  if (!camera::ss::g_seq.load()) {
    LOG_SEQ_S* seq = nullptr;
    if (create_log_seq("stream_stg", camera::ss::log_ss_err_log_seq_cb, &seq) == 0)
      camera::ss::g_seq = seq;
    else
      PR_ERR("create log seq failed");
  }
  PR_NOTICE("Init stream_storage.base_path:%s v:%u a:%u, max event per day %u", base_path,
            media->video_codec[0], media->audio_codec[9], max_event_per_day);
  std::snprintf(g_mgr.base_path, kPathLen, "%s", base_path);
  g_mgr.av = *media;
  g_mgr.pre_record_time = 2;
  g_mgr.max_event_duration = camera::ss::kMaxEventDuration;
  g_mgr.data_mode = 1;
  g_mgr.write_mode = SS_WRITE_MODE_NONE;
  g_mgr.max_event_per_day = max_event_per_day;
  g_mgr.status = SS_STATUS_IDLE;
  g_mgr.initState = 1;
  if (plat::thread_start(&g_mgr.monitor_thread, "disk_monitor", camera::ss::disk_monitor_thread) !=
      0) {
    PR_ERR("__thread_disk_monitor create failed ret[%d]", -1);
    camera::ss::seq_text(1, "thread_err", true);
    g_mgr.initState = 0;
    return -1;
  }
  uint8_t skill[512] = {};
  const uint32_t on = 1;
  std::memcpy(skill, &on, sizeof on);
  vexo_ipc_skill_enable(E_SKILL_LOCAL_STORAGE, skill);
  camera::ss::seq_text(1, "init_ok");
  PR_NOTICE("stream storage task init success");
  return 0;
}

extern "C" int vexo_ipc_ss_uninit(void) {
  std::lock_guard lock(camera::ss::g_life_mu);
  g_mgr.write_mode = SS_WRITE_MODE_NONE;
  g_mgr.initState = 0;
  // The monitor starts the recorder thread: it ends first.
  if (g_mgr.monitor_thread.joinable()) g_mgr.monitor_thread.join();
  if (g_mgr.recorder_thread.joinable()) g_mgr.recorder_thread.join();
  std::free(g_mgr.buffer);
  g_mgr.buffer = nullptr;
  g_mgr.buffer_size = 0;
  g_mgr.held = 0;
  g_mgr.status = SS_STATUS_IDLE;
  g_mgr.running = 0;
  if (LOG_SEQ_S* seq = camera::ss::g_seq.exchange(nullptr)) release_log_seq(seq);
  return 0;
}

int __vexo_ipc_ss_init_real(const char* base_path, const IPC_AV_INFO_S* media) {
  using namespace camera::ss;
  if (!base_path || !base_path[0] || !media) {
    PR_ERR("the base path is null");
    seq_text(5, "path_err", true);
    return -2;
  }
  if (!path_exists(base_path)) {
    PR_ERR("the base path NOT exist %s", base_path);
    seq_text(5, "path_none", true);
    return -2;
  }
  const size_t len = std::strlen(base_path);
  const int n = std::snprintf(g_mgr.root_path, kPathLen,
                              base_path[len - 1] == '/' ? "%sDCIM" : "%s/DCIM", base_path);
  if (n < 0 || n >= static_cast<int>(kPathLen) || __ss_make_dirs(g_mgr.root_path) != 0) {
    seq_text(5, "mkdir_err", true);
    return -1;
  }
  if (!g_mgr.buffer) {
    // A slice holds at least one GOP and lasts 10 s or more; the buffer six seconds of media.
    const uint32_t fps = media->video_fps[0];
    uint32_t slice = fps ? media->video_gop[0] / fps : 0;
    if (slice < 6)
      slice = 10;
    else if (slice < 10)
      slice *= 2;
    uint32_t size = media->video_bitrate[0] * 6144u / 8u;
    if (media->channel_enable[kAudioChannel]) {
      const uint32_t d = media->audio_sample[kAudioChannel] * media->audio_databits[kAudioChannel];
      size += d * 6u / 8u;
    }
    g_mgr.slice_duration = slice;
    seq_num(6, size);
    g_mgr.buffer = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!g_mgr.buffer) {
      PR_ERR("fail to malloc buffer for stream storage size %u, slice_duration %u", size, slice);
      seq_text(5, "buf_err", true);
      return -1;
    }
    g_mgr.buffer_size = size;
  }
  PR_NOTICE("stream storage seize %u bytes memory for media data, slice duration %u",
            g_mgr.buffer_size, g_mgr.slice_duration.load());
  // Ready only while still started: an uninit meanwhile has asked this thread to end, and a
  // plain store would undo that and leave uninit waiting for it for ever.
  uint32_t started = 1;
  if (!g_mgr.initState.compare_exchange_strong(started, 2)) {
    PR_NOTICE("stream storage stopped while the card was set up");
    return -1;
  }
  if (plat::thread_start(&g_mgr.recorder_thread, "stream_storage", recorder_thread) != 0) {
    PR_ERR("__thread_stream_storage create failed ret[%d]", -1);
    std::free(g_mgr.buffer);
    g_mgr.buffer = nullptr;
    g_mgr.buffer_size = 0;
    uint32_t ready = 2;
    g_mgr.initState.compare_exchange_strong(ready, 1);
    seq_text(5, "thread_err", true);
    return -1;
  }
  seq_text(5, "real_ok");
  PR_NOTICE("stream storage with SD init success");
  return 0;
}

int __ss_set_stream_storage_status(int request) {
  using namespace camera::ss;
  if (request != 0 && request != 1) {
    PR_ERR("invalid status setting, START & STOP only");
    return -2;
  }
  uint32_t cur = g_mgr.status.load();
  PR_DEBUG("set status to %d, current status: %u", request, cur);
  if (request == 0) {
    for (;;) {
      const uint32_t next = (cur == SS_STATUS_START || cur == SS_STATUS_RECORDING ||
                             cur == SS_STATUS_RESTART || cur == SS_STATUS_STOP)
                                ? SS_STATUS_STOP
                                : SS_STATUS_IDLE;
      if (g_mgr.status.compare_exchange_weak(cur, next)) return 0;
    }
  }
  for (uint32_t polls = 0;;) {
    if (cur == SS_STATUS_STOP) {
      // Only the recorder thread ends a stop, at its next frame: wait for it, a bounded time.
      if (polls == 0) PR_NOTICE("during stop process, wait");
      if (polls++ >= kStopPollMax || g_mgr.initState.load() != 2) {
        PR_ERR("stop did not finish, start refused");
        return -1;
      }
      uni_sleep_ms(kStopPollMs);
      cur = g_mgr.status.load();
      continue;
    }
    const uint32_t next = (cur == SS_STATUS_RECORDING || cur == SS_STATUS_RESTART)
                              ? SS_STATUS_RESTART
                              : SS_STATUS_START;
    if (g_mgr.status.compare_exchange_weak(cur, next)) {
      if (polls) PR_NOTICE("start");
      return 0;
    }
  }
}

uint32_t __ss_get_status(void) {
  return g_mgr.status.load();
}

int __ss_put_frame(IPC_MEDIA_FRAME_S* frame) {
  return camera::ss::put_frame(frame, nullptr);
}

int __ss_make_dirs(const char* path) {
  if (!path) return -1;
  PR_DEBUG("mkdirs:%s", path);
  char p[kPathLen];
  std::snprintf(p, sizeof p, "%s", path);
  size_t len = std::strlen(p);
  if (len == 0) return -1;
  if (p[len - 1] != '/' && len + 1 < sizeof p) {
    p[len++] = '/';
    p[len] = '\0';
  }
  for (size_t i = 1; i < len; ++i) {
    if (p[i] != '/') continue;
    p[i] = '\0';
    if (camera::ss::file_ops().mkdir(p, 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      PR_ERR("mkdir fail. currentPath = %s, errno %d\n", p, err);
      if (err == EIO) ++camera::ss::g_wakeup;
      return -1;
    }
    p[i] = '/';
  }
  return 0;
}

bool __ss_check_path_writeable(const char* path) {
  struct stat st {};
  if (path && path[0] && camera::ss::file_ops().stat(path, &st) == 0 && (st.st_mode & S_IWUSR))
    return true;
  ++camera::ss::g_wakeup;
  const uint32_t n = camera::ss::g_unwritable++;
  if (n % camera::ss::kUnwritableLogEvery == 0)
    PR_ERR("base_path[%s] un writeable", path ? path : "");
  return false;
}
