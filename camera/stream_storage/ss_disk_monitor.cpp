// The card monitor: once a second it tests the card, reports its status as data point 110,
// completes the recorder's start-up on the first usable card, switches recording with the card
// and keeps room on it by deleting the oldest events.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/facade/ipc_sdk.h"
#include "camera/stream_storage/sd_card_hooks.h"
#include "camera/stream_storage/ss_file_ops.h"
#include "camera/stream_storage/ss_internal.h"

namespace camera::ss {
namespace {

constexpr uint32_t kPassMs = 1000;
constexpr uint32_t kLowSpaceKb = 20480;
constexpr uint32_t kRecycleBelowKb = 102400;
constexpr uint32_t kRetestAfterS = 9;
constexpr uint32_t kSpaceCheckEvery = 10;
constexpr uint32_t kRemoveFailsReported = 10;
constexpr uint8_t kDpSdStatus = 110;
constexpr int kDpTypeValue = 1;

enum : uint32_t {
  kCardUnreadable = 0,
  kCardUsable = 1,
  kCardAbnormal = 2,
  kCardFull = 3,
  kCardNone = 5,
  kNoTestYet = 255,
};

// The write test's state lasts for the whole program (monitor thread only).
struct WriteTest {
  bool test_now = true;
  uint32_t last = kNoTestYet;
  uint32_t time = 0;
};
WriteTest g_test;
std::atomic<uint64_t> g_passes{0};

// State of one monitor thread.
struct Monitor {
  uint32_t last_reported = 0;
  bool started = false;
  uint32_t pass = 0;
  bool low_space = false;
  uint32_t remove_fails = 0;
};

void report_status(uint32_t status) {
  int32_t value = static_cast<int32_t>(status);
  vexo_ipc_dp_report(nullptr, kDpSdStatus, kDpTypeValue, &value, 1);
}

uint32_t free_kb() {
  uint32_t total = 0, used = 0, free = 0;
  get_sd_card_capacity(&total, &used, &free);
  return free;
}

// Writes and removes a directory on the card: 1 passed, 2 failed, 3 failed on a full card.
uint32_t write_test(const char* path) {
  const FileOps& ops = file_ops();
  if (path_exists(path) && ops.remove(path) != 0) return kCardAbnormal;
  if (path_exists(path)) return kCardAbnormal;
  if (ops.mkdir(path, 0755) != 0) {
    const int err = errno;
    if (free_kb() >= kLowSpaceKb) {
      PR_ERR("mkdir test fail. test_path = %s, errno %d\n", path, err);
      return kCardAbnormal;
    }
    PR_ERR("sdcard is full ,mkidr test fail\n");
    return kCardFull;
  }
  return ops.remove(path) == 0 ? kCardUsable : kCardAbnormal;
}

// The application's status, and for a usable card the write test's (a failed test is repeated
// only after 9 s).
uint32_t card_status(const char* test_path, uint32_t now) {
  const uint32_t st = static_cast<uint32_t>(get_sd_card_status());
  if (st == kCardNone) g_test.test_now = true;
  if (st != kCardUsable) return st;
  if (g_test.test_now) {
    g_test.test_now = false;
  } else if (g_test.last == kCardAbnormal) {
    if (now - g_test.time <= kRetestAfterS) return kCardAbnormal;
  } else if (g_test.last == kCardUsable) {
    return kCardUsable;
  }
  g_test.last = write_test(test_path);
  g_test.time = now;
  return g_test.last;
}

void on_status_change(Monitor& mon, uint32_t st, const char* mount) {
  STREAM_STORAGE_MGR_S& m = mgr();
  PR_NOTICE("report sd status %u -> %u\n", mon.last_reported, st);
  seq_num(2, st);
  report_status(st);
  mon.last_reported = st;
  if (st != kCardUsable) {
    vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
    seq_text(3, "mode_none");
    return;
  }
  if (!mon.started) {
    const int r = __vexo_ipc_ss_init_real(m.base_path, &m.av);
    seq_num(4, static_cast<uint32_t>(r), true);
    seq_reset();
    mon.started = r == 0;
  }
  const int mode = get_sd_write_mode();
  if (mode == SS_WRITE_MODE_EVENT || mode == SS_WRITE_MODE_ALL) {
    const std::string dcim = std::string(mount) + "/DCIM";
    if (!path_exists(dcim.c_str())) file_ops().mkdir(dcim.c_str(), 0755);
    vexo_ipc_ss_set_write_mode(static_cast<SS_WRITE_MODE_E>(mode));
  }
}

// Every tenth pass on a usable (or full) card: free space, and the oldest event deleted while
// less than 100 MB are free.
void space_check(Monitor& mon) {
  const uint32_t free = free_kb();
  int result = -1;
  if (free < kLowSpaceKb && !mon.low_space) {
    PR_WARN("sd card free %u KB <= %u KB, report abnormal state.", free, kLowSpaceKb);
    report_status(kCardAbnormal);
    mon.low_space = true;
  } else if (free <= kLowSpaceKb) {
    result = vexo_ipc_ss_delete_oldest_event();
  } else {
    if (mon.low_space) {
      mon.low_space = false;
      PR_NOTICE("sd card return back to normal capacity state.");
      report_status(kCardUsable);
    }
    if (free < kRecycleBelowKb) result = vexo_ipc_ss_delete_oldest_event();
  }
  if (result == 4) {
    mon.pass = 0;  // one event per pass until there is room
  } else if (result == 6) {
    seq_text(50, "fs_err");
    remount_sd_card();
    if (get_sd_write_mode() == SS_WRITE_MODE_ALL) __ss_set_stream_storage_status(1);
    if (++mon.remove_fails > kRemoveFailsReported) {
      report_status(kCardAbnormal);
      mon.remove_fails = 0;
    }
  }
}

void monitor_pass(Monitor& mon) {
  const char* mount = get_sd_mount_path();
  if (!mount) mount = "";
  char test_path[64];
  std::snprintf(test_path, sizeof test_path, "%s/.vexo_sd_test", mount);
  const uint32_t st = card_status(test_path, uni_get_posix_time());
  PR_TRACE("sd card status %u", st);
  if (st != mon.last_reported) on_status_change(mon, st, mount);
  if (mon.last_reported == kCardUsable || mon.last_reported == kCardFull) {
    if (__ss_get_status() == SS_STATUS_PATH_ERR && get_sd_write_mode() == SS_WRITE_MODE_ALL)
      vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL);  // restarts recording after a path error
    if (mon.pass++ % kSpaceCheckEvery == 0) space_check(mon);
  }
}

}  // namespace

void disk_monitor_thread() {
  PR_NOTICE("SD task begin___");
  pthread_setname_np(pthread_self(), "disk_monitor");
  Monitor mon;
  while (mgr().initState.load() != 0) {
    monitor_pass(mon);
    ++g_passes;
    if (wakeup_counter().exchange(0) != 0) continue;  // an error: look again at once
    uni_sleep_ms(kPassMs);
  }
  PR_NOTICE("SD task end___");
}

uint64_t monitor_pass_count() {
  return g_passes.load();
}

void reset_monitor_for_tests() {
  g_test = WriteTest{};
}

}  // namespace camera::ss
