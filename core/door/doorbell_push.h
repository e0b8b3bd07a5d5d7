// The doorbell push: a snapshot once the video is stable, then the picture to the cloud.
#pragma once
#include <cstdint>

constexpr const char* SNAPSHOT_PATH = "/dev/demo_snapshot.jpg";
constexpr const char* LOGO_PATH = "/customer/res/logo.jpg";
constexpr uint32_t SNAPSHOT_MAX_BYTES = 1048576;

void PushMsgTrigger(void);
// Arms PushHoldTimer at once, then runs PushMsgTrigger on a one-shot thread (at most one
// at a time), so that neither the bus nor the buttons wait for the picture. from_bus: the
// intercom thread started it (see PushMsgPickUp). 0 started or one already runs; -1 when no
// thread could be had (logged; no push).
int PushMsgTriggerAsync(int from_bus);
// A pick-up order from the bus. A push that a bus order started and that is still taking its
// picture is stopped once it has armed PushSendTimer: the pick-up came after the call on the
// bus, so it cancels that call's push.
void PushMsgPickUp(void);
// True while a one-shot push runs (tests wait for it).
bool PushMsgTriggerRunning(void);
// 0 started; -1 when no thread could be had (logged; the picture is not sent).
int StartSendImageThread(void);
void* SendImageThread(void* arg);
