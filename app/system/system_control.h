// System control: reset, restart and upgrade for the SDK, LED patterns of SDK events, the clock
// from the cloud, talk-back audio, the snapshot readers and the motion-alarm upload thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "cloud/gw/upgrade.h"

// Zone offset plus one hour in summer time, in seconds, as of the last clock synchronisation.
extern std::atomic<int32_t> gLocalTimeOffset;

// Factory reset (the SDK's reset, the key held 3 s): removes the SDK's store and the device's
// settings, then reboots; never returns on the device.
void IPC_APP_Reset_System(int type);
void IPC_APP_Restart_Request(void);

// Firmware upgrade: the offer tears the media down and starts the download into the image
// file; the data callback appends each chunk; the finish callback runs the upgrade script only
// when the download succeeded and the image on disk has the offered size and the digest of
// what was received. A failure of any step reboots (the media are torn down).
void IPC_APP_Upgrade_Info(const FW_UG_S* fw);
int IPC_APP_Upgrade_Data(const FW_UG_S* fw, uint32_t total_len, uint32_t offset,
                         const uint8_t* data, uint32_t len, uint32_t* remain_len, void* file);
void IPC_APP_Upgrade_Finish(const FW_UG_S* fw, int download_result, void* file);
// Progress of a chunk at offset of total, in percent.
uint32_t UpgradePercent(uint32_t offset, uint32_t total);

// LED pattern for an event: 0 start-up, 1/3/5 provisioning or reset, 4 cloud connected.
void SetLedByEvent(int event);

// The clock from the cloud: UTC + zone + one hour in summer time; also the real-time clock.
// 0, or the failing call's code (nothing changes then).
int IPC_APP_Sync_Utc_Time(void);
int32_t GetLocalTimeOffset(void);

// Talk-back audio from the phone: G.711 mu-law bytes, played through the speaker in chunks of
// at most 640 bytes.
void PlayTalkAudio(const uint8_t* data, uint32_t size);
// Plays what the talk-back pre-roll still holds (at the end of talk-back).
void FlushTalkAudio(void);
void IPC_APP_enable_speaker(int on);

// The snapshot "/dev/demo_snapshot.jpg" into buf. *len holds the buffer's size on entry and
// the picture's length on return: 0 unless the whole file (below 102400 bytes) was read.
void get_motion_snapshot(char* buf, int32_t* len);
void IPC_APP_get_snapshot(char* buf, int32_t* len);

int GetMotionAlarm(void);
void SetMotionAlarm(void);
// The motion-alarm upload thread, and one of its 100 ms passes (1 when a notification was sent).
void* thread_md_proc(void* arg);
int MotionAlarmPass(void);

int CloudInitStub(void);
