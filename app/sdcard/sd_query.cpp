/*
 * Answers one line of words with text: the card's state, the days and recordings on it, or a
 * playback written to two files. SdQuery picks the handler, which checks its arguments before it
 * acts and answers with refuse() when one does not fit. Playing lists the day first, then has
 * StartPlayback look up the found start and end in the same shared day list. The frames arrive on
 * the playback's sender thread while commands open and close the files, so both sides go through
 * the receiver's mutex.
 */
#include "app/sdcard/sd_query.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "app/sdcard/sd_operations.h"
#include "app/sdcard/sd_playback.h"
#include "platform/board/board.h"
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
// Never destroyed, so a sender still running at process exit finds the mutex intact.
FileReceiver& receiver() {
  static FileReceiver& r = *new FileReceiver;
  return r;
}

// The member pointer is resolved under the lock, so no close can fall between the look-up and the
// write. A closed file or a short write gives -1; the playback sender ignores the result and
// carries on.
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
// The playback keeps only a pointer to this table, so it must have static lifetime.
const PLAYBACK_SINK_S kFiles = {to_video_file, to_audio_file};

void close_files() {
  FileReceiver& r = receiver();
  std::lock_guard lock(r.mu);
  for (FILE** f : {&r.video, &r.audio}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
}

// Overwrites both pointers without closing them, so close_files() has to come first. Earlier
// contents are truncated.
bool open_files() {
  FileReceiver& r = receiver();
  std::lock_guard lock(r.mu);
  r.video = std::fopen(plat::device_path(kVideoFile).c_str(), "wb");
  r.audio = std::fopen(plat::device_path(kAudioFile).c_str(), "wb");
  return r.video && r.audio;
}

constexpr const char* kUsage =
    "sd days YYYYMM | sd files YYYYMMDD | sd play YYYYMMDD HHMMSS [S] | sd stop";

// An empty word stands for a missing one. The answer starts with "error", which play() looks for
// in a listing.
std::string refuse(const std::string& word, const char* what) {
  if (word.empty()) return std::string("error: ") + what + " is missing: " + kUsage + "\n";
  return "error: \"" + word + "\" is not " + what + ": " + kUsage + "\n";
}

// A month as YYYYMM, a day of the calendar as YYYYMMDD (day 0 when digits is 6).
bool calendar(const std::string& text, size_t digits, unsigned* y, unsigned* m, unsigned* d) {
  // Checking length and digits first keeps stoul from throwing.
  if (text.size() != digits || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *y = static_cast<unsigned>(std::stoul(text.substr(0, 4)));
  *m = static_cast<unsigned>(std::stoul(text.substr(4, 2)));
  *d = digits == 8 ? static_cast<unsigned>(std::stoul(text.substr(6, 2))) : 0;
  if (*y < 1970 || *m < 1 || *m > 12) return false;
  if (digits != 8) return true;
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // 20240229 passes, as 28 + 1 days are allowed; 21000229 does not, since 2100 is no leap year.
  return *d >= 1 && *d <= kDays[*m - 1] + (*m == 2 && leap ? 1 : 0);
}

// A time of day as HHMMSS.
bool clock_time(const std::string& text) {
  if (text.size() != 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(text.substr(0, 2)) < 24 && std::stoi(text.substr(2, 2)) < 60 &&
         std::stoi(text.substr(4, 2)) < 60;
}

std::string status() {
  char out[128];
  // The progress is the last step a format reached: 0 before the first, 100 after a finished one.
  std::snprintf(out, sizeof out, "{\"sd_state\":%d,\"playback\":%d,\"format_progress\":%d}\n",
                CheckSDCardState(), GetPlaybackStatus(), IPC_APP_get_sd_format_status());
  return out;
}

std::string days(const std::string& month) {
  unsigned y, m, d;
  if (!calendar(month, 6, &y, &m, &d)) return refuse(month, "a month (YYYYMM)");
  TRANS_EVENT_PB_MONTH_QUERY_S q{0, y, m, 0};
  SeekFileByMonth(&q);
  std::string out = "days:";
  // Bit number is day number: a mask of 0x12 gives "days: 1 4".
  for (int day = 0; day < 32; ++day)
    if (q.day_mask >> day & 1u) {
      out += ' ';
      out += std::to_string(day);
    }
  return out + "\n";
}

// The day's list as the phone gets it, each recording with its name on the card; the one that
// starts at `at` (local HHMMSS, as in its name) goes to start and end.
std::string files(const std::string& day, const std::string& at, uint32_t* start, uint32_t* end) {
  unsigned y, m, d;
  if (!calendar(day, 8, &y, &m, &d)) return refuse(day, "a day (YYYYMMDD)");
  TRANS_EVENT_PB_DAY_QUERY_S q{0, y, m, d, nullptr};
  SeekFileInfoByDate(&q);
  // This list is meant for the transfer module, which is not involved here; the entries are read
  // from the shared day list instead.
  std::free(q.list);
  std::string out;
  for (const RECORD_DAY_ENTRY_S& e : sdcard::day_list_copy()) {
    char name[32], line[96];
    std::snprintf(name, sizeof name, "%02d%02d%02d_%02d%02d%02d.mp4", e.start_tm.tm_hour,
                  e.start_tm.tm_min, e.start_tm.tm_sec, e.end_tm.tm_hour, e.end_tm.tm_min,
                  e.end_tm.tm_sec);
    std::snprintf(line, sizeof line, "%s %u %u\n", name, e.start, e.end);
    // The length test keeps an empty time from matching every name. Without a match start keeps
    // its value, and play() takes 0 as not found.
    if (start && std::string(name).rfind(at, 0) == 0 && at.size() == 6) {
      *start = e.start;
      *end = e.end;
    }
    out += line;
  }
  return out.empty() ? "no recordings\n" : out;
}

std::string play(const std::vector<std::string>& w) {
  // w: "sd" "play" day time [seconds]
  if (w.size() < 3 || w.size() > 5) return refuse(w.size() > 5 ? w[5] : "", "a day and a time");
  unsigned y, m, d;
  if (!calendar(w[2], 8, &y, &m, &d)) return refuse(w[2], "a day (YYYYMMDD)");
  if (w.size() < 4 || !clock_time(w[3]))
    return refuse(w.size() < 4 ? "" : w[3], "a time of day (HHMMSS)");
  int offset = 0;
  if (w.size() == 5 && !plat::board_control_number(w[4], 0, 86400, &offset))
    return refuse(w[4], "seconds into the recording (0 to 86400)");
  const std::string& at = w[3];
  uint32_t start = 0, end = 0;
  const std::string listed = files(w[2], at, &start, &end);
  if (listed.rfind("error", 0) == 0) return listed;
  if (start == 0) return "error: no recording starts at " + at + " that day\n" + listed;
  // Stopping joins the old sender, so none of its frames can land in the new files. The files and
  // the sink must be ready before StartPlayback, or the first frames would miss them.
  StopPlayback();
  close_files();
  if (!open_files()) return "error: cannot write dev/playback.h264\n";
  PlaybackSetSink(&kFiles);
  // StartPlayback subtracts start again, so an offset of 90 skips 90 seconds.
  const uint32_t play_time = start + static_cast<uint32_t>(offset);
  if (StartPlayback(play_time, start, end, 0) != 0) return "error: playback did not start\n";
  return "playing into dev/playback.h264 (and the rest of the day after it)\n";
}

}  // namespace

std::string SdQuery(const std::string& what) {
  std::vector<std::string> w;
  plat::board_control_words(what, w);
  const std::string sub = w.size() >= 2 ? w[1] : "";
  if (sub.empty()) return status();
  if (sub == "play") return play(w);
  // The count includes "sd" itself: two words for stop, three for the listings. play checks its
  // own count.
  if ((sub == "days" || sub == "files" || sub == "stop") && w.size() > (sub == "stop" ? 2u : 3u))
    return refuse(w.back(), "a word this command takes");
  if (sub == "days") return days(w.size() > 2 ? w[2] : "");
  if (sub == "files") return files(w.size() > 2 ? w[2] : "", "", nullptr, nullptr);
  if (sub == "stop") {
    // This ends the one shared playback, whoever started it; only then do later ones go to the
    // transfer module again.
    StopPlayback();
    PlaybackSetSink(nullptr);
    close_files();
    return "ok\n";
  }
  return "error: unknown sd query\n";
}
