#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "base/workq/work_queue.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/dp/timer_task.h"
#include "cloud/dp/timer_task_internal.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/tests/cmmod_test_util.h"
#include "dp_fixture.h"
#include "full_double_fixture.h"
#include "hook_doubles.h"
#include "mqtt_broker_fixture.h"
#include "platform/tests/scratch_dir.h"

using namespace dpfix;

namespace {

struct tm local_tm(int y, int mo, int d, int h, int mi) {
  struct tm t {};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi;
  time_t tt = timegm(&t);
  gmtime_r(&tt, &t);  // fills the weekday
  return t;
}

TEST(ScheduleItem, TimeAndDateTextsAreChecked) {
  struct Case {
    const char* json;
    int rc;
  } cases[] = {
      {R"({"time":"07:30","loops":62,"dps":{"1":true},"id":"a"})", 0},
      {R"({"time":"12:00","loops":0,"date":"20240102","dps":{"1":true}})", 0},
      {R"({"time":"7:30","loops":62,"dps":{}})", -1},
      {R"({"time":"07-30","loops":62,"dps":{}})", -1},
      {R"({"time":"24:00","loops":62,"dps":{}})", -1},
      {R"({"time":"07:30","loops":0,"date":"2024012","dps":{}})", -1},
      {R"({"time":"07:30","loops":0,"date":"2024130x","dps":{}})", -1},
      {R"({"time":"07:30","loops":0,"dps":{}})", -1},
      {R"({"time":"07:30","loops":200,"dps":{}})", -1},
      {R"({"time":"07:30","loops":1})", -1},
  };
  for (auto& c : cases) {
    cJSON* j = cJSON_Parse(c.json);
    TIMER_TASK_S t{};
    EXPECT_EQ(timer_task_from_cloud_item(j, &t), c.rc) << c.json;
    free(t.dps);
    free(t.id);
    cJSON_Delete(j);
  }
}

// The schedules survive in the key-value store: one store for the whole test binary.
bool kv_ready() {
  static bool db = [] {
    // The store's path is a folder's: it ends in "/" (without, its files went beside it).
    const std::string dir = gwtest::scratch_dir("gw_timer_kv") + "/";
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return ws_db_init(dir.c_str(), key, sizeof key) == 0;
  }();
  return db;
}

struct Schedules : ::testing::Test {
  Device d;
  void SetUp() override {
    ASSERT_TRUE(kv_ready());
    install(d);
    hook_calls().clear();
    smart_frame_init();
    timer_task_reset_for_restart();
  }
  void TearDown() override { timer_task_reset_for_restart(); }
  size_t fired() {
    cmmod_drain();
    std::lock_guard<std::mutex> lk(seen().mu);
    return seen().obj.size();
  }
  // Stores schedules as the cloud refresh would have saved them.
  void store(const char* arr) {
    std::string rec = std::string(R"({"lastFetchTime":5,"cnt":2,"arr":)") + arr + "}";
    wd_common_write("timer_arr", (const uint8_t*)rec.c_str(), rec.size() + 1);
  }
};

TEST_F(Schedules, WeeklyFiresOncePerMinuteOnItsDaysAndSingleOnceThenIsRemoved) {
  store(R"([{"hour":7,"min":30,"loop":1,"y":62,"m":0,"d":0,"dps":"{\"1\":true}","id":"w"},
              {"hour":12,"min":0,"loop":0,"y":2024,"m":1,"d":2,"dps":"{\"2\":5}","id":"s"}])");
  // Loaded from the store before the cloud is reachable.
  ASSERT_EQ(timer_task_init(10), 0);
  EXPECT_EQ(timer_task_count(), 2u);
  auto mon = local_tm(2024, 1, 1, 7, 30);  // Monday
  timer_task_check_due(&mon);
  timer_task_check_due(&mon);  // a second tick in the same minute
  EXPECT_EQ(fired(), 1u);
  auto mon31 = local_tm(2024, 1, 1, 7, 31);
  timer_task_check_due(&mon31);
  auto sun = local_tm(2024, 1, 7, 7, 30);  // Sunday: not in mask 62
  timer_task_check_due(&sun);
  EXPECT_EQ(fired(), 1u);
  auto tue = local_tm(2024, 1, 2, 7, 30);
  timer_task_check_due(&tue);
  EXPECT_EQ(fired(), 2u);
  auto noon = local_tm(2024, 1, 2, 12, 0);
  timer_task_check_due(&noon);
  EXPECT_EQ(fired(), 3u);
  EXPECT_EQ(timer_task_count(), 1u);
  {
    std::lock_guard<std::mutex> lk(seen().mu);
    EXPECT_EQ(seen().obj[2], "2 0 - | 2:1:5");  // source: local schedule
  }
  // The removal is saved: a restart in the same minute does not fire it again.
  timer_task_reset_for_restart();
  ASSERT_EQ(timer_task_init(10), 0);
  EXPECT_EQ(timer_task_count(), 1u);
  timer_task_check_due(&noon);
  EXPECT_EQ(fired(), 3u);
  // While upgrading a due schedule still sets its data points.
  set_gw_ext_stat(3);
  auto wed = local_tm(2024, 1, 3, 7, 30);
  timer_task_check_due(&wed);
  EXPECT_EQ(fired(), 4u);
  set_gw_ext_stat(2);
}

