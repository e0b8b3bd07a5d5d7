// Storage orders, the cloud's event triggers and the event list, against the cloud double.

#include <thread>

#include "base/tests/base_test_util.h"
#include "cloud/sdk/iot_records.h"
#include "cs_fixture.h"
#include "tiny_jpeg.h"

namespace {

using namespace csfix;
using namespace std::chrono_literals;

void tiny_snapshot(char* buf, int32_t* len) {
  std::memcpy(buf, kTinyJpeg, sizeof kTinyJpeg);
  *len = (int32_t)sizeof kTinyJpeg;
}

class CsOrders : public CsTest {
 protected:
  void SetUp() override {
    CsTest::SetUp();
    ASSERT_EQ(__update_cloud_storage_config(), 0);
    ctx().inited = 1;
    ctx().enable = 1;
    vexo_ipc_cloud_storage_set_snapshot_cb(tiny_snapshot);
  }
  void TearDown() override {
    vexo_ipc_cloud_storage_set_snapshot_cb(nullptr);
    dbl->post("/fault", R"({"api":"vexo.device.storage.config.get","fault":null})");
    dbl->post("/fault", R"({"api":"vexo.device.restriction.config.get","fault":null})");
    CsTest::TearDown();
  }
  static int Requests(const char* api) {
    cJSON* r = dbl->requests(api);
    const int n = cJSON_GetArraySize(r);
    cJSON_Delete(r);
    return n;
  }
  static int EventIndex(uint32_t type) {
    std::lock_guard<std::mutex> lk(ctx().event_mu);
    for (int i = 0; i < camera::cs::kEventNum; ++i)
      if (ctx().events[i].type == type && ctx().events[i].status) return i;
    return -1;
  }
};

TEST_F(CsOrders, ConfigurationRefreshFollowsTheOrder) {
  struct Case {
    const char* config;
    int result;
    uint32_t type;
  } cases[] = {
      {R"({"mode":"event"})", 0, E_CLOUD_STORE_EVENT},
      {R"({"mode":"alltime"})", 0, E_CLOUD_STORE_ALL},
      {R"({"mode":"max"})", -2004, E_CLOUD_STORE_NONE},
      {R"({"mode":"alltime"})", 0, E_CLOUD_STORE_ALL},
      {R"({"error":"-2002"})", -2004, E_CLOUD_STORE_NONE},
      {R"({"mode":"event"})", 0, E_CLOUD_STORE_EVENT},
      {R"({"error":"-2006"})", -2004, E_CLOUD_STORE_NONE},
  };
  for (const Case& c : cases) {
    dbl->post("/cs/config", c.config);
    EXPECT_EQ(__update_cloud_storage_config(), c.result) << c.config;
    EXPECT_EQ(vexo_ipc_cloud_storage_get_store_type(), c.type) << c.config;
  }
  EXPECT_STREQ(ctx().cfg.mode, "max");
  // Any other failure keeps the store type.
  dbl->post("/cs/config", R"({"mode":"event"})");
  ASSERT_EQ(__update_cloud_storage_config(), 0);
  dbl->post("/fault", R"({"api":"vexo.device.storage.config.get","fault":{"error":"OTHER"}})");
  EXPECT_NE(__update_cloud_storage_config(), 0);
  EXPECT_EQ(vexo_ipc_cloud_storage_get_store_type(), E_CLOUD_STORE_EVENT);
}

TEST_F(CsOrders, OrderHookKeepsGoingAbortsAtOnceAndLeavesTheRefreshToTheRecorder) {
  const int before = Requests("vexo.device.storage.config.get");
  __cloud_storage_order_change_callback("store", "alltime");
  EXPECT_EQ(ctx().refresh_wanted, 0u);
  // A new mode: no HTTPS call on the MQTT thread, the recorder refreshes at its next pass.
  __cloud_storage_order_change_callback("store", "event");
  EXPECT_EQ(ctx().refresh_wanted, 1u);
  EXPECT_EQ(Requests("vexo.device.storage.config.get"), before);
  __cloud_storage_order_change_callback("abort", "max");
  EXPECT_EQ(vexo_ipc_cloud_storage_get_store_type(), E_CLOUD_STORE_NONE);
  EXPECT_STREQ(ctx().cfg.mode, "max");
  ctx().inited = 0;  // before init the hook does nothing
  ctx().refresh_wanted = 0;
  __cloud_storage_order_change_callback("store", "event");
  EXPECT_EQ(ctx().refresh_wanted, 0u);
}

TEST_F(CsOrders, EventTriggerChecks) {
  struct Case {
    const char* action;
    int duration;
    std::string ext;
    int result;
    bool pic, record;
  } cases[] = {
      {"pic", 60, "{}", 0, true, false},
      {"record", 1800, "{}", 0, false, true},
      {"pic_v", 0, R"({"a":"b"})", 0, true, true},
      {"record", 1801, "{}", -2, false, false},
      {"record", -1, "{}", -2, false, false},
      {"video", 10, "{}", -2, false, false},
      {"record", 10, "\"" + std::string(500, 'x') + "\"", -2, false, false},
  };
  for (const Case& c : cases) {
    bool pic = false, record = false;
    EXPECT_EQ(camera::cs::check_iot_event(c.action, c.duration, c.ext.c_str(), &pic, &record),
              c.result)
        << c.action << " " << c.duration;
    if (c.result == 0) {
      EXPECT_EQ(std::make_pair(pic, record), std::make_pair(c.pic, c.record));
    }
  }
  bool pic, record;
  EXPECT_EQ(camera::cs::check_iot_event(nullptr, 1, "{}", &pic, &record), -2);
  EXPECT_EQ(camera::cs::check_iot_event("pic", 1, nullptr, &pic, &record), -2);
}

TEST_F(CsOrders, RecordTriggerIsReportedWhenTakenUpAndItsPictureStored) {
  const uint32_t now = sdk_time_s();
  __cloud_storage_iot_event_trigger_callback("record", 1800, R"({"sourceId":"x1"})");
  ASSERT_TRUE(gwtest::wait_until([] { return EventIndex(2) >= 0; }, 10000));
  const int i = EventIndex(2);
  EXPECT_EQ(ctx().events[i].status, (uint32_t)E_CLOUD_EVENT_PENDING);
  EXPECT_EQ(ctx().events[i].end - ctx().events[i].start, 1800u);
  EXPECT_TRUE(Notices("reports").empty());
  // The picture lands in the media path as "<start>.jpg".
  ASSERT_TRUE(gwtest::wait_until(
      [&] {
        return dbl->post("/store/log", "{}")
                   .find("/media/" + std::to_string(ctx().events[i].start) + ".jpg") !=
               std::string::npos;
      },
      10000));
  __start_pending_event();
  auto reports = Notices("reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind(R"({"v":2,"startTime":)", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find(R"("eventType":2,"sourceId":{"sourceId":"x1"})"), std::string::npos);
  // Ending it sends nothing more.
  __stop_event_if_needed(now + 2000, now + 2000);
  EXPECT_EQ(Notices("reports").size(), 1u);
  EXPECT_EQ(__no_event_in_list(), 1);
  // Too long is refused before anything is listed.
  __cloud_storage_iot_event_trigger_callback("record", 1801, "{}");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(__no_event_in_list(), 1);
}

int ThreadsOfThisProcess() {
  return static_cast<int>(base_test::thread_names().size());
}

// Each trigger runs on a task of its own, which ends once its work is done: twenty triggers
// (taken up, refused or unsupported) leave the thread count as it was.
TEST_F(CsOrders, TriggerTasksEndWhenTheirWorkIsDone) {
  const int before = ThreadsOfThisProcess();
  for (int i = 0; i < 20; ++i) {
    const char* action = i % 4 == 0 ? "pic" : i % 4 == 1 ? "record" : "video";
    __cloud_storage_iot_event_trigger_callback(action, i % 4 == 1 ? 1801 : 10, "{}");
  }
  EXPECT_TRUE(gwtest::wait_until([&] { return ThreadsOfThisProcess() <= before; }, 10000))
      << ThreadsOfThisProcess() - before << " threads more than before the triggers";
}

TEST_F(CsOrders, EventListLimitsTypesAndReports) {
  const char* pic = (const char*)kTinyJpeg;
  const uint32_t size = sizeof kTinyJpeg;
  // Motion: a second start while one runs is refused; while one is only pending it is added.
  ASSERT_EQ(vexo_ipc_cloud_storage_event_start(pic, size, 0), 0);
  EXPECT_EQ(vexo_ipc_cloud_storage_event_start(pic, size, 0), 0);
  __start_pending_event();
  EXPECT_EQ(vexo_ipc_cloud_storage_event_start(pic, size, 0), -2000);
  EXPECT_EQ(vexo_ipc_cloud_storage_event_start(pic, size, 2), -2);
  EXPECT_EQ(vexo_ipc_cloud_storage_event_start(pic, 0, 0), -2);
  // Type 16 is kept but not reported; changing its type makes it reported at its end.
  const int quiet = vexo_ipc_cloud_storage_event_add(pic, size, 16, 30);
  const int changed = vexo_ipc_cloud_storage_event_add(pic, size, 16, 30);
  ASSERT_GT(quiet, 0);
  ASSERT_GT(changed, quiet);
  EXPECT_EQ(vexo_ipc_cloud_storage_set_event_type(changed, 16), -2);
  EXPECT_EQ(vexo_ipc_cloud_storage_set_event_type(changed, 23), -2);
  EXPECT_EQ(vexo_ipc_cloud_storage_set_event_type(changed, 5), 0);
  EXPECT_EQ(vexo_ipc_cloud_storage_set_event_type(9999, 5), -2);
  EXPECT_GT(vexo_ipc_cloud_storage_event_add(pic, size, 3, 30), 0);
  EXPECT_GT(vexo_ipc_cloud_storage_event_add(pic, size, 3, 30), 0);  // the sixth
  EXPECT_EQ(vexo_ipc_cloud_storage_event_add(pic, size, 3, 30), -1);
  EXPECT_EQ(vexo_ipc_cloud_storage_event_add(pic, size, 23, 30), -1);
  EXPECT_EQ(vexo_ipc_cloud_storage_get_event_status_by_id(quiet), E_CLOUD_EVENT_PENDING);
  EXPECT_EQ(vexo_ipc_cloud_storage_get_event_status_by_id(-1), E_CLOUD_EVENT_NOT_INITED);

  // Everything ends: the type-16 event sends nothing, the changed one reports its new type.
  __force_all_event_stop(sdk_time_s() + 1);
  auto reports = Notices("reports");
  EXPECT_EQ(reports.size(), 5u);  // two motion, the changed one, two of type 3
  int fives = 0;
  for (auto& r : reports) fives += r.find("\"eventType\":5") != std::string::npos;
  EXPECT_EQ(fives, 1);
  EXPECT_EQ(__no_event_in_list(), 1);
  // No motion or doorbell event: the stop returns at the first poll.
  EXPECT_EQ(vexo_ipc_cloud_storage_event_stop(), 0);
  // Paused or with no order, events are refused.
  ctx().enable = 0;
  EXPECT_EQ(vexo_ipc_cloud_storage_event_add(pic, size, 3, 30), -1);
  EXPECT_EQ(vexo_ipc_cloud_storage_event_start(pic, size, 1), -2000);
}

TEST_F(CsOrders, SliceDurationFromTheRecordTheCloudOrTheStream) {
  dbl->post("/fault", R"({"api":"vexo.device.restriction.config.get","fault":{"error":"X"}})");
  struct Case {
    uint32_t gop, fps, secs;
  } cases[] = {{25, 25, 10}, {50, 6, 16}, {120, 10, 12}, {300, 10, 30}};
  for (const Case& c : cases) {
    IPC_AV_INFO_S av = av_720p();
    av.video_gop[0] = c.gop;
    av.video_fps[0] = c.fps;
    EXPECT_EQ(camera::cs::slice_duration_of(av), c.secs) << c.gop << "/" << c.fps;
  }
  // The cloud's value, out of range, becomes 10 and is kept; the record wins from then on.
  dbl->post("/fault", R"({"api":"vexo.device.restriction.config.get","fault":null})");
  dbl->post("/cs/config", R"({"mtu":1024})");
  EXPECT_EQ(camera::cs::slice_duration_of(av_720p()), 10u);
  dbl->post("/cs/config", R"({"mtu":5})");
  EXPECT_EQ(camera::cs::slice_duration_of(av_720p()), 10u);
  ASSERT_EQ(iot_wd_common_delete("storage_restriction"), 0);
  EXPECT_EQ(camera::cs::slice_duration_of(av_720p()), 5u);
}

}  // namespace
