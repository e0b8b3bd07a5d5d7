// What the stand-ins of the application's top (and of its network manager) recorded, and knobs
// for their answers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::string> app_top_fake_calls();  // "name(args)" per call
void app_top_fake_clear();
void app_top_fake_set_local_time_offset(int32_t seconds);  // GetLocalTimeOffset
