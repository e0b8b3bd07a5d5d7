// Space recycling: the walk to the oldest event (year, month, day, event) and its removal, with
// floors that skip what cannot be removed; and the removal of all recordings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/stream_storage/ss_file_ops.h"
#include "camera/stream_storage/ss_internal.h"

namespace camera::ss {
namespace {

constexpr int kLevels = 4;  // 0 year, 1 month, 2 day, 3 event
constexpr uint32_t kSkipAfterFails = 5;
constexpr int kDeleteTries = 10;
constexpr uint32_t kPauseMs = 500;
constexpr uint32_t kDeleteAllMax = 100000;

enum : int {
  kNothing = 0,
  kEventRemoved = 4,
  kRefused = 5,
  kRemoveFailed = 6,
};

// The walk's state lasts for the whole program; the monitor and the API both walk.
struct Walk {
  uint32_t floor[kLevels] = {};
  uint32_t oldest[kLevels] = {};
  uint32_t fails[kLevels] = {};
  int level = 0;
};
Walk g_walk;
std::mutex g_walk_mu;

bool digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Only names of the recorder's own layout are walked: the application keeps its snapshots in
// day directories (YYYYMMDD) under the same DCIM root, and those are never touched here.
bool layout_name(int level, const std::string& name) {
  switch (level) {
    case 0:
      return name.size() == 4 && digits(name, 0, 4);
    case 1:
    case 2:
      return name.size() == 2 && digits(name, 0, 2);
    default:
      return name.size() == 15 && digits(name, 0, 10) && name[10] == '_' && digits(name, 11, 4);
  }
}

// __ss_find_oldest_entry: the smallest entry above the level's floor; the number of such
// entries (0: none), or -1 when the directory cannot be opened.
int find_oldest(const std::string& dir, std::string* name) {
  std::vector<DirEntry> entries;
  if (!list_dir(dir.c_str(), &entries)) return -1;
  const int l = g_walk.level;
  int count = 0;
  uint32_t best = 0;
  for (const auto& e : entries) {
    if ((!e.is_dir && !e.is_reg) || !layout_name(l, e.name)) continue;
    const uint32_t v = static_cast<uint32_t>(std::strtoul(e.name.c_str(), nullptr, 10));
    if (v <= g_walk.floor[l]) continue;
    if (count == 0 || v < best) {
      best = v;
      *name = e.name.substr(0, 31);
    }
    ++count;
  }
  if (count && best != g_walk.oldest[l]) {
    g_walk.oldest[l] = best;
    g_walk.fails[l] = 0;
    for (int d = l + 1; d < kLevels; ++d) g_walk.oldest[d] = g_walk.fails[d] = 0;
  }
  return count;
}

// __remove_dir_exception: what failed at the current level is skipped from now on; five
// failures under one parent skip the parent.
void remove_dir_exception(uint32_t number) {
  const int l = g_walk.level;
  g_walk.floor[l] = number;
  if (l == 0) {
    for (int d = 1; d < kLevels; ++d) g_walk.floor[d] = 0;
    return;
  }
  ++g_walk.fails[l - 1];
  for (int d = l + 1; d < kLevels; ++d) g_walk.floor[d] = 0;
  if (g_walk.fails[l - 1] >= kSkipAfterFails) {
    g_walk.floor[l - 1] = g_walk.oldest[l - 1];
    g_walk.floor[l] = 0;
    PR_WARN("Can't remove! Skip dir happend!! deep-name : %d-%u", l - 1, g_walk.floor[l - 1]);
  }
}

// __ss_delete_file: a file or an empty directory, tried a few times.
int delete_file(const std::string& path) {
  PR_TRACE("delete file %s", path.c_str());
  for (int i = 0; i < kDeleteTries; ++i) {
    if (path_exists(path.c_str()) && file_ops().remove(path.c_str()) == 0) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return -1;
}

int remove_event(const std::string& day, const std::string& name) {
  const uint32_t start = g_walk.oldest[3];
  const uint32_t now = uni_get_posix_time();
  if (now >= start && now <= start + mgr().max_event_duration.load()) {
    PR_ERR("current time %u, delete %s dir, should NOT happend", now, name.c_str());
    return kRefused;
  }
  if (event_open_for_playback(day.c_str(), name.c_str())) {
    PR_ERR("dir %s is opened for pb, can NOT be deleted now", name.c_str());
    return kRefused;
  }
  const std::string dir = day + "/" + name;
  PR_NOTICE("remove dir %s", dir.c_str());
  std::vector<DirEntry> entries;
  bool ok = list_dir(dir.c_str(), &entries);
  if (!ok) PR_ERR("open %s error = %s\n", dir.c_str(), std::strerror(errno));
  for (size_t i = 0; ok && i < entries.size(); ++i)
    ok = delete_file(dir + "/" + entries[i].name) == 0;
  if (ok) ok = delete_file(dir) == 0;
  if (ok) return kEventRemoved;
  remove_dir_exception(start);
  return kRemoveFailed;
}

int walk_and_delete() {
  std::string path = mgr().root_path;
  g_walk.level = 0;
  PR_DEBUG("open root dir:%s", path.c_str());
  std::string name;
  const int top = find_oldest(path, &name);
  if (top < 0) return kRefused;
  if (top == 0) return kNothing;
  static const char* const kOpenLog[] = {"", "open year sub:%s", "open month sub:%s",
                                         "open day sub:%s"};
  for (;;) {
    path += "/" + name;
    ++g_walk.level;
    log_print(NULL, LOG_LEVEL_DEBUG, __FILE__, __LINE__, __func__, kOpenLog[g_walk.level],
              path.c_str());
    const int n = find_oldest(path, &name);
    if (n < 0) return kRefused;
    if (n == 0) {
      // An empty year, month or day directory goes first.
      PR_NOTICE("remove empty dir %s", path.c_str());
      if (delete_file(path) == 0) return g_walk.level;
      PR_ERR("remove empty dir %s failed!\n", path.c_str());
      --g_walk.level;
      remove_dir_exception(g_walk.oldest[g_walk.level]);
      return kRemoveFailed;
    }
    if (g_walk.level == 3) return remove_event(path, name);
  }
}

}  // namespace

void reset_walk_for_tests() {
  std::lock_guard lock(g_walk_mu);
  g_walk = Walk{};
}

}  // namespace camera::ss

using namespace camera::ss;

extern "C" int vexo_ipc_ss_delete_oldest_event(void) {
  if (mgr().initState.load() != 2) {
    PR_ERR("storage not inited");
    return kRefused;
  }
  if (!__ss_check_path_writeable(mgr().root_path)) {
    PR_ERR("path not writable");
    return kRefused;
  }
  std::lock_guard lock(g_walk_mu);
  return walk_and_delete();
}

extern "C" int vexo_ipc_ss_delete_all_files(void) {
  STREAM_STORAGE_MGR_S& m = mgr();
  if (m.initState.load() != 2) {
    PR_ERR("stream storage not inited");
    return -1;
  }
  const auto mode = static_cast<SS_WRITE_MODE_E>(m.write_mode.load());
  vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
  uni_sleep_ms(kPauseMs);
  for (uint32_t i = 0; i < kDeleteAllMax; ++i) {
    const int r = vexo_ipc_ss_delete_oldest_event();
    if (r == kRefused || r == kNothing) break;
  }
  uni_sleep_ms(kPauseMs);
  return vexo_ipc_ss_set_write_mode(mode);
}
