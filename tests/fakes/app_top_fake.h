// What the stand-ins of the application's top recorded.
#pragma once
#include <string>
#include <vector>

std::vector<std::string> app_top_fake_calls();  // "name(args)" per call
void app_top_fake_clear();
