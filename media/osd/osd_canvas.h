// A drawing layer over the region library: region slots, canvases, pixels and text in bitmap fonts.
#pragma once
#include <sys/stat.h>

#include <cstdint>

#include "platform/soc/mi_rgn.h"

constexpr int OSD_MAX_RGN = 1024;

typedef struct {
  int32_t handle;  // -1: slot free
  uint8_t spare0[4];
  MI_RGN_CanvasInfo_t canvas;
  uint32_t pix_fmt;  // 1: 16 bits per pixel, 3: 4 bits per pixel
  uint8_t spare1[4];
} OSD_RGN_SLOT_S;

typedef struct {
  char path[64];
  int32_t fd;
  const uint8_t* addr;
  struct stat st;
  uint32_t width;
  uint32_t height;
} OSD_FONT_S;

typedef struct {
  int32_t chars_per_line;
  int32_t unused0, unused1;
  int32_t margin_left, margin_right, margin_top, margin_bottom;
  int32_t direction;  // 0 horizontal, 1 vertical
  int32_t spacing0, spacing;
} OSD_TEXT_LAYOUT_S;

int OSD_RgnInit(void);
int OSD_RgnDeInit(void);
int OSD_RgnRegister(int handle, const MI_RGN_Attr_t* attr);
int OSD_RgnDestroy(int handle);
int OSD_GetCanvas(int handle, MI_RGN_CanvasInfo_t* out);
int OSD_ClearCanvasInfo(int handle);
int OSD_DrawPixel(int handle, int x, int y, uint16_t colour);
int OSD_DrawText(int handle, int x, int y, const char* text, uint16_t colour, int font_size);
const OSD_FONT_S* OSD_GetFont(int kind, int size);
void _OSD_BitmapFile_Init(void);
void _OSD_BitmapFile_DeInit(void);

// Text classes: 0 plain (ASCII or 4-byte UTF-8), 1 UTF-8 with the EF BB BF mark, 2 other
// multi-byte, 3 no text.
int OSD_TextEncoding(const char* text);
// Converts text into GB2312/ASCII bytes; returns the number of characters, or -1.
int OSD_ConvertText(const char* text, uint8_t* out, int out_size);

// Drawing primitives over the same slots (16-bit or 4-bit canvases); nothing in the gateway calls
// them.
int OSD_DrawLine(int handle, int x0, int y0, int x1, int y1, int thickness, uint16_t colour);
int OSD_DrawRect(int handle, int x, int y, int w, int h, int thickness, uint16_t colour);
int OSD_FillRect(int handle, int x, int y, int w, int h, uint16_t colour);
int OSD_DrawArc(int handle, int cx, int cy, int radius, int start_deg, int end_deg, int thickness,
                uint16_t colour);
int OSD_DrawSector(int handle, int cx, int cy, int radius, int start_deg, int end_deg,
                   uint16_t colour);
int OSD_FillCanvas(int handle);
int OSD_ClearRect4(int handle, int x, int y, int w, int h);
int OSD_FrameRect4(int handle, int x, int y, int w, int h, int n, uint8_t colour);
