// Lines, rectangles, arcs and sectors on region canvases, and the 4-bit rectangle helpers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/osd/osd_canvas.h"

namespace {

// Draws shapes by stepping through coordinates and setting single pixels. Lines, arcs and sectors
// fetch the canvas first, which also refreshes the slot copy that OSD_DrawPixel writes through.
// Rectangles and sectors are built from OSD_DrawLine, while the 4-bit helpers write straight into
// the fetched canvas with set4. Nothing here calls MI_RGN_UpdateCanvas, so that is left to the
// caller.
bool canvas(int handle, MI_RGN_CanvasInfo_t* c) {
  return OSD_GetCanvas(handle, c) == 0 && c->virtAddr;
}

// Does not look at the pixel format: the canvas must be 4-bit. Only the low four bits of v count,
// and x = 3 lands in the high half of byte 1.
void set4(const MI_RGN_CanvasInfo_t& c, int x, int y, uint8_t v) {
  if (x < 0 || y < 0 || uint32_t(x) >= c.u32Width || uint32_t(y) >= c.u32Height) return;
  uint8_t& b = static_cast<uint8_t*>(c.virtAddr)[size_t(y) * c.u32Stride + size_t(x) / 2];
  b = (x & 1) ? uint8_t((b & 0x0F) | (v << 4)) : uint8_t((b & 0xF0) | (v & 0x0F));
}

}  // namespace

int OSD_DrawLine(int handle, int x0, int y0, int x1, int y1, int thickness, uint16_t colour) {
  MI_RGN_CanvasInfo_t c{};
  if (!canvas(handle, &c)) return 1;
  int w = int(c.u32Width) - 1, h = int(c.u32Height) - 1;
  // Ends outside the canvas are pulled to its edge, which changes the slope of a slanted line.
  x0 = std::clamp(x0, 0, w), x1 = std::clamp(x1, 0, w), y0 = std::clamp(y0, 0, h),
  y1 = std::clamp(y1, 0, h);
  thickness = std::max(1, thickness);
  if (y0 == y1) {  // horizontal: a band of rows
    for (int t = 0; t < thickness; ++t)
      for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x)
        OSD_DrawPixel(handle, x, y0 + t, colour);
  } else if (x0 == x1) {  // vertical: a band of columns
    for (int t = 0; t < thickness; ++t)
      for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y)
        OSD_DrawPixel(handle, x0 + t, y, colour);
  } else {  // any other line: single pixels
    // Bresenham's algorithm with dy kept negative. From (0,0) to (3,1), dx = 3, dy = -1 and err
    // starts at 2, giving (0,0), (1,0), (2,1), (3,1).
    int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0), sx = x0 < x1 ? 1 : -1,
        sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      OSD_DrawPixel(handle, x0, y0, colour);
      if (x0 == x1 && y0 == y1) break;
      // Both tests must use the error from before either step; when both pass, the line moves
      // diagonally.
      int e2 = 2 * err;
      if (e2 >= dy) err += dy, x0 += sx;
      if (e2 <= dx) err += dx, y0 += sy;
    }
  }
  return 0;
}

// Thickness grows down and right from each edge, so the bottom and right bands reach past the box:
// x = 10, w = 20, t = 3 puts the right band on columns 29 to 31.
int OSD_DrawRect(int handle, int x, int y, int w, int h, int t, uint16_t colour) {
  if (w <= 0 || h <= 0) return 1;
  int r = OSD_DrawLine(handle, x, y, x + w - 1, y, t, colour);
  OSD_DrawLine(handle, x, y + h - 1, x + w - 1, y + h - 1, t, colour);
  OSD_DrawLine(handle, x, y, x, y + h - 1, t, colour);
  OSD_DrawLine(handle, x + w - 1, y, x + w - 1, y + h - 1, t, colour);
  return r;
}

int OSD_FillRect(int handle, int x, int y, int w, int h, uint16_t colour) {
  if (w <= 0 || h <= 0) return 1;
  int r = 0;
  for (int row = 0; row < h; ++row)
    r |= OSD_DrawLine(handle, x, y + row, x + w - 1, y + row, 1, colour);
  return r;
}

// One pixel per whole degree, both ends included; a0 > a1 draws nothing. As y grows downwards, 90
// degrees lies below the centre. Each extra unit of thickness repeats the arc one pixel up and
// left.
int OSD_DrawArc(int handle, int cx, int cy, int radius, int a0, int a1, int thickness,
                uint16_t colour) {
  MI_RGN_CanvasInfo_t c{};
  if (!canvas(handle, &c)) return 1;
  for (int t = 0; t < std::max(1, thickness); ++t)
    for (int d = a0; d <= a1; ++d) {
      double rad = d * M_PI / 180.0;
      OSD_DrawPixel(handle, int(cx + radius * std::cos(rad)) - t,
                    int(cy + radius * std::sin(rad)) - t, colour);
    }
  return 0;
}

// Fills by drawing a line from the centre for each whole degree.
int OSD_DrawSector(int handle, int cx, int cy, int radius, int a0, int a1, uint16_t colour) {
  MI_RGN_CanvasInfo_t c{};
  if (!canvas(handle, &c)) return 1;
  for (int d = a0; d <= a1; ++d) {
    double rad = d * M_PI / 180.0;
    OSD_DrawLine(handle, cx, cy, int(cx + radius * std::cos(rad)), int(cy + radius * std::sin(rad)),
                 1, colour);
  }
  return 0;
}

int OSD_FillCanvas(int handle) {
  MI_RGN_CanvasInfo_t c{};
  if (!canvas(handle, &c)) return 1;
  // Height times stride covers the row padding too. Formats other than these two are left
  // untouched, still with 0.
  if (c.ePixelFmt == 0)
    std::memset(c.virtAddr, 0x23, size_t(c.u32Height) * c.u32Stride);
  else if (c.ePixelFmt == E_MI_RGN_PIXEL_FORMAT_I4)
    std::memset(c.virtAddr, 0, size_t(c.u32Height) * c.u32Stride);
  return 0;
}

int OSD_ClearRect4(int handle, int x, int y, int w, int h) {
  MI_RGN_CanvasInfo_t c{};
  if (!canvas(handle, &c)) return 1;
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) set4(c, col, row, 0);
  return 0;
}

// n is the frame's width inside the box. With h = 10 and n = 5 the bands meet and the box is
// filled; n = 0 draws nothing.
int OSD_FrameRect4(int handle, int x, int y, int w, int h, int n, uint8_t colour) {
  MI_RGN_CanvasInfo_t c{};
  if (!canvas(handle, &c) || n < 0) return 1;
  for (int row = y; row < y + h; ++row) {
    bool band = row < y + n || row >= y + h - n;
    for (int col = x; col < x + w; ++col)
      if (band || col < x + n || col >= x + w - n) set4(c, col, row, colour);
  }
  return 0;
}
