// What the media side asks of the application's top, as calls the top registers at start-up:
// the frame hand-off to the A/V ring buffer, the human filter, SD-card room and snapshots, and
// the playback state.
#pragma once
#include <cstdint>

#include "media/video/video_pipeline.h"

// One slot per call, named after the function the top puts there. A slot left empty logs once
// that it is not set, drops the frame or picture and answers as if the layer above were absent.
typedef struct {
  int (*VEXO_APP_Put_Frame)(int channel, PUT_FRAME_S* frame);  // channel 0 main, 1 sub, 9 audio
  int (*CheckHumanFilter)(void);  // 2 filter off, 1 filter on and a human seen, 0 no human
  int (*FreeSize)(int kind);      // kind 0 recordings, 1 snapshots: 0 room, -1 card unusable
  void (*SaveImageToSDCard)(const uint8_t* data, uint32_t length);
  int (*GetPlaybackStatus)(void);  // non-zero while an SD-card playback runs
} MEDIA_HOOKS_S;

// Copies the table, filled with named members; NULL empties every slot.
void MediaSetHooks(const MEDIA_HOOKS_S* hooks);

// The media side's end of each slot.
namespace media_hook {
int VEXO_APP_Put_Frame(int channel, PUT_FRAME_S* frame);  // -1 while empty
int CheckHumanFilter(void);                               // 2 (filter off) while empty
int FreeSize(int kind);                                   // -1 while empty
void SaveImageToSDCard(const uint8_t* data, uint32_t length);
int GetPlaybackStatus(void);  // 0 while empty
}  // namespace media_hook
