// Door and call outputs (unlock relay, chime, locks, door video) and the door-button ADC.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> gUnlockDoor;  // door whose lock output LockReleaseTimer switches off

void PulseUnlockRelay(void* arg);
void PulseChime(void);
void LocalUnlock(void* arg);
void Per_SelectDoorVideo(int door, int on);
void Per_CtrComData(int value);
void Per_CtrSpeaker(int on);
uint8_t GetKeyState(void);  // 0 = pressed
int Per_GetRingStatus(int door);
void SetSarPower(int level);
int ProbeDoorLine(int door);
// The button level a raw ADC reading means for a door (1 = pressed).
int RingStatusFromAdc(int door, int value);
