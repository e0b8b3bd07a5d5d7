/*
 * Keeps a list of cloud schedules and sends the data points of a due one as a command. A 15 s
 * "cmmod" timer drives it: a tick first refreshes the list from the cloud when that is due, then
 * compares the clock with the slots. One mutex guards the slots and counters; due tasks are
 * collected under it and executed after its release. A slot owns its two heap texts, so a parsed
 * task is either added or freed. The list is stored after a refresh or a fired single task, and
 * timer_task_init reads it back.
 */
#include "cloud/dp/timer_task.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/timer/sys_timer.h"
#include "base/workq/work_queue.h"
#include "cloud/api/cloud_api.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/dp/timer_task_internal.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/records/gw_view.h"

namespace {

const char* kStoreKey = "timer_arr";
// About four ticks fall into one minute, so a due task is seen repeatedly; state 2 and the removal
// of single tasks keep it from firing twice.
const uint32_t kTickMs = 15000;
const int kPageSize = 6;

struct TIMER_TASK_CNTL_S {
  std::mutex mu;  // the task array (ticks run on "cmmod"; refresh comes from MQTT)
  bool inited = false;
  std::vector<TIMER_TASK_S> arr;
  uint32_t grow = 10;
  // Slots whose state is not 0. It must change together with state, because add_task decides by it
  // whether the array has to grow.
  uint32_t cnt = 0;
  bool refresh_now = false;
  // Cloud time stamp of the list in memory, sent with the count request and compared with the
  // answer; 0 when no complete list is held.
  int32_t last_fetch = 0;
  // A refresh is due once this passes 99, so the value it is set to picks the delay: 60 leaves 40
  // ticks, or 10 minutes.
  uint32_t tick = 0;
  TM_MSG_S* timer = nullptr;  // the 15 s check, a "cmmod" timer message
};
TIMER_TASK_CNTL_S& timer_cntl() {
  static TIMER_TASK_CNTL_S t;
  return t;
}

char* dup(const char* s) {
  return s ? strdup(s) : nullptr;
}

// Clearing the slot sets state to 0, which marks it free, and drops the stale pointers. Adjusting
// cnt is left to the caller.
void free_task(TIMER_TASK_S& t) {
  free(t.id);
  free(t.dps);
  t = TIMER_TASK_S{};
}

bool digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!isdigit((unsigned char)s[i])) return false;
  return true;
}

// On success the slot takes over the texts of t, as only the pointers are copied; on -1 the caller
// still has to free them. TIMER_TASK_MAX is checked by the callers, not here.
int add_task(TIMER_TASK_CNTL_S& c, const TIMER_TASK_S& t) {
  if (c.cnt >= c.arr.size()) {
    PR_DEBUG("Increase Timer Arr %zu %u", c.arr.size(), c.grow);
    c.arr.resize(c.arr.size() + c.grow);
  }
  for (size_t i = 0; i < c.arr.size(); i++)
    if (c.arr[i].state == 0) {
      PR_DEBUG("add timer to idx:%zu", i);
      c.arr[i] = t;
      c.arr[i].state = 1;
      c.cnt++;
      return 0;
    }
  PR_ERR("some error occur %u %zu ", c.cnt, c.arr.size());
  return -1;
}

// Works on memory only; the stored list stays until save_tasks runs.
void reset_tasks(TIMER_TASK_CNTL_S& c) {
  PR_DEBUG("reset local timer task. write_disk:%d", 0);
  for (auto& t : c.arr) free_task(t);
  c.arr.clear();
  c.cnt = 0;
  c.last_fetch = 0;
}