// Schedules fetched from the cloud double's timer API, then fired on the injected service clock.
struct CloudSchedules : ::testing::Test {
  static fulldbl::FullDouble* dbl;
  static std::atomic<uint32_t> now;
  static uint32_t clock_utc() { return now.load(); }
  Device d;
  static void SetUpTestSuite() {
    dbl = new fulldbl::FullDouble;
    ASSERT_TRUE(dbl->start());
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(kv_ready());
    install(d);
    dpfix::ensure_table(fulldbl::kDevId);
    smart_frame_init();
    ASSERT_EQ(qz_work_queue_init(), 0);  // the schedule log goes up from the work queue
    timer_task_reset_for_restart();
    wd_common_delete("timer_arr");
  }
  void TearDown() override {
    timer_task_reset_for_restart();
    sdk_set_clock(nullptr);
    sdk_set_sum_offset_s(0);
    cmmod_drain();
  }
  size_t fired() {
    cmmod_drain();
    std::lock_guard<std::mutex> lk(seen().mu);
    return seen().obj.size();
  }
  // The offsets of the timer pages the device asked the double for.
  std::string pages_asked() {
    cJSON* reqs = dbl->requests("vexo.device.timer.get");
    std::string out;
    cJSON* r;
    cJSON_ArrayForEach(r, reqs) {
      cJSON* b = cJSON_GetObjectItem(r, "body");
      cJSON* off = cJSON_GetObjectItem(b, "offset");
      cJSON* lim = cJSON_GetObjectItem(b, "limit");
      out += std::string(cJSON_IsString(off) ? off->valuestring : "?") + "/" +
             (cJSON_IsString(lim) ? lim->valuestring : "?") + " ";
    }
    cJSON_Delete(reqs);
    return out;
  }
  static void set_cloud_schedules(const std::string& items) {
    dbl->post("/mqtt/schedules", "{\"timers\":[" + items + "]}");
  }
};
fulldbl::FullDouble* CloudSchedules::dbl = nullptr;
std::atomic<uint32_t> CloudSchedules::now{0};

