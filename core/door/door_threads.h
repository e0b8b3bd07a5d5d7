// The door-button thread (ADC) and the key thread (push-delay menu, address learning, reset).
#pragma once
#include <cstdint>
#include <functional>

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
// Forgets the key's held count and the resets begun or starting (tests).
void KeyDetectReset(void);

// A factory reset wipes what a provisioning stores, so the two never overlap: a provisioning that
// finds the key held (a reset may begin: the key down, or a hold the key thread is counting) or
// a reset begun is refused, and no reset begins while one runs. What a reset would be waited for.
enum RESET_PENDING_E { RESET_NONE = 0, RESET_KEY_HELD = 1, RESET_BEGUN = 2 };
// Runs store (its result in *result) when RESET_NONE; else returns why not, store not run.
int RunUnlessResetPending(const std::function<int()>& store, int* result);
// Marks the factory reset begun, whoever starts it (the key, the cloud): it wipes and reboots,
// and provisioning stays refused until the process ends.
void MarkResetBegun(void);
// A reset that may yet fail has started (the cloud's unactivation or factory reset, which calls
// the cloud and writes the store before it wipes): refused as after MarkResetBegun, until
// MarkResetAbandoned says that this one failed and the gateway goes on; one that succeeds ends
// with the process.
void MarkResetStarting(void);
void MarkResetAbandoned(void);
// RESET_NONE, RESET_KEY_HELD or RESET_BEGUN, as RunUnlessResetPending would find it now.
int ResetPending(void);
