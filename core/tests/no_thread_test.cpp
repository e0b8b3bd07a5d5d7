// The core's threads: when none can be had, each start refuses with an error and the process
// lives on; what may be started again later (the sniffer, network supervision) is not left marked
// as running.
#include "core/board/led.h"
#include "core/door/door_threads.h"
#include "core/intercom/serial_link.h"
#include "core/net/wifi_layer.h"
#include "core/timer/time_task.h"
#include "net_test_env.h"
#include "platform/tests/no_threads.h"

namespace {

TEST_F(NetTest, CoreStartsWithoutAThreadRefuse) {
  using plat_test::NoThreadCase;
  const std::vector<NoThreadCase> cases = {
      {"TimeTaskThread", [] { return StartTimeTask(); }, -1},
      {"ProcessTalkData", [] { return StartTalkProcess(); }, -1},
      {"RingDetectThread", [] { return StartDoorThreads(); }, -1},
      {"LedThread", [] { return StartLedThread(); }, -1},
      {"NetStatusDetThread", [] { return hwl_bnw_station_conn(); }, -1},
      {"SnifferThread",
       [] { return hwl_wf_sniffer_set(1, [](const uint8_t*, uint16_t, uint16_t) {}); }, -1},
  };
  EXPECT_EQ(plat_test::refusals_without_threads(cases), "");
}

}  // namespace
