// What the media stand-ins recorded: one line per call, "name(args)".
#pragma once
#include <string>
#include <vector>

std::vector<std::string> media_fake_calls();
void media_fake_clear();