void save_tasks(TIMER_TASK_CNTL_S& c) {
  cJSON* root = cJSON_CreateObject();
  if (!root) {
    PR_ERR("create cjson fail");
    return;
  }
  cJSON_AddNumberToObject(root, "lastFetchTime", c.last_fetch);
  cJSON_AddNumberToObject(root, "cnt", c.cnt);
  if (c.cnt) {
    cJSON* arr = cJSON_AddArrayToObject(root, "arr");
    for (auto& t : c.arr) {
      // state is not saved, so a task comes back from the store armed.
      if (!t.state) continue;
      cJSON* o = cJSON_CreateObject();
      cJSON_AddNumberToObject(o, "hour", t.hour);
      cJSON_AddNumberToObject(o, "min", t.min);
      cJSON_AddNumberToObject(o, "loop", t.loop);
      cJSON_AddNumberToObject(o, "y", t.year);
      cJSON_AddNumberToObject(o, "m", t.mon);
      cJSON_AddNumberToObject(o, "d", t.day);
      cJSON_AddStringToObject(o, "dps", t.dps ? t.dps : "");
      if (t.id) cJSON_AddStringToObject(o, "id", t.id);
      cJSON_AddItemToArray(arr, o);
    }
  }
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (!text) return;
  PR_DEBUG("TIMER:%s", text);
  int r = wd_common_write(kStoreKey, (const uint8_t*)text, (uint32_t)strlen(text) + 1);
  if (r) PR_ERR("wd_common_write err:%d", r);
  cJSON_free(text);
}

void load_tasks(TIMER_TASK_CNTL_S& c) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  if (wd_common_read(kStoreKey, &data, &len) != 0 || !data) {
    PR_DEBUG("no timer task in local db");
    return;
  }
  cJSON* root = cJSON_ParseWithLength((const char*)data, len);
  wd_common_free_data(data);
  if (!root) {
    PR_ERR("json parse fail.%s", "timer_arr");
    return;
  }
  cJSON* lf = cJSON_GetObjectItem(root, "lastFetchTime");
  if (cJSON_IsNumber(lf)) c.last_fetch = lf->valueint;
  cJSON* arr = cJSON_GetObjectItem(root, "arr");
  // The array alone decides how many tasks are loaded; a missing cnt is just logged.
  if (!cJSON_IsNumber(cJSON_GetObjectItem(root, "cnt"))) PR_ERR("get cnt info error");
  for (cJSON* o = arr ? arr->child : nullptr; o; o = o->next) {
    TIMER_TASK_S t{};
    // A missing number becomes -1, which the range check refuses for hour, min, loop and y. Month
    // and day turn into 0 instead, since weekly tasks do not use them.
    auto num = [&](const char* k) {
      cJSON* v = cJSON_GetObjectItem(o, k);
      return cJSON_IsNumber(v) ? v->valueint : -1;
    };
    int h = num("hour"), m = num("min"), loop = num("loop"), y = num("y"), mo = num("m"),
        d = num("d");
    if (h < 0 || h > 23 || m < 0 || m > 59 || loop < 0 || y < 0) continue;
    t.hour = (uint8_t)h, t.min = (uint8_t)m, t.loop = loop ? 1 : 0, t.year = (uint16_t)y;
    t.mon = (uint8_t)(mo < 0 ? 0 : mo), t.day = (uint8_t)(d < 0 ? 0 : d);
    cJSON* dps = cJSON_GetObjectItem(o, "dps");
    cJSON* id = cJSON_GetObjectItem(o, "id");
    t.dps = dup(cJSON_IsString(dps) ? dps->valuestring : nullptr);
    t.id = dup(cJSON_IsString(id) ? id->valuestring : nullptr);
    if (c.cnt >= TIMER_TASK_MAX || add_task(c, t) != 0) free_task(t);
  }
  cJSON_Delete(root);
}

// A work-queue job: the schedule log goes up off the "cmmod" thread; the JSON text is the job's.
void upload_timer_log(void* arg) {
  char* text = static_cast<char*>(arg);
  PR_DEBUG("upload timer log:%s", text);
  http_upload_timer_log(text);
  cJSON_free(text);
}

