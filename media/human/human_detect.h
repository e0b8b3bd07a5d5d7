// Human detection on the changed region of the analysis frames, with a hysteresis the alarm logic
// reads.
#pragma once
#include <cstdint>

void SetHumanFliterResult(uint8_t boxes);
uint8_t GetHumanFliterResult(void);
