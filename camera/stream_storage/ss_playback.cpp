// SD playback: a task per slot that reads the slices of an event, paces the frames like the
// recording and hands them to the viewer's callbacks, moving on to the next slice and to the
// next contiguous event by itself.
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/stream_storage/ss_file_ops.h"
#include "camera/stream_storage/ss_info.h"
#include "camera/stream_storage/ss_pb_slot.h"
#include "camera/stream_storage/ss_transfer_calls.h"
#include "platform/thread_start.h"

namespace camera::ss {
namespace {

constexpr uint32_t kWaitMs = 1000;  // paused, or no slice open
constexpr uint32_t kSeekMaxRecord = 512000;
constexpr uint32_t kSeekMaxIFrames = 50;
constexpr uint32_t kNextSliceTries = 15;
constexpr uint32_t kNextEventMaxLen = 3600;
constexpr int kPaceMaxMs = 80;
constexpr uint32_t kErrorMax = 500;
constexpr uint32_t kCountLogEvery = 200;

// Milliseconds taken off the wait between frames, shared by all slots and changed by
// vexo_ipc_ss_pb_accelerate_send_frame while tasks run, hence atomic.
std::atomic<int> g_pace_adjust{8};
std::mutex g_life_mu[SS_PB_SLOT_NUM];  // start and stop of one slot

bool readable(const char* path) {
  struct stat st {};
  return file_ops().stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool slice_path(const SS_PB_MGR_S& s, uint32_t n, char out[kPathLen]) {
  const int r = std::snprintf(out, kPathLen, "%s/%s/%04u.media", s.curFilePath, s.curDir, n);
  return r > 0 && r < static_cast<int>(kPathLen);
}

void close_file(SS_PB_MGR_S& s) {
  if (s.fp) std::fclose(s.fp);
  s.fp = nullptr;
}

// __close_pb_files: the current event is forgotten with the file.
void close_pb_files(SS_PB_MGR_S& s) {
  // An emptied cur_event no longer matches in vexo_ipc_ss_pb_seek, so the next seek looks the
  // directory up again even for the same event.
  s.cur_event = {};
  close_file(s);
  PR_DEBUG("close file");
}

int open_pb_files(SS_PB_MGR_S& s, uint32_t n) {
  close_file(s);
  char path[kPathLen];
  if (slice_path(s, n, path)) s.fp = file_ops().fopen(path, "r");
  if (!s.fp) {
    PR_ERR("file access but open failed[%s]", path);
    return -1;
  }
  s.cur_slice = n;
  s.curPbFileSeek = 0;
  return 0;
}

void set_codec(SS_PB_MGR_S& s) {
  const std::string info = std::string(s.curFilePath) + "/" + s.curDir + "/.info";
  // __get_info leaves this 0 when the file cannot be opened. pb_task treats only 4 as H.265, so 0
  // gives plain frame types.
  uint32_t codec = 0;  // no ".info"
  __get_info(info.c_str(), nullptr, nullptr, &codec);
  s.codec = codec;
}

// The smallest slice number above *n in the event directory.
int find_next_filename(const char* event_path, uint32_t* n) {
  std::vector<DirEntry> entries;
  if (!list_dir(event_path, &entries)) {
    PR_ERR("open dir fail maybe not exist: %s", event_path);
    return -1;
  }
  // Slice names start with four digits, so 10000 lies above all of them and means nothing found. A
  // name such as ".info" turns into 0 in atoi and can never be greater than *n.
  uint32_t best = 10000;
  for (const auto& e : entries) {
    if (!e.is_reg || e.name.size() < 4) continue;
    const uint32_t v = static_cast<uint32_t>(std::atoi(e.name.substr(0, 4).c_str()));
    if (v > *n && v < best) best = v;
  }
  if (best == 10000) return -1;
  *n = best;
  return 0;
}

uint32_t length_or_max_slice(const char* day, const char* name, int32_t length) {
  if (length != 0) return static_cast<uint32_t>(length);
  uint32_t max = 0;
  max_slice_of(day, name, &max);
  return max;
}

// __ss_pb_seek_file: the I frame at or before second t in the open slice (of at most 50).
int seek_file(SS_PB_MGR_S& s, uint32_t t) {
  PR_DEBUG("fp = %p  time[%u]", static_cast<void*>(s.fp), t);
  if (std::fseek(s.fp, 0, SEEK_END) != 0) return -1;
  const long total = std::ftell(s.fp);
  std::rewind(s.fp);
  PR_DEBUG("fileTotolLen = %ld", total);
  if (total <= 0) return 0;
  long offsets[kSeekMaxIFrames];
  uint32_t secs[kSeekMaxIFrames];
  uint32_t count = 0;
  long pos = 0;
  while (pos < total) {
    uint8_t hb[frame_record::kHeadSize];
    const size_t n = std::fread(hb, 1, sizeof hb, s.fp);
    if (n < sizeof hb) {
      PR_ERR("fread failed readLen[%zu] sizeof[%zu] errno[%d]", n, sizeof hb, errno);
      return -1;
    }
    const MEDIA_FRAME_HEAD_S h = frame_record::decode_head(hb);
    // A size beyond this limit is taken as a damaged header, since following it would land the
    // scan at a meaningless offset.
    if (h.size > kSeekMaxRecord) {
      PR_ERR("date too big [%u]", h.size);
      return -1;
    }
    if (h.type == E_VIDEO_I_FRAME) {
      offsets[count] = pos;
      secs[count] = static_cast<uint32_t>(h.timestamp / 1000);
      if (++count == kSeekMaxIFrames) {
        PR_DEBUG("INum[%u] overflow max[%u]", count, kSeekMaxIFrames);
        break;
      }
    }
    if (std::fseek(s.fp, h.size, SEEK_CUR) != 0) {
      PR_ERR("fseek failed");
      return -1;
    }
    pos += static_cast<long>(frame_record::kHeadSize + h.size);
  }
  PR_DEBUG("seek I frame NUM[%u] totolOff = %ld", count, pos);
  long at = 0;
  if (count) {
    uint32_t k = 0;
    while (k < count && secs[k] < t) ++k;
    const uint32_t pick = k == 0 ? 0 : k - 1;  // all before t: the last listed
    at = offsets[pick];
    PR_DEBUG("find I time[%u] time2[%u]", secs[pick], t);
  }
  return std::fseek(s.fp, at, SEEK_SET) == 0 ? 0 : -1;
}

// Frame pacing like the recording: (T - Tp) - (S - W) - adjustment, 0 outside 0..80 ms.
struct Pacing {
  bool first = true;
  uint64_t last_ts = 0;   // Tp
  uint64_t slept_at = 0;  // W
  uint64_t sent_at = 0;   // S
  void before(uint32_t idx, uint64_t ts) {
    if (first) {
      first = false;
      last_ts = ts;
      sent_at = slept_at = uni_get_posix_time_ms();
    }
    // Frames stamped 40 ms apart whose delivery took 5 ms wait 40 - 5 - 8 = 27 ms with the default
    // adjustment. The signed casts let a timestamp that goes backwards, as after a seek, come out
    // negative and become 0; a jump over a long recording gap exceeds 80 and is not waited for
    // either.
    int64_t ms = static_cast<int64_t>(ts - last_ts) - static_cast<int64_t>(sent_at - slept_at) -
                 g_pace_adjust.load();
    if (ms < 0 || ms > kPaceMaxMs) ms = 0;
    PR_TRACE("VideoPB %u Sleep:%lld cur_ts:%llu last_ts:%llu curr_send:%llu last_send:%llu", idx,
             static_cast<long long>(ms), static_cast<unsigned long long>(ts),
             static_cast<unsigned long long>(last_ts), static_cast<unsigned long long>(sent_at),
             static_cast<unsigned long long>(slept_at));
    if (ms) uni_sleep_ms(static_cast<uint32_t>(ms));
    // Taken after the sleep, so that sent_at - slept_at measures delivery alone and the sleep is
    // not subtracted from the next wait.
    slept_at = uni_get_posix_time_ms();
  }
  void after(uint64_t ts) {
    sent_at = uni_get_posix_time_ms();
    last_ts = ts;
  }
};

// Playback cannot go on: the viewer learns where the fragment ended (sent without the lock).
void end_fragment(SS_PB_MGR_S& s, PLAYBACK_FRAGMENT_S* frag) {
  *frag = {s.cur_event.start_timestamp, s.cur_event.end_timestamp};
  // The times are copied into frag before close_pb_files wipes cur_event. With curDir empty, a
  // later resume finds nothing to reopen.
  s.curDir[0] = '\0';
  close_pb_files(s);
}

// Everything the task leaves behind: a running download is stopped and joined first, so that
// it never reads into a buffer freed here.
void teardown(uint32_t idx) {
  SS_PB_MGR_S& s = pb_slot(idx);
  // Done before s.mu is taken, because joining the download may take a while and other calls on
  // this slot need the mutex.
  dl_stop(idx);
  std::lock_guard lock(s.mu);
  close_pb_files(s);
  Free(s.send_buf);
  s.send_buf = nullptr;
  s.send_buf_size = 0;
  s.end_cb = nullptr;
  s.video_cb = nullptr;
  s.audio_cb = nullptr;
  s.codec = s.mute = s.pause = s.cur_slice = s.curFileTimeSize = s.play_end = s.curPbFileSeek = 0;
  s.curFilePath[0] = s.curDir[0] = '\0';
  // A vexo_ipc_ss_pb_start that finds in_use 0 still joins this thread before it fills the fields
  // again, so nothing here overwrites a new playback.
  s.in_use = 0;
  s.task_state = 0;
}

void pb_task(uint32_t idx) {
  char name[16];
  std::snprintf(name, sizeof name, "ss_pb%u", idx);
  pthread_setname_np(pthread_self(), name);
  PR_DEBUG("pb:%u video task start", idx);
  SS_PB_MGR_S& s = pb_slot(idx);
  const uint32_t max = max_frame_size();
  Pacing pace;
  uint32_t video_cnt = 0, audio_cnt = 0, err_cnt = 0;
  bool skip_to_i = false;
  while (s.task_state.load() == 1) {
    // The lock covers a frame's head and payload together, so other calls find the file between
    // frames. It is dropped before sleeps and callbacks: the mutex is not recursive, and a
    // callback that sets a status would lock it again.
    std::unique_lock lock(s.mu);
    if (s.pause || !s.fp) {
      if (s.pause)
        PR_TRACE("PB Pause %u", idx);
      else
        PR_TRACE("PB[%u] Video File NOT OPEN", idx);
      lock.unlock();
      uni_sleep_ms(kWaitMs);
      continue;
    }
    PLAYBACK_FRAGMENT_S frag{};
    bool frag_end = false;
    uint8_t hb[frame_record::kHeadSize];
    size_t n = std::fread(hb, 1, sizeof hb, s.fp);
    // A short head ends the slice. If neither a further slice nor a following event opens, the
    // fragment ends, but the task lives on without a file until the next seek.
    if (n < sizeof hb) {
      PR_DEBUG("video cfg read failed readLen[%zu]. maybe reach the end", n);
      if (__ss_pb_move_to_next_file(idx, s.cur_slice + 1) != 0) {
        end_fragment(s, &frag);
        frag_end = true;
      }
      lock.unlock();
      if (frag_end) vexo_ipc_playback_send_fragment_end(static_cast<int>(idx), &frag);
      continue;
    }
    const MEDIA_FRAME_HEAD_S h = frame_record::decode_head(hb);
    PR_TRACE("read video header. type:%u size:%u ts:%llu pts:%llu seek[%u]", h.type, h.size,
             static_cast<unsigned long long>(h.timestamp), static_cast<unsigned long long>(h.pts),
             s.curPbFileSeek);
    if (h.size > max || h.size > s.send_buf_size) {
      PR_ERR("pb[%u] frame size too big[%u], max frame size[%u] sendbBuf size[%u], should skip",
             idx, h.size, max, s.send_buf_size);
      std::fseek(s.fp, h.size, SEEK_CUR);
      skip_to_i = true;
      continue;
    }
    if (skip_to_i && h.type != E_VIDEO_I_FRAME) {
      PR_DEBUG("pb[%u] skip_to_I_frame, skip frame type[%u]", idx, h.type);
      std::fseek(s.fp, h.size, SEEK_CUR);
      continue;
    }
    n = std::fread(s.send_buf, 1, h.size, s.fp);
    if (n < h.size) {
      PR_ERR("video raw read failed len[%u] readLen[%zu]", h.size, n);
      if (__ss_pb_move_to_next_file(idx, s.cur_slice + 1) != 0) {
        end_fragment(s, &frag);
        s.curPbFileSeek = 0;
        frag_end = true;
      }
      skip_to_i = false;
      lock.unlock();
      if (frag_end) vexo_ipc_playback_send_fragment_end(static_cast<int>(idx), &frag);
      continue;
    }
    bool finished = false;
    // play_end is in seconds and the timestamp in milliseconds. The cast comes first because
    // 1700000000 * 1000 does not fit in 32 bits.
    if (h.timestamp >= static_cast<uint64_t>(s.play_end) * 1000) {
      PR_NOTICE("play over time1[%llu] time2[%u]", static_cast<unsigned long long>(h.timestamp),
                s.play_end);
      s.curDir[0] = '\0';
      close_pb_files(s);
      finished = true;
    }
    const SS_PB_EVENT_CB end_cb = s.end_cb;
    const SS_PB_VIDEO_CB video_cb = s.video_cb;
    const SS_PB_AUDIO_CB audio_cb = s.audio_cb;
    const bool mute = s.mute != 0;
    const bool h265 = s.codec == 4;
    lock.unlock();
    if (finished && end_cb) end_cb(idx, 0, nullptr);  // the frame just read is still delivered
    pace.before(idx, h.timestamp);
    if (video_cnt % kCountLogEvery == 0)
      PR_DEBUG("PB send videoCnt = %u audioCnt = %u", video_cnt, audio_cnt);
    // send_buf is used here without the lock. That works because a started task's buffer is freed
    // only in teardown, which this same thread runs after the loop.
    IPC_MEDIA_FRAME_S frame{h.type, s.send_buf, h.size, h.pts, h.timestamp};
    if (h.type == E_AUDIO_FRAME) {
      if (audio_cb && !mute) {
        audio_cb(idx, &frame);
        ++audio_cnt;
      }
      err_cnt = 0;
    } else if (h.type == E_VIDEO_PB_FRAME || h.type == E_VIDEO_I_FRAME) {
      if (video_cb) {
        frame.type = h.type + (h265 ? 0x100 : 0);
        video_cb(idx, &frame, h.timestamp);
        ++video_cnt;
      }
      err_cnt = 0;
    } else {
      PR_ERR("not support type = %u", h.type);
      // Counts unknown types in a row; an audio or video frame sets it back to 0. At 500 the loop
      // ends and teardown gives the slot back.
      if (++err_cnt >= kErrorMax) {
        PR_ERR("error num = %u,exit", err_cnt);
        std::unique_lock relock(s.mu);
        s.cur_event = {};
        relock.unlock();
        if (end_cb) end_cb(idx, 0, nullptr);
        break;
      }
    }
    pace.after(h.timestamp);
    skip_to_i = false;
  }
  PR_DEBUG("pb:%u video quit while", idx);
  teardown(idx);
}

}  // namespace

bool event_open_for_playback(const char* day_path, const char* event_name) {
  for (uint32_t i = 0; i < SS_PB_SLOT_NUM; ++i) {
    SS_PB_MGR_S& s = pb_slot(i);
    // Locks one slot at a time so that file, day and name are read as a consistent set. The caller
    // must not hold a slot's mutex.
    std::lock_guard lock(s.mu);
    if (s.in_use.load() && s.fp && std::strcmp(s.curFilePath, day_path) == 0 &&
        std::strcmp(s.curDir, event_name) == 0)
      return true;
  }
  return false;
}

}  // namespace camera::ss

using namespace camera::ss;

int __ss_pb_move_to_next_file(uint32_t pb_idx, uint32_t n) {
  SS_PB_MGR_S& s = pb_slot(pb_idx);
  char path[kPathLen];
  // Slice numbers may lie several apart, so a few are tried by name before the directory is
  // listed: from n = 21 these are 21 to 35.
  for (uint32_t i = n; i < n + kNextSliceTries; ++i) {
    if (slice_path(s, i, path) && readable(path)) {
      PR_DEBUG("open new file");
      return open_pb_files(s, i);
    }
  }
  const std::string event_path = std::string(s.curFilePath) + "/" + s.curDir;
  // Beyond the tries, this event can only have more slices while the number is below its length.
  // With n 21 and length 300, 36 < 300 holds, the directory is listed and a slice 0120 is found;
  // with length 30 the search goes on to the next event.
  if (n + kNextSliceTries < s.curFileTimeSize) {
    // Slices further apart than the tries (a gap in the recording).
    PR_DEBUG("unnormel curPath[%s] curEvent[%s] curPbTimeValue[%u] curFileTimeSize[%u]",
             s.curFilePath, s.curDir, n, s.curFileTimeSize);
    uint32_t next = n;
    if (find_next_filename(event_path.c_str(), &next) != 0) return -1;
    if (open_pb_files(s, next) != 0) {
      PR_ERR("file access but open failed[%s] index[%u]", event_path.c_str(), next);
      return -1;
    }
    PR_DEBUG("file[%s] index[%u] open success", event_path.c_str(), next);
    return 0;
  }
  // The event recorded right after this one, in the same day directory.
  uint32_t start = 0;
  int32_t len = 0;
  if (!parse_event_name(s.curDir, &start, &len)) return -1;
  // An event that starts at the second this one ends counts as its continuation: after
  // 1700000000_0030, with length 30, a name beginning with 1700000030 is looked for.
  const uint32_t key = start + s.curFileTimeSize;
  PR_DEBUG("searchKey = %u", key);
  char name[16];
  if (search_event_dir(s.curFilePath, key, name) != 0) {
    PR_DEBUG("cant find file time[%u]", key);
    return -1;
  }
  PR_DEBUG("get fileName[%s]", name);
  uint32_t next_start = 0;
  parse_event_name(name, &next_start, &len);
  PR_DEBUG("get eventtime = %d", len);
  if (len < 0 || len > static_cast<int32_t>(kNextEventMaxLen)) {
    PR_ERR("curFileTimeSize[%d]  error", len);
    return -1;
  }
  uint32_t length = static_cast<uint32_t>(len);
  if (length == 0 && max_slice_of(s.curFilePath, name, &length) != 0) {
    PR_ERR("get max file failed");
    return -1;
  }
  std::snprintf(s.curDir, sizeof s.curDir, "%s", name);
  s.curFileTimeSize = length;
  PR_DEBUG("p_pb_mgr->curFilePath = %s curDir = %s", s.curFilePath, s.curDir);
  close_file(s);
  PR_DEBUG("close cur file");
  // Must follow the change of curDir, which names the .info file it reads; the next event may use
  // another codec.
  set_codec(s);
  s.cur_slice = 0;
  if (slice_path(s, 0, path)) s.fp = file_ops().fopen(path, "rb");
  PR_DEBUG("fopen file[%s]", path);
  if (!s.fp) {
    PR_ERR("file [%s] open failed", path);
    return -1;
  }
  s.curPbFileSeek = 0;
  // Set only after slice 0 is open, so when the open fails end_fragment still reports the event
  // that was playing.
  s.cur_event.start_timestamp = next_start;
  s.cur_event.end_timestamp = next_start + length;
  PR_NOTICE("next fragment info [%u-%u]", next_start, next_start + length);
  return 0;
}

extern "C" int vexo_ipc_ss_pb_start(uint32_t pb_idx, SS_PB_EVENT_CB event_cb,
                                    SS_PB_VIDEO_CB video_cb, SS_PB_AUDIO_CB audio_cb) {
  if (!valid_slot(pb_idx)) return -2;
  PR_NOTICE("start pb:%u", pb_idx);
  std::lock_guard life(g_life_mu[pb_idx]);
  SS_PB_MGR_S& s = pb_slot(pb_idx);
  // Starting a running slot only lifts the pause and takes over the newest day end; the callbacks
  // passed in are not stored.
  if (s.in_use.load()) {
    PR_NOTICE("pb[%u] already start", pb_idx);
    std::lock_guard lock(s.mu);
    s.pause = 0;
    s.play_end = pb_day_end(pb_idx).load();
    return 0;
  }
  if (s.task.joinable()) s.task.join();  // a task that ended by itself
  const uint32_t size = max_frame_size();
  auto* buf = static_cast<uint8_t*>(Malloc(size));
  if (!buf) {
    PR_ERR("malloc failed");
    return -1;
  }
  {
    std::lock_guard lock(s.mu);
    s.end_cb = event_cb;
    s.video_cb = video_cb;
    s.audio_cb = audio_cb;
    s.send_buf = buf;
    s.send_buf_size = size;
    s.play_end = pb_day_end(pb_idx).load();
    s.pause = s.mute = 0;
  }
  // Both are set before the thread exists, as pb_task's loop ends at once unless task_state is 1.
  // The task then waits without a file until a seek opens one.
  s.in_use = 1;
  s.task_state = 1;
  if (plat::thread_start(&s.task, "playback task", pb_task, pb_idx) != 0) {
    PR_ERR("Create PB Video Thread Fail. %d %u", -1, pb_idx);
    std::lock_guard lock(s.mu);
    Free(s.send_buf);
    s.send_buf = nullptr;
    s.send_buf_size = 0;
    s.in_use = 0;
    s.task_state = 0;
    return -1;
  }
  PR_NOTICE("start pb:%u success", pb_idx);
  return 0;
}

extern "C" int vexo_ipc_ss_pb_seek(uint32_t pb_idx, const SS_PB_EVENT_INFO_S* event, uint32_t t) {
  if (!valid_slot(pb_idx)) return -2;
  if (!event) {
    PR_ERR("null input");
    return -2;
  }
  SS_PB_MGR_S& s = pb_slot(pb_idx);
  if (!s.in_use.load()) {
    PR_ERR("curr pb %u not inited.", pb_idx);
    return -2;
  }
  if (t < event->start_timestamp || t > event->end_timestamp || mgr().initState.load() != 2) {
    PR_ERR("seek pb:%u to %u [%u %u] param error", pb_idx, t, event->start_timestamp,
           event->end_timestamp);
    return -1;
  }
  PR_NOTICE("seek pb:%u to %u [%u %u]", pb_idx, t, event->start_timestamp, event->end_timestamp);
  const uint32_t offset = t - event->start_timestamp;
  // Slice numbers are seconds from the event's start. The search begins up to 9 seconds early to
  // catch the slice already running at t: 42 seconds in, it starts at 33 and finds a slice 0040.
  const uint32_t first = offset < 10 ? 0 : offset - 9;
  std::lock_guard lock(s.mu);
  if (std::memcmp(event, &s.cur_event, sizeof *event) != 0) {
    PR_DEBUG("seek to anothere file.");
    close_pb_files(s);
    char day[kPathLen];
    char name[16];
    if (!day_path_of(event->start_timestamp, day) ||
        search_event_dir(day, event->start_timestamp, name) != 0) {
      PR_ERR("cant find file time[%u]", event->start_timestamp);
      return -1;
    }
    PR_DEBUG("abs_file[%s]", day);
    std::snprintf(s.curFilePath, sizeof s.curFilePath, "%s", day);
    std::snprintf(s.curDir, sizeof s.curDir, "%s", name);
    PR_DEBUG("pb_idx[%u]p_pb_mgr->curFilePath = %s curDir = %s", pb_idx, s.curFilePath, s.curDir);
    set_codec(s);
    uint32_t start = 0;
    int32_t len = 0;
    parse_event_name(name, &start, &len);
    PR_DEBUG("pb_idx[%u]get eventtime = %d", pb_idx, len);
    const int64_t limit = int64_t(mgr().slice_duration.load()) + mgr().max_event_duration.load();
    if (len < 0 || len > limit) {
      PR_ERR("pb_idx[%u]curFileTimeSize[%d]  error", pb_idx, len);
      s.curFileTimeSize = 0;
      return -1;
    }
    s.curFileTimeSize = static_cast<uint32_t>(len);
  }
  if (s.curFileTimeSize == 0) s.curFileTimeSize = length_or_max_slice(s.curFilePath, s.curDir, 0);
  if (__ss_pb_move_to_next_file(pb_idx, first) != 0) {
    PR_ERR("pb_idx[%u]no suit file", pb_idx);
    close_file(s);
    return -1;
  }
  if (seek_file(s, t) != 0) {
    PR_ERR("__ss_pb_seek_file failed [%u] time[%u]", pb_idx, t);
    close_file(s);
    return -1;
  }
  // Comparing with this copy is what lets a later seek within the same event skip the directory
  // lookup.
  s.cur_event = *event;
  PR_NOTICE("pb_idx[%u]seek success", pb_idx);
  return 0;
}

extern "C" int vexo_ipc_ss_pb_set_status(uint32_t pb_idx, SS_PB_STATUS_E new_status) {
  if (!valid_slot(pb_idx)) return -2;
  SS_PB_MGR_S& s = pb_slot(pb_idx);
  if (!s.in_use.load()) {
    PR_ERR("curr pb %u not inited.", pb_idx);
    return -2;
  }
  PR_NOTICE("set status pb:%u %d", pb_idx, static_cast<int>(new_status));
  std::lock_guard lock(s.mu);
  switch (new_status) {
    case SS_PB_MUTE:
      PR_DEBUG("mute pb:%u %d", pb_idx, 1);
      s.mute = 1;
      break;
    case SS_PB_UNMUTE:
      PR_DEBUG("unmute pb:%u %d", pb_idx, 0);
      s.mute = 0;
      break;
    case SS_PB_PAUSE:
      // The file closes; the event stays the slot's, so a resumed playback still reports it.
      PR_DEBUG("pause pb:%u %d", pb_idx, 1);
      s.pause = 1;
      // pb_task reads whole frames under the lock, so the offset lies between frames. A second
      // pause finds fp null and keeps the offset already saved.
      if (s.fp) s.curPbFileSeek = static_cast<uint32_t>(std::ftell(s.fp));
      PR_DEBUG("curPbFileSeek[%u]", s.curPbFileSeek);
      close_file(s);
      break;
    case SS_PB_RESUME: {
      PR_DEBUG("resume pb:%u", pb_idx);
      s.pause = 0;
      char path[kPathLen];
      // curDir is empty after a fragment end or once play_end was reached; then only the pause
      // flag changes.
      if (!s.curDir[0] || !slice_path(s, s.cur_slice, path)) break;
      PR_DEBUG("abs file[%s] seek[%u]", path, s.curPbFileSeek);
      close_file(s);
      s.fp = file_ops().fopen(path, "rb");
      if (!s.fp) {
        PR_ERR("pb file[%s] open failed", path);
      } else if (std::fseek(s.fp, s.curPbFileSeek, SEEK_SET) != 0) {
        PR_ERR("pb file[%s] fseek failed", path);
        close_file(s);
      }
      break;
    }
    default:
      PR_ERR("pb:%u status err %d", pb_idx, static_cast<int>(new_status));
      break;
  }
  return 0;
}

extern "C" int vexo_ipc_ss_pb_stop(uint32_t pb_idx) {
  if (!valid_slot(pb_idx)) return -2;
  PR_NOTICE("stop pb:%u", pb_idx);
  std::lock_guard life(g_life_mu[pb_idx]);
  SS_PB_MGR_S& s = pb_slot(pb_idx);
  // Cleared at once so that seek and status calls are refused while the task winds down. s.mu is
  // not held for the join below, since teardown needs it, and a paused task may take a second to
  // notice. Callbacks run on the task, so they must not call this for their own slot.
  s.in_use = 0;
  if (s.task.joinable()) {
    if (s.task_state.load() == 1) PR_DEBUG("curr video thread not null. delete pb:%u", pb_idx);
    s.task_state = 2;
    s.task.join();
    PR_DEBUG("video task stop over");
  }
  return 0;
}

extern "C" int vexo_ipc_ss_pb_stop_all(void) {
  PR_NOTICE("stop all pb videos");
  for (uint32_t i = 0; i < SS_PB_SLOT_NUM; ++i) vexo_ipc_ss_pb_stop(i);
  return 0;
}

extern "C" int vexo_ipc_ss_pb_accelerate_send_frame(int time_ms) {
  // Positive values shorten the waits and negative ones lengthen them: with frames 40 ms apart
  // delivered in 5 ms, -10 gives 45 ms and 50 gives no wait.
  if (time_ms < -10 || time_ms > 50) {
    PR_ERR("time_ms should in [-10,50]");
    return -1;
  }
  PR_NOTICE("set pb frame accelerate time_ms %d -> %d", g_pace_adjust.load(), time_ms);
  g_pace_adjust = time_ms;
  return 0;
}
