// Schedule slots and the steps of the schedule service, for its tests and fuzz target.
#pragma once
#include <cstdint>
#include <ctime>

typedef struct cJSON cJSON;

typedef struct {
  uint8_t state;  // 0 free, 1 armed, 2 fired (weekly, inside its minute)
  uint8_t hour;
  uint8_t min;
  uint8_t loop;  // 0 single on a date, 1 weekly
  char* id;
  uint16_t
      year;  // single: date; weekly: year holds the weekday mask (bit 6 Sunday .. bit 0 Saturday)
  uint8_t mon;
  uint8_t day;
  char* dps;
} TIMER_TASK_S;

#define TIMER_TASK_MAX 30

// One schedule of the cloud's "timers" array; -1 for an item that is malformed (skipped).
int timer_task_from_cloud_item(const cJSON* item, TIMER_TASK_S* out);
// Fires what is due at the given broken-down summer-time-adjusted UTC time.
void timer_task_check_due(const struct tm* now);
// One 15 s tick: refresh from the cloud when due, then the due check.
void __timer_task_query_func(void);
uint32_t timer_task_count(void);
const TIMER_TASK_S* timer_task_at(uint32_t idx);  // slot, or NULL past the array
// Forgets everything (tests: a device restart).
void timer_task_reset_for_restart(void);
