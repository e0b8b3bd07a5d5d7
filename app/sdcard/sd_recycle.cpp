// Room on the card: the oldest recordings or snapshots go, a day directory at a time, until the
// free space is above the kind's threshold; recordings that were never closed are cleared.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/sdcard/record_names.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "core/clock/app_clock.h"
#include "core/log/app_log.h"
#include "media/record/mp4_file.h"
#include "platform/device_root.h"

namespace {

struct KIND_S {
  const char* base;
  uint64_t threshold_kib;
  const char* extensions[2];  // matched without regard to case
};
// Snapshots are written as ".BMP" (JPEG data); ".jpg" ones are taken too.
constexpr KIND_S kKinds[] = {
    {"/mnt/sdcard/DVR", 307200, {".mp4", nullptr}},
    {"/mnt/sdcard/DCIM", 102400, {".bmp", ".jpg"}},
};
constexpr size_t kMaxDays = 300;
constexpr size_t kMaxFiles = 1440;
constexpr int kPerPass = 30;
constexpr int kMaxPasses = 1000;

// One sweep of the card at a time: the card watcher finishes cut recordings as the card comes
// back while the recorder makes room for its next file. Two sweeps would each take the other's
// half-written ".part" for a copy cut short, and delete the recording as unplayable.
std::mutex& sweep_lock() {
  static std::mutex mu;
  return mu;
}

void clear_bad_files();

struct FILE_S {
  std::string name;
  int64_t time;  // 0 for a recording that was never closed: those go first
};

int free_kib(uint64_t* out) {
  sdcard::CARD_SPACE_S sp{};
  if (sdcard::card_space(&sp) != 0) {
    std::perror("~");
    if (sdcard::card_space(&sp) != 0) return -1;
  }
  *out = sp.free_kib;
  return 0;
}

// The day directories under a base, at most 300, in the order read; -1 when it cannot be opened.
int day_dirs(const std::string& base, const char* tag, std::vector<int>* days) {
  DIR* d = opendir(plat::device_path(base).c_str());
  if (!d) {
    ALOG_ERR_AT(tag, "fail to open dir");
    return -1;
  }
  while (dirent* e = readdir(d)) {
    int ymd;
    if (sdcard::entry_type(base, e) != DT_DIR || SdParseDayDir(e->d_name, &ymd) != 0) continue;
    ALOG_INFO_AT(tag, "%s", e->d_name);
    days->push_back(ymd);
    if (days->size() >= kMaxDays) break;
  }
  closedir(d);
  return 0;
}

std::string day_path(const std::string& base, int ymd) {
  char name[16];
  std::snprintf(name, sizeof name, "/%08d", ymd);
  return base + name;
}

int64_t local_time(int ymd, int seconds) {
  struct tm t {};
  t.tm_year = ymd / 10000 - 1900;
  t.tm_mon = ymd / 100 % 100 - 1;
  t.tm_mday = ymd % 100;
  t.tm_sec = seconds;
  t.tm_isdst = -1;
  return AppWallFromTm(&t);
}

// The files of a day directory that follow the layout of the kind, at most 1440; -1 when the
// directory cannot be opened.
int day_files(const KIND_S& kind, int kind_no, const std::string& dir, int ymd,
              std::vector<FILE_S>* files) {
  DIR* d = opendir(plat::device_path(dir).c_str());
  if (!d) {
    ALOG_ERR_AT("FreeSize", "fail to open dir %s", dir.c_str());
    return -1;
  }
  while (dirent* e = readdir(d)) {
    if (sdcard::entry_type(dir, e) != DT_REG) continue;
    SD_NAME_TIMES_S t;
    bool ok = false;
    for (const char* ext : kind.extensions)
      ok = ok || (ext && SdParseFileName(e->d_name, ext, &t) == 0);
    if (!ok) continue;
    if (kind_no == 0 && t.end < 0) {
      ALOG_INFO_AT("FreeSize", "this file cannot play");
      files->push_back({e->d_name, 0});
    } else {
      files->push_back({e->d_name, local_time(ymd, t.start)});
    }
    if (files->size() >= kMaxFiles) break;
  }
  closedir(d);
  return 0;
}

bool remove_file(const std::string& path) {
  return std::remove(plat::device_path(path).c_str()) == 0;
}

bool remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(plat::device_path(path), ec);
  return !ec;
}

}  // namespace