void execute(const TIMER_TASK_S& t) {
  if (!t.dps) {
    PR_ERR("pTimer->dps_info is NULL");
    return;
  }
  PR_NOTICE("execute timer task: %s", t.dps);
  cJSON* cmd = cJSON_CreateObject();
  cJSON* dps = cJSON_Parse(t.dps);
  if (!cmd || !dps) {
    cJSON_Delete(cmd);
    cJSON_Delete(dps);
    PR_ERR("execute timer fails %d", -802);
    return;
  }
  // From here cmd owns dps, so deleting cmd frees both.
  cJSON_AddItemToObject(cmd, "dps", dps);
  if (get_gw_ext_stat() == EXT_STAT_UPGRADING) {
    PR_NOTICE("gateway at upgrade status. skip upload timer log");
  } else {
    cJSON_AddStringToObject(cmd, "id", t.id ? t.id : "");
    cJSON_AddNumberToObject(cmd, "time", sdk_sum_time_s());
    // Printed before the command is sent, because cmd may then belong to the receiver. The text
    // passes to the queued job, which frees it; if queueing fails it is freed below.
    char* text = cJSON_PrintUnformatted(cmd);
    int r = text ? qz_work_queue_add(upload_timer_log, text) : 0;
    if (r != 0) {
      PR_ERR("upload timer log not queued %d", r);
      cJSON_free(text);
    }
  }
  SF_GW_DEV_CMD_S c{DP_CMD_TIMER, cmd};
  int r = send_gw_dev_cmd(&c);
  if (r) {
    PR_ERR("execute timer fails %d", r);
    // A refused command was not taken over, so it is deleted here.
    cJSON_Delete(cmd);
  }
}

// Refresh from the cloud; the tick counter rules when it runs again.
void refresh(TIMER_TASK_CNTL_S& c) {
  GW_VIEW_S g = gw_view_get();
  // tick and refresh_now stay as they are, so the next tick tries again.
  if (g.wsm_stat < 2) {
    PR_DEBUG("not registered. skip:%u", c.tick);
    return;
  }
  auto fail = [&](const char* why) {
    PR_ERR("%s", why);
    c.tick = 60;
    c.refresh_now = false;
  };
  cJSON* res = nullptr;
  if (http_gw_timer_cnt(c.last_fetch, &res) != 0 || !res) return fail("get timer cnt fail");
  cJSON* lf = cJSON_GetObjectItem(res, "lastFetchTime");
  cJSON* cntj = cJSON_GetObjectItem(res, "count");
  if (!cJSON_IsNumber(lf)) {
    cJSON_Delete(res);
    return fail("get timer cnt NO lastFetchTime ");
  }
  int32_t new_fetch = lf->valueint;
  // An equal time stamp means the list is current: nothing is fetched, and the next question comes
  // 100 ticks, or 25 minutes, later.
  if (new_fetch == c.last_fetch) {
    PR_DEBUG("timer query time equal. skip:%u", c.tick);
    cJSON_Delete(res);
    c.tick = 0;
    c.refresh_now = false;
    return;
  }
  if (!cJSON_IsNumber(cntj)) {
    cJSON_Delete(res);
    return fail("get timer cnt NO count ");
  }
  int count = cntj->valueint;
  cJSON_Delete(res);
  // Checked before reset_tasks, so a refused count leaves the present tasks running.
  if (count > TIMER_TASK_MAX || count < 0) {
    PR_ERR("timer cnt %d > MAX %d", count, TIMER_TASK_MAX);
    return fail("timer count refused");
  }
  reset_tasks(c);
  // A count of 14 asks for the offsets 0, 6 and 12.
  for (int off = 0; off < count; off += kPageSize) {
    PR_DEBUG("update timer content: %d - %d", off, kPageSize);
    cJSON* page = nullptr;
    if (http_gw_timer_get(off, kPageSize, &page) != 0 || !page) return fail("get timer page fail");
    cJSON* timers = cJSON_GetObjectItem(page, "timers");
    for (cJSON* it = timers ? timers->child : nullptr; it; it = it->next) {
      TIMER_TASK_S t{};
      if (timer_task_from_cloud_item(it, &t) != 0) {
        PR_ERR("Get Timer Item Fails %d %d \r\n", off, count);
        continue;
      }
      if (c.cnt >= TIMER_TASK_MAX || add_task(c, t) != 0) free_task(t);
    }
    cJSON_Delete(page);
  }
  // Set only once all pages are in. After a failed page it is still 0 from reset_tasks, so the
  // next try does not take a partial list for the current one.
  c.last_fetch = new_fetch;
  save_tasks(c);
  c.tick = 0;
  c.refresh_now = false;
}

}  // namespace

