// The SD-card operations offered to the data points: state, capacity, format with progress.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/dp/data_points.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "app/sdcard/sd_operations.h"
#include "camera/stream_storage/ss_playback.h"
#include "camera/stream_storage/ss_record.h"
#include "core/clock/app_clock.h"
#include "core/log/app_log.h"
#include "core/settings/app_settings.h"
#include "platform/thread_start.h"

namespace {

std::atomic<int> g_format_progress{0};

struct Capacity {
  std::mutex mu;
  uint32_t total = 0, used = 0, free_kib = 0;
};
Capacity g_capacity;

void progress(int percent) {
  g_format_progress.store(percent);
  report_sd_format_status(percent);
}

// The recording write mode the user's settings ask for: none, events or continuous.
int write_mode_from_settings() {
  if (gAppSettings.SdRecordOnOff.load() != 1) return 0;
  return gAppSettings.SdRecordMode.load() == 1 ? 2 : 1;
}

void SdFormatThread() {
  progress(0);
  AppSleepMs(1000);
  progress(10);
  vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
  vexo_ipc_ss_pb_stop_all();
  AppSleepMs(1000);
  progress(30);
  AppSleepMs(1000);
  const int formatted = IPC_APP_do_sd_format();
  const int state = CheckSDCardState();
  if (formatted != 0 || state != 1) {
    // A failed format is reported as such, never as 100 %.
    ALOG_ERR_AT("SdFormatThread", "format failed, card state %d", state);
    IPC_APP_report_sd_status_changed(state);
    vexo_ipc_ss_set_write_mode(static_cast<SS_WRITE_MODE_E>(write_mode_from_settings()));
    return;
  }
  progress(80);
  vexo_ipc_ss_set_write_mode(static_cast<SS_WRITE_MODE_E>(write_mode_from_settings()));
  AppSleepMs(1000);
  report_sd_storage();
  progress(100);
}

}  // namespace

int IPC_APP_get_sd_status(void) {
  int s = CheckSDCardState();
  std::printf("curr sd_status:%d \r\n", s);
  return s;
}

void IPC_APP_get_sd_storage(uint32_t* total, uint32_t* used, uint32_t* free_kib) {
  std::lock_guard lock(g_capacity.mu);
  sdcard::CARD_SPACE_S sp{};
  if (sdcard::card_space(&sp) == 0) {
    g_capacity.total = static_cast<uint32_t>(sp.total_kib);
    g_capacity.free_kib = static_cast<uint32_t>(sp.free_kib);
    g_capacity.used = g_capacity.total - g_capacity.free_kib;
  }
  if (total) *total = g_capacity.total;
  if (used) *used = g_capacity.used;
  if (free_kib) *free_kib = g_capacity.free_kib;
  std::printf("curr sd total:%u used:%u empty:%u \r\n", g_capacity.total, g_capacity.used,
              g_capacity.free_kib);
}

int IPC_APP_unmount_sd_card(void) {
  // Nothing is unmounted on this device; the answer stays "done" for the phone.
  std::printf("unmount result:%d \r\n", 1);
  return 1;
}

int IPC_APP_format_sd_card(void) {
  std::printf("start to format sd_card \r\n");
  if (plat::thread_start_detached("SdFormatThread", SdFormatThread) != 0) {
    // The phone waits for the format's progress: it hears the card's state instead, as after a
    // format that failed.
    ALOG_ERR_AT("SdFormatThread", "task create failed, no format");
    IPC_APP_report_sd_status_changed(CheckSDCardState());
    return -1;
  }
  return 0;
}

int IPC_APP_get_sd_format_status(void) {
  return g_format_progress.load();
}
