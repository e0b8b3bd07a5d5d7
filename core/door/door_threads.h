// The door-button thread (ADC) and the key thread (push-delay menu, address learning, reset).
#pragma once
#include <cstdint>

// Loads the stored push delay when "PushInfo.conf" exists (else it stays 0).
void LoadPushDelay(void);
// Starts both threads: 0, or -1 when a thread cannot be had.
int StartDoorThreads(void);
void* RingDetectThread(void* arg);
void* KeyDetectThred(void* arg);

// One 20 ms poll of both door buttons.
void RingDetectPoll(void);
// One 100 ms poll of the key; returns 1 when the factory reset was started.
int KeyDetectPoll(void);
// Forgets the key's held count (tests).
void KeyDetectReset(void);
