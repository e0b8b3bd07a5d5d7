// The application's threads: when none can be had, each start refuses with an error (or does its
// work on the caller's thread) and the process lives on; a playback or download that could not
// start is not left marked as running, so the phone's next request tries again.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/cloud/cloud_main.h"
#include "app/doorbell/doorbell_msg.h"
#include "app/dp/dp_handlers.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_operations.h"
#include "app/sdcard/sd_playback.h"
#include "platform/tests/no_threads.h"
#include "sd_test_env.h"

namespace {

class AppNoThread : public SdTest {};

TEST_F(AppNoThread, EveryStartRefusesAndTheProcessLives) {
  ASSERT_EQ(mount_card(), 0);
  card_file("/mnt/sdcard/DVR/20260512/090000_090010.mp4");
  TRANS_EVENT_PB_DAY_QUERY_S q{0, 2026, 5, 12, nullptr};
  SeekFileInfoByDate(&q);
  ASSERT_NE(q.list, nullptr);
  ASSERT_EQ(q.list->count, 1u);
  std::free(q.list);
  static const uint32_t start = uint32_t(sdt::local(2026, 5, 12, 9, 0, 0));
  static const uint32_t end = uint32_t(sdt::local(2026, 5, 12, 9, 0, 10));
  using plat_test::NoThreadCase;
  const std::vector<NoThreadCase> cases = {
      {"VexoPlaybackVideoThread", [] { return StartPlayback(start, start, end, 0); }, -1},
      {"VexoRecordDl", [] { return StartRecordingDownload(start, end, 2); }, -1},
      {"SdFormatThread", [] { return IPC_APP_format_sd_card(); }, -1},
      {"CardDetThread", [] { return StartCardDetThread(); }, -1},
      {"ipc_timer",
       [] {
         void* timer = nullptr;
         return ipc_timer_create([] {}, &timer);
       },
       -1},
      {"cloud main", [] { return StartCloudMainThread(); }, -1},
      // The gate is reported closed again from the handler's own thread.
      {"gate report",
       [] {
         const int closed = sdt::count_reports(232, 0);
         OBJ_DP_S dp{};
         dp.dpid = 232;
         dp.type = PROP_BOOL;
         dp.value.dp_bool = 1;
         handle_DP_GATE_LOCK(&dp);
         return sdt::count_reports(232, 0) - closed;
       },
       1},
  };
  EXPECT_EQ(plat_test::refusals_without_threads(cases), "");
}

}  // namespace
