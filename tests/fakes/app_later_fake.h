// What the stand-ins of the application's later parts recorded, and knobs for their answers.
#pragma once
#include <string>
#include <vector>

std::vector<std::string> app_later_fake_calls();  // "name(args)" per call
void app_later_fake_clear();
void app_later_fake_set_sd_state(int state);     // CheckSDCardState (5 = no card)
