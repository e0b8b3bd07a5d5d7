#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <ctime>
#include <string>

#include "cloud/dp/dp_engine.h"
#include "cloud/dp/timer_task.h"
#include "cloud/dp/timer_task_internal.h"
#include "cloud/gw/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/sdk/sdk_port.h"
#include "cloud/sdk/sdk_worker.h"
#include "dp_fixture.h"
#include "fake_calls.h"

using namespace dpfix;

namespace {

struct tm at(int y, int mo, int d, int h, int mi) {
    struct tm t{};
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

struct Schedules : ::testing::Test {
    Device d;
    void SetUp() override {
        static bool db = [] {
            char tmpl[] = "/tmp/gw_timer_kv_XXXXXX";
            const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            return ws_db_init(mkdtemp(tmpl), key, sizeof key) == 0;
        }();
        ASSERT_TRUE(db);
        install(d);
        fake_calls().clear();
        smart_frame_init();
        timer_task_reset_for_restart();
    }
    void TearDown() override { timer_task_reset_for_restart(); }
    size_t fired() {
        sdk_worker_drain(5000);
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
    auto mon = at(2024, 1, 1, 7, 30);  // Monday
    timer_task_check_due(&mon);
    timer_task_check_due(&mon);  // a second tick in the same minute
    EXPECT_EQ(fired(), 1u);
    auto mon31 = at(2024, 1, 1, 7, 31);
    timer_task_check_due(&mon31);
    auto sun = at(2024, 1, 7, 7, 30);  // Sunday: not in mask 62
    timer_task_check_due(&sun);
    EXPECT_EQ(fired(), 1u);
    auto tue = at(2024, 1, 2, 7, 30);
    timer_task_check_due(&tue);
    EXPECT_EQ(fired(), 2u);
    auto noon = at(2024, 1, 2, 12, 0);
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
    auto wed = at(2024, 1, 3, 7, 30);
    timer_task_check_due(&wed);
    EXPECT_EQ(fired(), 4u);
    set_gw_ext_stat(2);
}

}  // namespace
