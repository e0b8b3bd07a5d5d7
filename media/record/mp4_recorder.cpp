// The SD-card recorder: one MP4 file per recording of the main stream, named by its start and end
// time.
#include "media/record/mp4_recorder.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/log/app_log.h"
#include "media/audio/audio.h"
#include "media/common/media_hooks.h"
#include "media/common/media_shell.h"
#include "media/record/mp4_file.h"
#include "media/video/video_pipeline.h"
#include "platform/device_root.h"

MP4_RECORD_S gMP4Record;

namespace {

// The SPS and PPS of the file being written, until both are there to make the track.
struct ParamSets {
  uint8_t sps[256];
  uint32_t sps_len = 0;
};
ParamSets g_params;  // under gMP4Record.lock

// When the open file was named, on the clock of that moment (under gMP4Record.lock).
struct StartTime {
  time_t wall = 0;
  long long steps = 0;  // the clock's set steps up to then
};
StartTime g_start;
bool g_shut = false;  // under gMP4Record.lock: no recording starts once set

const bool g_lock_ready = [] {
  pthread_rwlock_init(&gMP4Record.lock, nullptr);
  return true;
}();

struct WriteLock {
  WriteLock() { pthread_rwlock_wrlock(&gMP4Record.lock); }
  ~WriteLock() { pthread_rwlock_unlock(&gMP4Record.lock); }
};

tm local_at(time_t t) {
  tm out{};
  AppWallTm(t, &out);
  return out;
}

void fill_name(int mode, RECORD_FILE_NAME_S* n, time_t when) {
  tm t = local_at(when);
  std::snprintf(n->ext, sizeof n->ext, "%s", mode == 0 ? "mp4" : "BMP");
  std::snprintf(n->dir, sizeof n->dir, "%s/%04d%02d%02d",
                mode == 0 ? "/mnt/sdcard/DVR" : "/mnt/sdcard/DCIM", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday);
  std::snprintf(n->name, sizeof n->name, "%02d%02d%02d.%s", t.tm_hour, t.tm_min, t.tm_sec, n->ext);
}

// "dir/HHMMSS_HHMMSS.ext" of a closed recording from its open name and end time.
std::string closed_path(const RECORD_FILE_NAME_S& n) {
  std::string base = std::string(n.dir) + "/" + n.name;
  size_t cut = base.find(".mp4");
  if (cut != std::string::npos) base.resize(cut);
  return base + "_" + n.end_time + "." + n.ext;
}

// Gives the fragmented recording at `from` its finished form, a plain file at `to`: rewritten
// under a name that no listing takes, then renamed. When the card cannot take the copy, the
// recording is only renamed (still readable); when even that fails (the card is gone), it keeps
// its open name and is finished when the card is next mounted.
bool finish_file(const std::string& from, const std::string& to) {
  const std::string dev_from = plat::device_path(from), dev_to = plat::device_path(to);
  const std::string part = dev_to.substr(0, dev_to.rfind('.')) + ".part";
  MP4_INFO_S info{};
  if (Mp4FileRewrite(dev_from.c_str(), part.c_str(), &info) == 0) {
    if (std::rename(part.c_str(), dev_to.c_str()) == 0) {
      std::remove(dev_from.c_str());
      return true;
    }
    std::remove(part.c_str());
  }
  return std::rename(dev_from.c_str(), dev_to.c_str()) == 0;
}

MP4_FILE_S* file() {
  return static_cast<MP4_FILE_S*>(gMP4Record.file);
}

// Closes the file and gives it its final name; called with the lock held.
void file_close(MP4_RECORD_S* r) {
  __atomic_store_n(&r->recording, 0, __ATOMIC_RELEASE);
  if (Mp4FileClose(file()) != 0)
    ALOG_ERR("recording %s/%s not finished cleanly", r->names.dir, r->names.name);
  r->file = nullptr;
  long long steps = 0;
  const time_t now = AppWallTimeAndSteps(&steps);
  tm t = local_at(now);
  std::snprintf(r->names.end_time, sizeof r->names.end_time, "%02d%02d%02d", t.tm_hour, t.tm_min,
                t.tm_sec);
  const std::string old_dir = r->names.dir;
  const std::string old_path = old_dir + "/" + r->names.name;
  // The clock was set while the file was open (the first time sync after boot): its start moves
  // onto the new clock, so that the name spans what was recorded and the day is the real one.
  RECORD_FILE_NAME_S final_name = r->names;
  if (steps != g_start.steps)
    fill_name(0, &final_name, g_start.wall + static_cast<time_t>(steps - g_start.steps));
  if (old_dir != final_name.dir) media_ensure_dir(final_name.dir);
  std::string new_path = closed_path(final_name);
  if (finish_file(old_path, new_path)) {
    if (old_dir != final_name.dir) std::remove(plat::device_path(old_dir).c_str());  // when empty
    r->names = final_name;
  } else {
    bool done = false;
    if (old_dir != final_name.dir) {
      ALOG_ERR("recording %s not moved to %s", old_path.c_str(), final_name.dir);
      new_path = closed_path(r->names);
      done = finish_file(old_path, new_path);
    }
    if (!done) new_path = old_path;  // the card is gone: finished at its next mount
  }
  ALOG_START_AT("MP4Encoder_FileClose", "%s", new_path.c_str());
  r->sps_seen = r->pps_seen = 0;
  g_params.sps_len = 0;
  sync();
  media_drop_caches();
}

}  // namespace

