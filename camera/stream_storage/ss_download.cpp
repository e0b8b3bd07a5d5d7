// SD download: a task per playback slot that sends a whole event frame by frame to the viewer
// through the transfer module, and ends with progress 100.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "camera/stream_storage/ss_file_ops.h"
#include "camera/stream_storage/ss_pb_slot.h"
#include "camera/stream_storage/ss_transfer_calls.h"
#include "platform/thread_start.h"

namespace camera::ss {
namespace {

constexpr uint32_t kFrameGapMs = 5;
// While paused, send_slice sleeps this long between looks at dl_running and dl_status, so a stop
// or a resume takes effect within about 50 ms.
constexpr uint32_t kPausePollMs = 50;
constexpr uint32_t kProgressDone = 100;

std::mutex g_dl_life_mu[SS_PB_SLOT_NUM];  // start and stop of one slot's download task

// __ss_dl_clear: the download part back to idle.
void dl_clear(SS_PB_MGR_S& s) {
  PR_DEBUG("__begin");
  std::lock_guard lock(s.dl_mu);
  // The task calls this when it ends and dl_stop calls it again after the join; the second time
  // the pointer is null, which free ignores.
  std::free(s.dl_buf);
  s.dl_buf = nullptr;
  s.dl_buf_size = 0;
  s.dl_day[0] = s.dl_event[0] = '\0';
  s.dlEventSize = 0;
  s.dl_status = SS_DL_IDLE;
}

bool readable(const char* path) {
  struct stat st {};
  return file_ops().stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Sends the slice's frames until it ends; false when the viewer could not take one.
bool send_slice(uint32_t idx, SS_PB_MGR_S& s, FILE* fp, uint8_t* buf, uint32_t max) {
  while (s.dl_running.load() == 1) {
    // Pausing keeps the file open at a frame boundary. Any status other than SS_DL_PAUSE lets the
    // loop go on, which is how SS_DL_RESUME takes effect.
    if (s.dl_status.load() == SS_DL_PAUSE) {
      PR_TRACE("index[%u] cur pause", idx);
      uni_sleep_ms(kPausePollMs);
      continue;
    }
    uint8_t hb[frame_record::kHeadSize];
    size_t n = std::fread(hb, 1, sizeof hb, fp);
    if (n < sizeof hb) {
      PR_DEBUG("video cfg read failed readLen[%zu]. maybe reach the end", n);
      return true;
    }
    const MEDIA_FRAME_HEAD_S h = frame_record::decode_head(hb);
    // The buffer holds max bytes, so the size read from the card is checked before the fread that
    // relies on it. Returning true gives up only this slice; dl_task goes on with the next.
    if (h.size > max) {
      PR_ERR("frame size too big[%u]", h.size);
      return true;
    }
    n = std::fread(buf, 1, h.size, fp);
    if (n < h.size) {
      PR_ERR("video raw read failed len[%u] readLen[%zu]", h.size, n);
      return true;
    }
    // A refused frame returns false, which ends the whole download: dl_task breaks out and sends
    // no progress 100.
    if (vexo_ipc_4_app_download_data(static_cast<int>(idx), &h, buf) != 0) {
      PR_ERR("download data failed, exit task");
      return false;
    }
    uni_sleep_ms(kFrameGapMs);
  }
  return true;
}

void dl_task(uint32_t idx) {
  char tname[16];
  std::snprintf(tname, sizeof tname, "ss_dl%u", idx);
  pthread_setname_np(pthread_self(), tname);
  PR_DEBUG("__begin");
  SS_PB_MGR_S& s = pb_slot(idx);
  char day[kPathLen];
  char event[kPathLen];
  uint32_t size;
  uint8_t* buf;
  uint32_t max;
  {
    // Paths and length are copied so that the loop works without dl_mu. Of the buffer only the
    // address is copied; it stays valid because this task frees it at its end, and dl_stop and
    // dl_start free it only after joining the task.
    std::lock_guard lock(s.dl_mu);
    std::memcpy(day, s.dl_day, sizeof day);
    std::memcpy(event, s.dl_event, sizeof event);
    size = s.dlEventSize;
    buf = s.dl_buf;
    max = s.dl_buf_size;
  }
  PR_DEBUG("max media name[%04u]", size);
  bool sent_all = true;
  uint32_t i = 0;
  // Slice numbers may have gaps, so a missing one is passed over without an error: with size 30
  // and files 0000, 0010 and 0020, i runs up to 30 and three files are sent.
  for (; i < size && s.dl_running.load() == 1; ++i) {
    char path[kPathLen];
    const int r = std::snprintf(path, sizeof path, "%s/%s/%04u.media", day, event, i);
    if (r <= 0 || r >= static_cast<int>(sizeof path) || !readable(path)) continue;
    FILE* fp = file_ops().fopen(path, "rb");
    if (!fp) {
      PR_ERR("file access but open failed[%s]", path);
      continue;
    }
    PR_DEBUG("open new file");
    sent_all = send_slice(idx, s, fp, buf, max);
    std::fclose(fp);
    if (!sent_all) break;
  }
  PR_DEBUG("i[%u] pMgr->dlEventSize[%u]", i, size);
  // Progress 100 only for a download that went through: not after a stop, a cancel or a failure.
  if (sent_all && i >= size && s.dl_running.load() == 1) {
    PR_NOTICE("send stop to app");
    vexo_ipc_4_app_download_status(static_cast<int>(idx), kProgressDone);
  }
  // A dl_start that already sees 0 here still joins this thread first, so the dl_clear below
  // cannot free the new download's buffer.
  s.dl_running = 0;
  dl_clear(s);
}

int dl_start(uint32_t idx) {
  std::lock_guard life(g_dl_life_mu[idx]);
  SS_PB_MGR_S& s = pb_slot(idx);
  if (s.dl_running.load()) {
    PR_ERR("index[%u] download already running", idx);
    return -1;
  }
  if (s.dl_task.joinable()) s.dl_task.join();  // a task that ended by itself
  const uint32_t size = max_frame_size();
  {
    std::lock_guard lock(s.dl_mu);
    std::free(s.dl_buf);
    s.dl_buf = static_cast<uint8_t*>(std::malloc(size));
    if (!s.dl_buf) {
      PR_ERR("malloc failed");
      return -1;
    }
    s.dl_buf_size = size;
  }
  // Set before the thread exists, because dl_task and send_slice test it and would end without
  // sending a frame if they read 0.
  s.dl_running = 1;
  if (plat::thread_start(&s.dl_task, "download task", dl_task, idx) != 0) {
    PR_ERR("task create failed");
    s.dl_running = 0;
    // No task will run dl_clear now, so the buffer is released here. The chosen day and event
    // stay, so SS_DL_START can be tried again without a new vexo_ipc_ss_donwload_pre.
    std::lock_guard lock(s.dl_mu);
    std::free(s.dl_buf);
    s.dl_buf = nullptr;
    s.dl_buf_size = 0;
    return -1;
  }
  return 0;
}

}  // namespace

void dl_stop(uint32_t idx) {
  // Held across the join so that no dl_start comes between stopping and clearing. dl_mu must not
  // be held there, since the ending task takes it in dl_clear. The download task itself must not
  // call this, as it would join itself.
  std::lock_guard life(g_dl_life_mu[idx]);
  SS_PB_MGR_S& s = pb_slot(idx);
  s.dl_running = 0;
  if (s.dl_task.joinable()) s.dl_task.join();
  dl_clear(s);
}

}  // namespace camera::ss

using namespace camera::ss;

extern "C" int vexo_ipc_ss_donwload_pre(uint32_t pb_idx, SS_PB_EVENT_INFO_S* pb_file_info) {
  if (!pb_file_info) {
    PR_ERR("input error");
    return -1;
  }
  if (!valid_slot(pb_idx)) return -2;
  SS_PB_MGR_S& s = pb_slot(pb_idx);
  const uint32_t st = s.dl_status.load();
  // Preparing leaves the status idle, so a second call simply replaces the chosen event. Once a
  // download has started, its paths cannot be replaced until dl_clear sets the status back.
  if (st != SS_DL_IDLE) {
    PR_ERR("curr pb %u already start[%u].", pb_idx, st);
    return -2;
  }
  if (mgr().initState.load() != 2) {
    PR_ERR("stream storage not inited");
    return -1;
  }
  char day[kPathLen];
  char name[16];
  if (!day_path_of(pb_file_info->start_timestamp, day)) return -1;
  PR_DEBUG("abs_file[%s]", day);
  if (search_event_dir(day, pb_file_info->start_timestamp, name) != 0) {
    PR_ERR("cant find file time[%u]", pb_file_info->start_timestamp);
    return -1;
  }
  PR_DEBUG("pb_idx[%u]get fileName[%s]", pb_idx, name);
  uint32_t start = 0;
  int32_t len = 0;
  parse_event_name(name, &start, &len);
  uint32_t size = len > 0 ? static_cast<uint32_t>(len) : 0;
  PR_DEBUG("dlEventSize [%u]", size);
  if (size == 0) {
    max_slice_of(day, name, &size);
    PR_DEBUG("get max size = %u", size);
  }
  std::lock_guard lock(s.dl_mu);
  std::snprintf(s.dl_day, sizeof s.dl_day, "%s", day);
  std::snprintf(s.dl_event, sizeof s.dl_event, "%s", name);
  s.dlEventSize = size;
  return 0;
}

extern "C" int vexo_ipc_ss_download_set_status(uint32_t pb_idx, SS_DOWNLOAD_STATUS_E new_status) {
  if (!valid_slot(pb_idx)) return -2;
  SS_PB_MGR_S& s = pb_slot(pb_idx);
  if (!s.in_use.load()) {
    PR_ERR("pb index[%u] not init", pb_idx);
    return -2;
  }
  const uint32_t cur = s.dl_status.load();
  if (cur == static_cast<uint32_t>(new_status)) {
    PR_ERR("stat already set [%u]", cur);
    return -1;
  }
  PR_NOTICE("index[%u] recv cmd[%d]", pb_idx, static_cast<int>(new_status));
  switch (new_status) {
    case SS_DL_START:
      s.dl_status = SS_DL_START;  // before the task runs: a short download may end at once
      if (dl_start(pb_idx) == 0) return 0;
      s.dl_status = cur;
      return -1;
    case SS_DL_STOP:
    case SS_DL_CANCLE:
      // Both end the task: the application maps its download stop to 2.
      s.dl_status = new_status;
      // Returns only when the task has ended, which may take until the frame in hand is sent;
      // dl_clear then turns the status stored above into SS_DL_IDLE.
      dl_stop(pb_idx);
      return 0;
    case SS_DL_PAUSE:
      s.dl_status = SS_DL_PAUSE;
      return 0;
    case SS_DL_RESUME:
      s.dl_status = SS_DL_RESUME;
      if (cur == SS_DL_PAUSE) return 0;
      PR_ERR("index [%u] cur not in pause", pb_idx);
      return -1;
    default:
      PR_ERR("not support stat[%d]", static_cast<int>(new_status));
      return -1;
  }
}
