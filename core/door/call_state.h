// The call state SystemMainState and the small actions that tie doors, video and the bus together.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> gCurrentDoor;  // door index of the current call, 0 or 1
extern std::atomic<int32_t> gPushDelay;    // ticks from the snapshot to the push
extern std::atomic<int32_t> gAddressLearning;
extern std::atomic<uint8_t> gKeyMenuStep;
extern std::atomic<int32_t> gSavedLedMode;

int GetSystemMainState(void);  // the high byte in place
int GetSystemMainDoor(void);   // the low byte
// Stores the state word and sets the timers that belong to it; the named changes below are the
// ones the gateway makes, each through it.
void SetSystemMainState(uint16_t value);
void CallStateIdle(void);
void CallStateRing(
    int door);  // ringing for door index 0 or 1; again while ringing restarts the time-out
// Ringing for a door only while no talk holds the call (nor, with busy_while_ringing, another
// ring): the test and the change are one step, so a talk the phone starts meanwhile is never
// turned back into a ring. False when the call was not free.
bool CallStateRingIfFree(int door, bool busy_while_ringing);
// A door button of the gateway: the door becomes current first, then the state rings for it as
// CallStateRingIfFree does (busy while ringing), so a talk that starts as soon as the state rings
// finds this door. False when the call was not free; the previous door is then current again,
// unless a talk that started meanwhile took this one.
bool CallStateRingForButton(int door);
// Restarts the ring time-out only while the state still rings for that door. False otherwise.
bool CallStateRingAgain(int door);
void CallStateMonitor(int door);  // monitoring door index 0 or 1
void CallStateBusy(void);         // a coded call taken by another unit
// Door 1's picture for motion watch: current door 0, monitoring door 1 without the call
// time-out, door 1's video on.
void CallStateWatchDoor1(void);
// End of a call a door button of the gateway started: idle and the door's video off, then,
// when motion work is allowed, back to watching door 1 with motion monitoring on.
void CallStateBackToMotionWatch(void);
void RingChime(void);
void ResetDoorRingState(void);
void GateUnlock(void* arg);
void DoorUnlock(void* arg);
void DoorMonitorControl(int door, int on);
int MotionAlarmAllowed(void);
int MotionRecordAllowed(void);
int MotionDetectAllowed(void);
int MotionVeto(void);
// Any of the three above: motion alarms, motion recording or motion monitoring.
int MotionWorkAllowed(void);
void SystemReboot(void);
