// The doorbell push: a snapshot once the video is stable, then the picture to the cloud.
#pragma once
#include <cstdint>

constexpr const char* SNAPSHOT_PATH = "/dev/demo_snapshot.jpg";
constexpr const char* LOGO_PATH = "/customer/res/logo.jpg";
constexpr uint32_t SNAPSHOT_MAX_BYTES = 1048576;

void PushMsgTrigger(void);
// Arms PushHoldTimer at once, then runs PushMsgTrigger on a one-shot thread (at most one
// at a time), so that neither the bus nor the buttons wait for the picture.
void PushMsgTriggerAsync(void);
// True while a one-shot push runs (tests wait for it).
bool PushMsgTriggerRunning(void);
void StartSendImageThread(void);
void* SendImageThread(void* arg);
