// The SoC's region unit: OSD canvases attached to scaler ports and blended into the encoded
// picture.
#pragma once
#include "platform/soc/mi_types.h"

// Declares the records and calls through which an overlay canvas is created, drawn into and placed
// on a scaler port. The palette goes in once with MI_RGN_Init, before the regions exist. The size
// and pixel format belong to the region, while the position, layer and visibility belong to its
// attachment to a port.
typedef MI_U32 MI_RGN_HANDLE;

enum MI_RGN_PixelFormat_e : MI_U32 {
  E_MI_RGN_PIXEL_FORMAT_ARGB1555 = 0,
  E_MI_RGN_PIXEL_FORMAT_ARGB4444 = 1,
  E_MI_RGN_PIXEL_FORMAT_I4 = 3
};

struct MI_RGN_PaletteElement_t {
  MI_U8 u8Alpha, u8Red, u8Green, u8Blue;
};
struct MI_RGN_PaletteTable_t {
  MI_RGN_PaletteElement_t astElement[256];
};

struct MI_RGN_Attr_t {
  MI_U32 eType;  // 0 OSD
  struct {
    MI_U32 ePixelFmt;
    MI_U32 u32Width, u32Height;
  } stOsdInitParam;
};

struct MI_RGN_ChnPort_t {
  MI_U32 eModId;
  MI_S32 s32DevId, s32ChnId, s32OutputPortId;
};  // region module 0 = scaler

// Given at attach time, so it describes one placement of the region and not the canvas itself.
struct MI_RGN_ChnPortParam_t {
  MI_BOOL bShow;
  struct {
    MI_U32 u32X, u32Y;
  } stPoint;
  MI_U32 u32Layer;
};

struct MI_RGN_CanvasInfo_t {
  MI_PHY phyAddr;
  void* virtAddr;
  MI_U32 u32Width, u32Height;
  MI_U32 u32Stride;
  MI_U32 ePixelFmt;
};

struct MI_RGN_Bitmap_t {
  MI_U32 ePixelFormat;
  MI_U32 u32Width, u32Height;
  void* pData;
};

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* palette);
MI_S32 MI_RGN_DeInit(void);
// The handle goes in by value: the caller picks the number and uses it in the later calls.
MI_S32 MI_RGN_Create(MI_RGN_HANDLE h, const MI_RGN_Attr_t* attr);
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE h);
MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE h, const MI_RGN_ChnPort_t* port,
                          const MI_RGN_ChnPortParam_t* param);
MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE h, const MI_RGN_ChnPort_t* port);
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE h, MI_RGN_CanvasInfo_t* info);
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE h);
MI_S32 MI_RGN_SetBitMap(MI_RGN_HANDLE h, const MI_RGN_Bitmap_t* bitmap);
