// The cloud glue's answers to the media side, registered as its hooks at start-up: the frame
// hand-off to the A/V ring buffer and the human-filter gate.
#pragma once

#include "media/video/video_pipeline.h"

// Puts one frame into the A/V ring buffer channel (0 main, 1 sub, 9 audio).
int VEXO_APP_Put_Frame(int channel, PUT_FRAME_S* frame);
// 2 filter off, 1 filter on and a human seen, 0 filter on and no human.
int CheckHumanFilter(void);
