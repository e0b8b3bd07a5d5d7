#include "app/sdcard/sd_query.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "app/sdcard/sd_operations.h"
#include "app/sdcard/sd_playback.h"
#include "platform/device_root.h"

namespace {

// What the phone would receive, kept in files under the device root.
constexpr const char* kVideoFile = "/dev/playback.h264";
constexpr const char* kAudioFile = "/dev/playback.pcm";

struct FileReceiver {
  std::mutex mu;
  FILE* video = nullptr;
  FILE* audio = nullptr;
};
FileReceiver& receiver() {
  static FileReceiver& r = *new FileReceiver;
  return r;
}

int append(FILE* FileReceiver::*which, const uint8_t* data, uint32_t size) {
  FileReceiver& r = receiver();
  std::lock_guard lock(r.mu);
  FILE* f = r.*which;
  if (!f || std::fwrite(data, 1, size, f) != size) return -1;
  std::fflush(f);
  return 0;
}
int to_video_file(int, TRANSFER_VIDEO_FRAME_S* v) {
  return v ? append(&FileReceiver::video, v->p_video_buf, v->buf_len) : -2;
}
int to_audio_file(int, TRANSFER_AUDIO_FRAME_S* a) {
  return a ? append(&FileReceiver::audio, a->p_audio_buf, a->buf_len) : -2;
}
const PLAYBACK_SINK_S kFiles = {to_video_file, to_audio_file};

void close_files() {
  FileReceiver& r = receiver();
  std::lock_guard lock(r.mu);
  for (FILE** f : {&r.video, &r.audio}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
}

bool open_files() {
  FileReceiver& r = receiver();
  std::lock_guard lock(r.mu);
  r.video = std::fopen(plat::device_path(kVideoFile).c_str(), "wb");
  r.audio = std::fopen(plat::device_path(kAudioFile).c_str(), "wb");
  return r.video && r.audio;
}

bool date(const std::string& text, size_t digits, unsigned* value) {
  if (text.size() != digits || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = static_cast<unsigned>(std::stoul(text));
  return true;
}

std::string status() {
  char out[128];
  std::snprintf(out, sizeof out, "{\"sd_state\":%d,\"playback\":%d,\"format_progress\":%d}\n",
                CheckSDCardState(), GetPlaybackStatus(), IPC_APP_get_sd_format_status());
  return out;
}

std::string days(const std::string& month) {
  unsigned ym;
  if (!date(month, 6, &ym)) return "error: sd days YYYYMM\n";
  TRANS_EVENT_PB_MONTH_QUERY_S q{0, ym / 100, ym % 100, 0};
  SeekFileByMonth(&q);
  std::string out = "days:";
  for (int d = 0; d < 32; ++d)
    if (q.day_mask >> d & 1u) {
      out += ' ';
      out += std::to_string(d);
    }
  return out + "\n";
}

// The day's list as the phone gets it, each recording with its name on the card; the one that
// starts at `at` (local HHMMSS, as in its name) goes to start and end.
std::string files(const std::string& day, const std::string& at, uint32_t* start, uint32_t* end) {
  unsigned ymd;
  if (!date(day, 8, &ymd)) return "error: YYYYMMDD\n";
  TRANS_EVENT_PB_DAY_QUERY_S q{0, ymd / 10000, ymd / 100 % 100, ymd % 100, nullptr};
  SeekFileInfoByDate(&q);
  std::free(q.list);
  std::string out;
  for (const RECORD_DAY_ENTRY_S& e : sdcard::day_list_copy()) {
    char name[32], line[96];
    std::snprintf(name, sizeof name, "%02d%02d%02d_%02d%02d%02d.mp4", e.start_tm.tm_hour,
                  e.start_tm.tm_min, e.start_tm.tm_sec, e.end_tm.tm_hour, e.end_tm.tm_min,
                  e.end_tm.tm_sec);
    std::snprintf(line, sizeof line, "%s %u %u\n", name, e.start, e.end);
    if (start && std::string(name).rfind(at, 0) == 0 && at.size() == 6) {
      *start = e.start;
      *end = e.end;
    }
    out += line;
  }
  return out.empty() ? "no recordings\n" : out;
}

std::string play(std::istringstream& in) {
  std::string day, at;
  long offset = 0;
  in >> day >> at >> offset;
  uint32_t start = 0, end = 0;
  const std::string listed = files(day, at, &start, &end);
  if (listed.rfind("error", 0) == 0) return "error: sd play YYYYMMDD HHMMSS [seconds]\n";
  if (start == 0) return "error: no recording starts at " + at + " that day\n" + listed;
  StopPlayback();
  close_files();
  if (!open_files()) return "error: cannot write dev/playback.h264\n";
  PlaybackSetSink(&kFiles);
  const uint32_t play_time = start + static_cast<uint32_t>(offset > 0 ? offset : 0);
  if (StartPlayback(play_time, start, end, 0) != 0) return "error: playback did not start\n";
  return "playing into dev/playback.h264 (and the rest of the day after it)\n";
}

}  // namespace

std::string SdQuery(const std::string& what) {
  std::istringstream in(what);
  std::string word, sub, arg;
  in >> word >> sub;
  if (sub.empty()) return status();
  if (sub == "days") return in >> arg, days(arg);
  if (sub == "files") return in >> arg, files(arg, "", nullptr, nullptr);
  if (sub == "play") return play(in);
  if (sub == "stop") {
    StopPlayback();
    PlaybackSetSink(nullptr);
    close_files();
    return "ok\n";
  }
  return "error: unknown sd query\n";
}
