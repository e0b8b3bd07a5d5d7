// Cloud schedules: fetched from the cloud, kept in the store, fired as data-point commands.
#pragma once
#include <cstdint>

int timer_task_init(uint32_t slots);
int timer_task_refresh(void);