// No text is left allocated when this returns -1, so the caller may drop the item without
// free_task.
int timer_task_from_cloud_item(const cJSON* item, TIMER_TASK_S* out) {
  if (!item || !out) return -1;
  *out = TIMER_TASK_S{};
  cJSON* time = cJSON_GetObjectItem(item, "time");
  cJSON* loops = cJSON_GetObjectItem(item, "loops");
  cJSON* dps = cJSON_GetObjectItem(item, "dps");
  cJSON* id = cJSON_GetObjectItem(item, "id");
  // Every digit is checked before it is read: a short or odd text is skipped, not read past.
  if (!cJSON_IsString(time) || strlen(time->valuestring) != 5 || !digits(time->valuestring, 2) ||
      time->valuestring[2] != ':' || !digits(time->valuestring + 3, 2) || !cJSON_IsNumber(loops) ||
      !dps)
    return -1;
  int h = atoi(time->valuestring), m = atoi(time->valuestring + 3);
  if (h > 23 || m > 59) return -1;
  out->hour = (uint8_t)h;
  out->min = (uint8_t)m;
  // A non-zero loops is the weekday mask and goes into year: 62 is binary 0111110, bits 5 to 1,
  // which means Monday to Friday. Zero means a single date such as "20240229", split into 2024, 02
  // and 29.
  if (loops->valueint) {
    if (loops->valueint < 0 || loops->valueint > 0x7F) return -1;
    out->loop = 1;
    out->year = (uint16_t)loops->valueint;
  } else {
    cJSON* date = cJSON_GetObjectItem(item, "date");
    if (!cJSON_IsString(date) || strlen(date->valuestring) != 8 || !digits(date->valuestring, 8))
      return -1;
    char y[5] = {}, mo[3] = {}, d[3] = {};
    memcpy(y, date->valuestring, 4);
    memcpy(mo, date->valuestring + 4, 2);
    memcpy(d, date->valuestring + 6, 2);
    int M = atoi(mo), D = atoi(d);
    if (M < 1 || M > 12 || D < 1 || D > 31) return -1;
    out->year = (uint16_t)atoi(y);
    out->mon = (uint8_t)M;
    out->day = (uint8_t)D;
  }
  char* text = cJSON_PrintUnformatted(dps);
  if (!text) return -1;
  // A task's texts are the system heap's (free_task); the JSON library's come from Malloc.
  out->dps = dup(text);
  cJSON_free(text);
  if (!out->dps) return -1;
  out->id = dup(cJSON_IsString(id) ? id->valuestring : nullptr);
  return 0;
}

int timer_task_init(uint32_t slots) {
  TIMER_TASK_CNTL_S& c = timer_cntl();
  {
    std::lock_guard<std::mutex> lk(c.mu);
    // The activated handler can run again after a reconnect; the loaded tasks are then kept.
    if (c.inited) return 0;
    c.arr.assign(slots ? slots : 10, TIMER_TASK_S{});
    c.grow = slots ? slots : 10;
    c.cnt = 0;
    c.refresh_now = true;
    c.tick = 0;
    c.inited = true;
    load_tasks(c);
  }
  int r = cmmod_init();
  if (r == 0 && !c.timer)
    r = cmmod_cr_tm_msg_hand([](TM_MSG_S*) { __timer_task_query_func(); }, nullptr, &c.timer);
  if (r != 0) {
    PR_ERR("cmmod_cr_tm_msg_hand fail.%d", r);
    return -1;
  }
  if ((r = cmmod_start_tm_msg(c.timer, kTickMs, TIMER_CYCLE)) != 0) {
    PR_ERR("tm_msg start TIMEID[%d] err %d", 0, r);
    return -1;
  }
  return 0;
}