void MP4RecordInit(void) {
  (void)g_lock_ready;
  WriteLock lock;
  g_shut = false;
}

uint8_t MP4RecordGetState(void) {
  return __atomic_load_n(&gMP4Record.recording, __ATOMIC_ACQUIRE);
}

void GetRecordFileName(int mode, void* target) {
  if (!target || (mode != 0 && mode != 1)) return;
  RECORD_FILE_NAME_S* n = mode == 0 ? &static_cast<MP4_RECORD_S*>(target)->names
                                    : static_cast<RECORD_FILE_NAME_S*>(target);
  fill_name(mode, n, AppWallTime());
}

int MP4RecordStart(void) {
  if (MP4RecordGetState()) return -1;
  ALOG_INFO("%d %d", gMP4Record.sps_seen, gMP4Record.pps_seen);
  // Space is made before the lock: removing old recordings must not stall the live video's writes.
  if (media_hook::FreeSize(0) == -1) {
    ALOG_START_AT("MP4RecordStart", "free size error");
    return -1;
  }
  WriteLock lock;
  if (gMP4Record.recording || g_shut) return -1;
  g_start.wall = AppWallTimeAndSteps(&g_start.steps);
  fill_name(0, &gMP4Record.names, g_start.wall);
  ALOG_START_AT("MP4RecordStart", "MP4 File Path: %s", gMP4Record.names.dir);
  media_ensure_dir(gMP4Record.names.dir);
  InitAACEncoder();
  char path[160];
  std::snprintf(path, sizeof path, "%s/%s", gMP4Record.names.dir, gMP4Record.names.name);
  ALOG_START_AT("MP4RecordStart", "MP4 File Name: %s", path);
  MP4_FILE_S* f = Mp4FileCreate(plat::device_path(path).c_str());
  if (!f) {
    std::perror("MP4Encoder_FileOpen Fail");
    DeInitAACEncoder();  // nothing was recorded: the encoder does not stay open
    return -1;
  }
  gMP4Record.file = f;
  gMP4Record.video_track = 0;
  gMP4Record.sps_seen = gMP4Record.pps_seen = 0;
  g_params.sps_len = 0;
  ArmAppTimer(StopRecordTimer, 6500);
  MotionRecordRearm();
  gMP4Record.aac_skip = 4;
  __atomic_store_n(&gMP4Record.recording, 1, __ATOMIC_RELEASE);
  VencRequestIdr();
  return 0;
}

void MP4Encoder_WriteH264(uint8_t* nal, uint32_t length, int type) {
  if (!nal || length < 5) return;
  WriteLock lock;
  if (!gMP4Record.recording || !gMP4Record.file) return;
  if (type == 7) {
    if (gMP4Record.sps_seen) return;
    uint32_t n = length - 4;
    if (n < 4 || n > sizeof g_params.sps)
      return;  // SPS must carry profile, compatibility and level
    std::memcpy(g_params.sps, nal + 4, n);
    g_params.sps_len = n;
    gMP4Record.sps_seen = 1;
    return;
  }
  if (type == 8) {
    if (gMP4Record.pps_seen || !gMP4Record.sps_seen) return;
    // The track takes the main stream's size (the encoder's row 0), not the input's record size.
    if (Mp4FileAddH264Track(file(), uint16_t(gVencChnCfg[0].width), uint16_t(gVencChnCfg[0].height),
                            g_params.sps, g_params.sps_len, nal + 4, length - 4) != 0) {
      ALOG_ERR("video track not created");
      file_close(&gMP4Record);
      return;
    }
    gMP4Record.video_track = 1;
    gMP4Record.pps_seen = 1;
    return;
  }
  if (type != 1 && type != 5) return;
  if (!gMP4Record.sps_seen || !gMP4Record.pps_seen) return;
  uint32_t n = length - 4;
  nal[0] = uint8_t(n >> 24);
  nal[1] = uint8_t(n >> 16);
  nal[2] = uint8_t(n >> 8);
  nal[3] = uint8_t(n);
  if (Mp4FileWriteSample(file(), nal, length, 3600, type == 5) != 0) file_close(&gMP4Record);
}

void MP4RecordStop(void) {
  {
    WriteLock lock;
    if (gMP4Record.recording || gMP4Record.file) file_close(&gMP4Record);
    __atomic_store_n(&gMP4Record.recording, 0, __ATOMIC_RELEASE);
    StopAppTimer(StopRecordTimer);
    SoftTimerStop(PostMotionTimer);
    gMP4Record.file = nullptr;
    gMP4Record.video_track = 0;
    gMP4Record.aac_track = 0;
  }
  DeInitAACEncoder();
}

void MP4RecordShutdown(void) {
  {
    WriteLock lock;
    g_shut = true;  // the continuous mode would start the next file at once
  }
  MP4RecordStop();
}

void StopRecordIfActive(void) {
  if (!MP4RecordGetState()) return;
  StopAppTimer(StopRecordTimer);
  MP4RecordStop();
}

void MotionRecordRearm(void) {
  SoftTimerArm(PostMotionTimer, 500);
}
