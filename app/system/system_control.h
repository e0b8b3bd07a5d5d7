// System control: reset, restart and upgrade for the SDK, LED patterns of SDK events, the clock
// from the cloud, talk-back audio and the motion-alarm upload thread.
#pragma once
#include <cstdint>

#include "cloud/gw/upgrade.h"

void IPC_APP_Reset_System(int type);  // never returns once built
void IPC_APP_Restart_Request(void);
void IPC_APP_Upgrade_Info(const FW_UG_S* fw);
// LED pattern for an event: 0 start-up, 1/3/5 provisioning or reset, 4 cloud connected.
void SetLedByEvent(int event);
// 0, or the failing call's code.
int IPC_APP_Sync_Utc_Time(void);
// Seconds the clock runs ahead of UTC (zone plus summer time) as of the last synchronisation.
int32_t GetLocalTimeOffset(void);
// Talk-back audio from the phone: G.711 mu-law bytes, played through the speaker.
void PlayTalkAudio(const uint8_t* data, uint32_t size);
// The motion-alarm upload thread.
void* thread_md_proc(void* arg);
