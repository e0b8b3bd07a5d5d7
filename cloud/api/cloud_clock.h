// Service time as the cloud API sees it: read for the "t" parameter, set from signed replies.
#pragma once
#include <cstdint>

uint32_t cloud_time_now(void);
// Takes the cloud's time (source "synced").
void cloud_time_set(uint32_t posix_s);
int cloud_time_synced(void);
// Tests fix the clock: a non-zero value is returned by cloud_time_now until cleared with 0.
void cloud_time_fix(uint32_t posix_s);
