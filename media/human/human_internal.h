// Human detection as the motion thread runs it, and the region search its tests check.
#pragma once
#include <cstdint>

#include "media/human/detector.h"
#include "platform/soc/mi_ive.h"
#include "platform/soc/mi_types.h"

int HumanDetectInit(void);
int HumanDetectDeInit(void);
int HumanDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b);

// The changed region of a thresholded map (entries 0 or 255, map_w x map_h blocks of 8x8) as
// inclusive pixels, grown by one block where it does not touch the border. Returns 1 unless it
// covers the whole frame (frame_w x frame_h).
struct HD_ROI_S {
  int x1, y1, x2, y2;
};
int HumanRoiFromMap(const uint8_t* map, int stride, int map_w, int map_h, int frame_w, int frame_h,
                    HD_ROI_S* roi);
// Pads the region to multiples of 32 and widens it inside the analysis picture (480x288).
void HumanRoiPad(HD_ROI_S* roi);
// The detector in use (tests install a handle built from a file model).
NETWORK_HANDLE_S* HumanDetectHandle(void);
void HumanDetectSetHandle(NETWORK_HANDLE_S* handle);
extern NETWORK_CONFIG_S gHumanNetConfig;