// Does not fetch by itself. The next tick makes 99 and the one after it 100, which passes the
// limit, so with network the fetch follows within 15 to 30 s, and several calls in that time share
// it.
int timer_task_refresh(void) {
  TIMER_TASK_CNTL_S& c = timer_cntl();
  std::lock_guard<std::mutex> lk(c.mu);
  c.tick = 98;
  c.refresh_now = false;
  return 0;
}

void timer_task_check_due(const struct tm* now) {
  TIMER_TASK_CNTL_S& c = timer_cntl();
  std::vector<TIMER_TASK_S> due;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    bool deleted = false;
    for (auto& t : c.arr) {
      if (!t.state) continue;
      if (t.loop) {
        // tm_wday counts from Sunday as 0, so Sunday tests bit 6 and Saturday bit 0.
        bool today = t.year & (1u << (6 - now->tm_wday));
        if (today && t.hour == now->tm_hour && t.min == now->tm_min) {
          if (t.state == 1) {
            PR_NOTICE("loop timer trigger %d %d:%d. %s", t.year, t.hour, t.min, t.dps ? t.dps : "");
            TIMER_TASK_S copy = t;
            // The slot stays in use for next week, so the due entry needs its own texts; free_task
            // below releases them.
            copy.dps = dup(t.dps), copy.id = dup(t.id);
            due.push_back(copy);
            t.state = 2;
          }
        } else {
          // Outside its minute the task is armed again for its next day.
          t.state = 1;
        }
      } else if (t.year - 1900 == now->tm_year && t.mon - 1 == now->tm_mon &&
                 t.day == now->tm_mday && t.hour == now->tm_hour && t.min == now->tm_min) {
        PR_NOTICE("single timer trigger %d-%d-%d %d:%d. %s", t.year, t.mon, t.day, t.hour, t.min,
                  t.dps ? t.dps : "");
        due.push_back(t);  // takes over the texts
        t = TIMER_TASK_S{};
        c.cnt--;
        deleted = true;
        PR_DEBUG("Delete Timer Task. cnt:%u", c.cnt);
      }
    }
    // Saved at once, so a restart inside the same minute does not fire it again.
    if (deleted) save_tasks(c);
  }
  // Runs without the mutex, so sending a command does not hold up other users of the list.
  for (auto& t : due) {
    execute(t);
    free_task(t);
  }
}

void __timer_task_query_func(void) {
  TIMER_TASK_CNTL_S& c = timer_cntl();
  {
    std::lock_guard<std::mutex> lk(c.mu);
    PR_DEBUG("timer task query, update cnt:%u", c.tick);
    c.tick++;
    if (get_gw_nw_status() == 2 && (c.tick > 99 || c.refresh_now)) refresh(c);
    // Leaving this block also releases the mutex, which timer_task_check_due locks again;
    // std::mutex must not be locked twice by one thread.
    if (!c.cnt) return;
  }
  time_t t = (time_t)sdk_sum_time_s();
  struct tm tm;
  if (!gmtime_r(&t, &tm)) {
    PR_ERR("get timer err");
    return;
  }
  timer_task_check_due(&tm);
}

uint32_t timer_task_count(void) {
  std::lock_guard<std::mutex> lk(timer_cntl().mu);
  return timer_cntl().cnt;
}

// The pointer is used after the mutex is released, and it goes stale when the array grows or is
// cleared.
const TIMER_TASK_S* timer_task_at(uint32_t idx) {
  std::lock_guard<std::mutex> lk(timer_cntl().mu);
  return idx < timer_cntl().arr.size() ? &timer_cntl().arr[idx] : nullptr;
}

// The store is not touched, so the next timer_task_init loads the saved tasks again.
void timer_task_reset_for_restart(void) {
  TIMER_TASK_CNTL_S& c = timer_cntl();
  if (c.timer) cmmod_release_tm_msg(c.timer);
  c.timer = nullptr;
  std::lock_guard<std::mutex> lk(c.mu);
  reset_tasks(c);
  c.inited = false;
  c.tick = 0;
}
