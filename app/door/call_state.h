// The call state SystemMainState and the small actions that tie doors, video and the bus together.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> gCurrentDoor;     // door index of the current call, 0 or 1
extern std::atomic<int32_t> gPushDelay;       // ticks from the snapshot to the push
extern std::atomic<int32_t> gAddressLearning;
extern std::atomic<uint8_t> gKeyMenuStep;
extern std::atomic<int32_t> gSavedLedMode;

int GetSystemMainState(void);  // the high byte in place
int GetSystemMainDoor(void);   // the low byte
void SetSystemMainState(uint16_t value);
void RingChime(void);
void ResetDoorRingState(void);
void GateUnlock(void* arg);
void DoorUnlock(void* arg);
void DoorMonitorControl(int door, int on);
int MotionAlarmAllowed(void);
int MotionRecordAllowed(void);
int MotionDetectAllowed(void);
int MotionVeto(void);
void SystemReboot(void);
