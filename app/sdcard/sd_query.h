// The board's "sd" questions to the application: the card as the gateway sees it, and, standing
// in for the phone until it can play back, the listings and a playback into a file.
#pragma once
#include <string>

// "sd", "sd days YYYYMM", "sd files YYYYMMDD", "sd play YYYYMMDD HHMMSS [seconds]", "sd stop".
std::string SdQuery(const std::string& what);