int FreeSize(int kind) {
  if (kind != 0 && kind != 1) return -1;
  std::lock_guard sweep(sweep_lock());
  const KIND_S& k = kKinds[kind];
  if (CheckSDCardState() != 1) {
    ALOG_ERR("SD Card abnormal");
    return -1;
  }
  uint64_t free = 0;
  if (free_kib(&free) != 0) return -1;
  if (free > k.threshold_kib) {
    if (kind == 0) clear_bad_files();
    return 0;
  }
  // Today's recordings and snapshots stay, and so does the file the recorder is writing (it is
  // in yesterday's directory for a recording that runs over midnight).
  const int today = sdcard::today();
  const std::string open = kind == 0 ? sdcard::open_recording() : "";
  std::set<int> stuck;  // directories in which nothing could be deleted
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::vector<int> days;
    if (day_dirs(k.base, "FreeSize", &days) != 0) return -1;
    std::erase_if(days, [&](int d) { return d == today || stuck.count(d); });
    if (days.empty()) break;
    const int oldest = *std::min_element(days.begin(), days.end());
    const std::string dir = day_path(k.base, oldest);
    ALOG_INFO("Oldest Dir Name = %s", dir.c_str());
    std::vector<FILE_S> files;
    if (day_files(k, kind, dir, oldest, &files) != 0) return -1;
    if (files.empty()) {
      if (!remove_tree(dir)) stuck.insert(oldest);
      continue;
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const FILE_S& a, const FILE_S& b) { return a.time < b.time; });
    int deleted = 0;
    bool kept = false;
    for (const FILE_S& f : files) {
      if (deleted == kPerPass) break;
      const std::string path = dir + "/" + f.name;
      if (path == open || !remove_file(path)) {
        kept = true;
        continue;
      }
      ALOG_INFO("Delete %s", path.c_str());
      ++deleted;
      if (free_kib(&free) == 0 && free > k.threshold_kib) {
        sync();
        return 0;
      }
    }
    if (!kept && deleted == static_cast<int>(files.size()) &&
        std::remove(plat::device_path(dir).c_str()) == 0)
      ALOG_INFO("Delete %d File", deleted);
    if (deleted == 0) stuck.insert(oldest);
  }
  sync();
  return 0;
}

namespace {

// A recording that was never closed is finished from its readable frames under its real name,
// HHMMSS_HHMMSS.mp4 with the end its frames reach; false when none can be read.
bool recover_recording(const std::string& dir, int start) {
  char from[48], to[48], part[48];
  std::snprintf(from, sizeof from, "/%02d%02d%02d.mp4", start / 3600, start / 60 % 60, start % 60);
  std::snprintf(part, sizeof part, "/%02d%02d%02d.part", start / 3600, start / 60 % 60, start % 60);
  const std::string dev_from = plat::device_path(dir + from);
  const std::string dev_part = plat::device_path(dir + part);
  MP4_INFO_S info{};
  if (Mp4FileRewrite(dev_from.c_str(), dev_part.c_str(), &info) != 0) return false;
  const int secs = std::max(1, static_cast<int>(std::lround(info.duration_s)));
  const int end = (start + secs) % 86400;
  std::snprintf(to, sizeof to, "/%02d%02d%02d_%02d%02d%02d.mp4", start / 3600, start / 60 % 60,
                start % 60, end / 3600, end / 60 % 60, end % 60);
  if (std::rename(dev_part.c_str(), plat::device_path(dir + to).c_str()) != 0) {
    std::remove(dev_part.c_str());
    return false;
  }
  std::remove(dev_from.c_str());
  ALOG_INFO("recording %s%s finished as %s: %u frames, %.1f s", dir.c_str(), from, to + 1,
            info.samples, info.duration_s);
  return true;
}

void clear_bad_files() {
  std::vector<int> days;
  if (day_dirs(kKinds[0].base, "ClearBadFile", &days) != 0) return;
  const int today = sdcard::today();
  const std::string open = sdcard::open_recording();
  for (int ymd : days) {
    const std::string dir = day_path(kKinds[0].base, ymd);
    ALOG_INFO_AT("ClearBadFile", "Oldest Dir Name = %s", dir.c_str());
    DIR* d = opendir(plat::device_path(dir).c_str());
    if (!d) {
      ALOG_ERR_AT("ClearBadFile", "fail to open dir %s", dir.c_str());
      return;
    }
    int counted = 0;
    std::vector<std::pair<std::string, int>> unplayable;  // path, start of day
    std::vector<std::string> parts;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
        parts.push_back(name);
        continue;
      }
      SD_NAME_TIMES_S t;
      if (sdcard::entry_type(dir, e) != DT_REG || SdParseFileName(e->d_name, ".mp4", &t) != 0)
        continue;
      const std::string path = dir + "/" + e->d_name;
      if (t.end >= 0 || path == open)
        ++counted;
      else
        unplayable.push_back({path, t.start});
    }
    closedir(d);
    // A ".part" is a copy cut short while a recording was being finished: its source is removed
    // only after the copy took its final name, so it is never the only copy. The one the recorder
    // may be writing now starts with the open recording's time.
    for (const std::string& name : parts) {
      const std::string open_now = sdcard::open_recording();
      const size_t slash = open_now.rfind('/');
      if (slash != std::string::npos && open_now.compare(slash + 1, 6, name, 0, 6) == 0) continue;
      if (remove_file(dir + "/" + name))
        ALOG_INFO_AT("ClearBadFile", "Delete unfinished copy %s/%s", dir.c_str(), name.c_str());
    }
    for (const auto& [path, start] : unplayable) {
      // A recording may have started since the scan; the recorder's own file is never touched
      // (it is created and named under the recorder's lock, which this look-up takes).
      if (path == sdcard::open_recording()) continue;
      if (recover_recording(dir, start))
        ++counted;
      else if (remove_file(path))
        ALOG_INFO_AT("ClearBadFile", "this file cannot play %s", path.c_str());
    }
    if (counted == 0 && ymd != today) remove_tree(dir);
  }
}

}  // namespace

void ClearBadFile(void) {
  std::lock_guard sweep(sweep_lock());
  clear_bad_files();
}
