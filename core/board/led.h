// The LED patterns thread and its mode.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> gResetting;  // set by the factory reset: LEDs off

void SetLedMode(int mode);
int GetLedMode(void);
// 0, or -1 when no thread can be had.
int StartLedThread(void);
void* LedThread(void* arg);
// One pass of the thread: sets the LEDs for the mode and returns the wait in ms.
uint32_t LedPass(void);
