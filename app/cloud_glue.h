// The application's glue to the cloud side that the media pipeline calls: ring-buffer puts, MQTT state, SD card.
#pragma once
#include <atomic>
#include <cstdint>

#include "media/video/video_pipeline.h"

// Set to 1 when the cloud connection comes up; never cleared.
extern std::atomic<int32_t> gMqttOnline;
// Motion-alarm request: set by the motion thread, consumed by the alarm upload.
extern std::atomic<int32_t> gMotionAlarm;

// Puts one frame into the A/V ring buffer channel (0 main, 1 sub, 9 audio).
int VEXO_APP_Put_Frame(int channel, PUT_FRAME_S* frame);
// 2 filter off, 1 filter on and a human seen, 0 filter on and no human.
int CheckHumanFilter(void);
// Frees card space: kind 0 recordings, 1 snapshots. 0 room, -1 card unusable.
int FreeSize(int kind);
// Non-zero while an SD-card playback runs.
int GetPlaybackStatus(void);
