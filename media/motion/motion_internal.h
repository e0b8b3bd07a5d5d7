// Pieces of motion detection shared with human detection and the tests.
#pragma once
#include <cstdint>

#include "platform/soc/mi_ive.h"
#include "platform/soc/mi_types.h"

// 0 when no block changed, a positive multiple of 255 otherwise; -1 or the engine's code on
// failure.
int MotionDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b);
bool MotionDetectIsEvent(int motion);
int MotionRecordTrigger(void);
int MotionDetectInit(void);
int MotionDetectDeInit(void);
uint16_t MotionDetectThreshold(void);
// Steps 3 to 8 of a detection cycle on two analysis frames already taken.
void MotionDetectCycle(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b);

// The analysis scaler's crop over its 640x360 input and its output size, from the zone settings.
struct MD_ZONE_S {
  uint16_t crop_x, crop_y, crop_w, crop_h;
  uint16_t out_w, out_h;
};
MD_ZONE_S MotionZoneCompute(bool on, int x, int y, int xlen, int ylen);

// Wraps plane 0 of an analysis frame as an 8-bit single-channel engine image.
MI_IVE_Image_t MotionLumaImage(const MI_SYS_BufInfo_t* f, uint16_t height);