TEST_F(CloudSchedules, FetchedInPagesFiredAtTheirSummerTimeMinuteAndLogged) {
  // The service clock runs near the real one (the cloud signs requests within minutes of it),
  // and summer time is in force: schedules are set in UTC plus one hour.
  const int32_t kSummer = 3600;
  uint32_t real = (uint32_t)time(nullptr);
  uint32_t due_utc = (real / 60 + 2) * 60;  // the start of a minute soon
  time_t due_sum = (time_t)due_utc + kSummer;
  struct tm t;
  gmtime_r(&due_sum, &t);
  char hm[32], other_hm[32], date[32];
  snprintf(hm, sizeof hm, "%02d:%02d", t.tm_hour, t.tm_min);
  snprintf(other_hm, sizeof other_hm, "%02d:%02d", (t.tm_hour + 12) % 24, t.tm_min);
  snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  int today_bit = 1 << (6 - t.tm_wday);
  std::string items = std::string(R"({"time":")") + hm + R"(","loops":)" +
                      std::to_string(today_bit) + R"(,"dps":{"1":true},"id":"weekly"},)" +
                      R"({"time":")" + hm + R"(","loops":0,"date":")" + date +
                      R"(","dps":{"2":5},"id":"once"})";
  for (int i = 0; i < 11; i++)
    items += std::string(R"(,{"time":")") + other_hm +
             R"(","loops":127,"dps":{"1":false},"id":"f)" + std::to_string(i) + "\"}";
  set_cloud_schedules(items);
  dbl->post("/clear", "{}");

  ASSERT_EQ(timer_task_init(10), 0);
  sdk_set_sum_offset_s(kSummer);
  SdkClock clock{clock_utc, nullptr};
  now = real;
  sdk_set_clock(&clock);
  __timer_task_query_func();  // the first tick with the cloud connected fetches
  EXPECT_EQ(pages_asked(), "0/6 6/6 12/6 ");
  EXPECT_EQ(timer_task_count(), 13u);

  // In UTC the fields read the schedules' time an hour later: nothing fires at that reading.
  now = due_utc - 60;
  __timer_task_query_func();
  EXPECT_EQ(fired(), 0u);
  now = due_utc + 5;
  __timer_task_query_func();
  now = due_utc + 20;
  __timer_task_query_func();  // a second tick in the same minute
  ASSERT_EQ(fired(), 2u);
  {
    std::lock_guard<std::mutex> lk(seen().mu);
    std::string both = seen().obj[0] + " / " + seen().obj[1];
    EXPECT_NE(both.find("2 0 - | 1:0:1"), std::string::npos) << both;  // source: local schedule
    EXPECT_NE(both.find("2 0 - | 2:1:5"), std::string::npos) << both;
  }
  EXPECT_EQ(timer_task_count(), 12u);  // the single one is gone
  // Each execution is logged to the cloud with its schedule id, from a work-queue thread.
  std::string seen_logs;
  auto both_logged = [&] {
    cJSON* logs = dbl->requests("vexo.device.timer.log.upload");
    char* text = cJSON_PrintUnformatted(logs);
    seen_logs = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(logs);
    return seen_logs.find("weekly") != std::string::npos &&
           seen_logs.find("once") != std::string::npos;
  };
  EXPECT_TRUE(gwtest::wait_until(both_logged, 10000)) << seen_logs;
  EXPECT_NE(seen_logs.find("weekly"), std::string::npos) << seen_logs;
  EXPECT_NE(seen_logs.find("once"), std::string::npos) << seen_logs;
  EXPECT_EQ(seen_logs.find(R"("ok":false)"), std::string::npos) << seen_logs;

  // 31 schedules are more than the device keeps: nothing is fetched, the tasks stay.
  std::string many;
  for (int i = 0; i < 31; i++)
    many += std::string(i ? "," : "") + R"({"time":"01:00","loops":127,"dps":{"1":true},"id":"m)" +
            std::to_string(i) + "\"}";
  set_cloud_schedules(many);
  dbl->post("/clear", "{}");
  ASSERT_EQ(timer_task_refresh(), 0);  // as protocol 13 asks: the cloud is asked two ticks later
  auto counts_asked = [] {
    cJSON* counts = dbl->requests("vexo.device.timer.count");
    int n = cJSON_GetArraySize(counts);
    cJSON_Delete(counts);
    return n;
  };
  __timer_task_query_func();
  __timer_task_query_func();
  EXPECT_EQ(counts_asked(), 1);
  EXPECT_EQ(pages_asked(), "");
  EXPECT_EQ(timer_task_count(), 12u);
}

}  // namespace
