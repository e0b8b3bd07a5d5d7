// The time-stamp regions with their update thread, and the lock and gate icons.
#include "media/osd/osd_icon.h"

#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/clock/app_clock.h"
#include "core/log/app_log.h"
#include "core/settings/app_settings.h"
#include "media/osd/bmp_loader.h"
#include "media/osd/osd_canvas.h"
#include "platform/thread_start.h"

namespace {

// Puts two overlays on the video: a time stamp on regions 4 and 5, redrawn about once a second by
// a detached thread, and two icons on regions 0 to 3. The icon table is filled during static
// initialisation; row r uses handle 2r for its large bitmap and 2r + 1 for its small one. Showing
// an icon hides the other, and OSD_IconTick counts down blinking and display time. Icon state
// changes under g_icon_mu. OSD_RgnInit has to run before regions are registered, as it clears the
// slots.
void fill_table(OSD_ICON_S& t) {
  const uint16_t unused[2][2] = {{1, 0}, {3, 2}};
  const char* files[2][2] = {{"/customer/res/LOCK_L.bmp", "/customer/res/LOCK_S.bmp"},
                             {"/customer/res/GATE_L.bmp", "/customer/res/GATE_S.bmp"}};
  for (int i = 0; i < 2; ++i) {
    auto& r = t.row[i];
    r.shown = 0;
    r.spare0 = 0;
    r.unused[0] = unused[i][0];
    r.unused[1] = unused[i][1];
    r.x[0] = 40, r.x[1] = 20;
    r.y[0] = 50, r.y[1] = 25;
    // Must match the bitmap files, since show_bitmap refuses a picture of another size.
    r.width[0] = r.height[0] = 100;
    r.width[1] = r.height[1] = 50;
    std::snprintf(r.path[0], sizeof r.path[0], "%s", files[i][0]);
    std::snprintf(r.path[1], sizeof r.path[1], "%s", files[i][1]);
    // -1 means no countdown is running.
    r.blink = -1;
    r.display = -1;
  }
  t.count = 2;
}

// Icon rows are shown and hidden by the data-point handlers, the intercom thread and the tick
// thread.
std::recursive_mutex g_icon_mu;

MI_RGN_ChnPort_t vpe_port(int port) {
  return {0, 0, 0, port};
}

// The caller holds g_icon_mu and looks after the blink and display counts. shown is cleared first,
// so after a failure the row counts as hidden and a later show can reuse what is left of its
// regions.
int hide_locked(int row) {
  auto& r = gOsdIcon.row[row];
  r.shown = 0;
  int ret;
  MI_RGN_ChnPort_t p0 = vpe_port(0), p1 = vpe_port(1);
  if ((ret = MI_RGN_DetachFromChn(MI_RGN_HANDLE(2 * row), &p0)) != MI_SUCCESS) return ret;
  if ((ret = MI_RGN_DetachFromChn(MI_RGN_HANDLE(2 * row + 1), &p1)) != MI_SUCCESS) return ret;
  if ((ret = MI_RGN_Destroy(MI_RGN_HANDLE(2 * row))) != MI_SUCCESS) return ret;
  return MI_RGN_Destroy(MI_RGN_HANDLE(2 * row + 1));
}

// One bitmap of an icon: region, attachment and the picture with pure red made transparent.
int show_bitmap(int row, int size) {
  auto& r = gOsdIcon.row[row];
  // size also selects the port: the large bitmap goes to port 0, the small one to port 1.
  int handle = 2 * row + size;
  uint32_t w = r.width[size], h = r.height[size];
  MI_RGN_Attr_t attr{};
  attr.eType = 0;
  attr.stOsdInitParam = {E_MI_RGN_PIXEL_FORMAT_ARGB4444, w, h};
  int ret = MI_RGN_Create(MI_RGN_HANDLE(handle), &attr);
  // A region left from an earlier failed show is used again.
  if (ret != MI_SUCCESS && ret != MI_ERR_EXIST) return ret;
  OSD_RgnRegister(handle, &attr);
  MI_RGN_ChnPort_t port = vpe_port(size);
  MI_RGN_ChnPortParam_t param{1, {r.x[size], r.y[size]}, 100};
  ret = MI_RGN_AttachToChn(MI_RGN_HANDLE(handle), &port, &param);
  if (ret != MI_SUCCESS && ret != MI_ERR_EXIST) return ret;
  uint8_t fh[12], ih[44];
  if (OSD_ReadBMPHeader(r.path[size], fh, ih) != 0) return -1;
  // The buffer holds the row's picture; a file of another size is refused rather than overrun it.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(w) * h * 2]());
  if (!buf) {
    ALOG_ERR("not enough memory to malloc!");
    return -1;
  }
  OSD_SURFACE_S surf{w, h, w * 2, buf.get()};
  if (LoadImageEx(r.path[size], &surf, OSD_PF_4444) != 0) return -1;
  if (surf.width != w || surf.height != h) {
    ALOG_ERR("%s is %ux%u, not %ux%u", r.path[size], surf.width, surf.height, w, h);
    return -1;
  }
  auto* px = reinterpret_cast<uint16_t*>(buf.get());
  // 0xFF00 is opaque pure red in 4-4-4-4; 0x0F00 is the same red with zero alpha. The match is
  // exact, so 0xFE00 stays visible.
  for (size_t i = 0; i < size_t(w) * h; ++i)
    if (px[i] == 0xFF00) px[i] = 0x0F00;
  MI_RGN_Bitmap_t bm{E_MI_RGN_PIXEL_FORMAT_ARGB4444, w, h, buf.get()};
  return MI_RGN_SetBitMap(MI_RGN_HANDLE(handle), &bm);
}

void timestamp_thread() {
  // Linux keeps 15 characters of a thread name, so this one appears as ST_UpdateRgnOsd.
  prctl(PR_SET_NAME, "ST_UpdateRgnOsdProcExt");
  long interval_us = 980000;
  for (;;) {
    // The interval can exceed a second: 1005000 becomes 1 s and 5000 us.
    timeval tv{interval_us / 1000000, interval_us % 1000000};
    // select serves as the sleep. When a signal interrupts it, Linux leaves the remaining time in
    // tv, so the loop sleeps only the rest.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0) {
    }
    timeval start{};
    gettimeofday(&start, nullptr);
    // The stamp shows the same local wall clock that names the recordings.
    char text[64];
    // A failed conversion ends the thread, and the stamps are no longer redrawn.
    if (OSD_StampText(AppWallTime(), text, sizeof text) != 0) {
      std::printf("localtime error\n");
      return;
    }
    // With the watermark off a blank is drawn on the cleared canvas, and the loop goes on, so
    // switching it on takes effect at the next pass.
    const char* shown = gAppSettings.WatermarkOnOff.load() ? text : " ";
    for (int h : {4, 5}) {
      MI_RGN_CanvasInfo_t c{};
      if (OSD_GetCanvas(h, &c) != 0 || !c.virtAddr) continue;
      // Glyphs only set pixels, so the previous second has to be wiped first.
      std::memset(c.virtAddr, 0, size_t(c.u32Height) * c.u32Stride);
      // Region 4 uses the 16x32 font and region 5 the 8x16 one. The 19 characters end at 1 + 19 *
      // 16 + 18 = 323 of 600 pixels, and at 171 of 200.
      OSD_DrawText(h, 0, 0, shown, 0xFFFF, h == 4 ? 1 : 0);
    }
    MI_RGN_UpdateCanvas(4);
    MI_RGN_UpdateCanvas(5);
    timeval end{};
    gettimeofday(&end, nullptr);
    long elapsed = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_usec - start.tv_usec);
    // Only the last two cases survive the alignment below: a pass of a second or more waits 10 ms,
    // and a clock that stood still or went back waits 980 ms.
    interval_us = elapsed > 0 && elapsed < 1000000 ? 1000000 - elapsed
                  : elapsed >= 1000000             ? 10000
                                                   : 980000;
    // Aligned to the second: wake just after the next one starts.
    gettimeofday(&end, nullptr);
    // At 300000 us into the second the wait is 1000000 - 300000 + 5000 = 705000.
    if (elapsed > 0 && elapsed < 1000000) interval_us = 1000000 - end.tv_usec + 5000;
  }
}

}  // namespace

OSD_ICON_S gOsdIcon;

// The full text needs 20 bytes with its terminator; a smaller buffer gets it cut short.
int OSD_StampText(time_t wall, char* text, size_t size) {
  tm t{};
  if (!text || !AppWallTm(wall, &t)) return -1;
  std::snprintf(text, size, "%02d-%02d-%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return 0;
}
// The row last asked for; it is set before the bitmaps load, so it changes even when showing
// fails.
int32_t gOsdIconCurrent = 0;
namespace {
// Has to stay below gOsdIcon: objects in one source file are initialised in order of definition.
const bool g_table_filled = (fill_table(gOsdIcon), true);
}

int OSD_TimeStampInit(void) {
  struct {
    int handle, w, h;
  } regions[2] = {{4, 600, 40}, {5, 200, 40}};
  for (auto& r : regions) {
    MI_RGN_Attr_t attr{};
    attr.stOsdInitParam = {E_MI_RGN_PIXEL_FORMAT_ARGB4444, uint32_t(r.w), uint32_t(r.h)};
    (void)MI_RGN_Create(MI_RGN_HANDLE(r.handle), &attr);
    OSD_RgnRegister(r.handle, &attr);
  }
  // Region 5 is attached twice, to ports 1 and 2. If any attachment fails, the update thread is
  // not started.
  struct {
    int handle, port, x, y;
  } attach[3] = {{4, 0, 20, 10}, {5, 1, 6, 4}, {5, 2, 6, 4}};
  for (auto& a : attach) {
    MI_RGN_ChnPort_t port = vpe_port(a.port);
    MI_RGN_ChnPortParam_t param{1, {uint32_t(a.x), uint32_t(a.y)}, 100};
    if (MI_RGN_AttachToChn(MI_RGN_HANDLE(a.handle), &port, &param) != MI_SUCCESS) return -1;
  }
  return plat::thread_start_detached("ST_UpdateRgnOsdProcExt", timestamp_thread);
}

// blink and display are counted in OSD_IconTick calls, and 0 leaves the present count alone. A row
// already shown returns 0 with its counts unchanged.
int OSD_ShowIcon(int row, int blink, int display) {
  if (row < 0 || row >= icon_rows()) return -1;
  std::lock_guard lock(g_icon_mu);
  auto& r = gOsdIcon.row[row];
  if (r.shown) return 0;
  int other = row == 0 ? 1 : 0;
  if (gOsdIcon.row[other].shown) {
    hide_locked(other);
    // Without this reset the tick would bring the other icon back when its blink count ran out.
    gOsdIcon.row[other].blink = -1;
    gOsdIcon.row[other].display = -1;
  }
  gOsdIconCurrent = row;
  for (int size = 0; size < 2; ++size) {
    int ret = show_bitmap(row, size);
    // shown stays 0 here, and regions already created are picked up by the next attempt.
    if (ret != 0) return ret;
  }
  r.shown = 1;
  if (blink) r.blink = int16_t(blink);
  if (display) r.display = int16_t(display);
  return 0;
}

int OSD_HideIcon(int row) {
  if (row < 0 || row >= icon_rows()) return -1;
  std::lock_guard lock(g_icon_mu);
  return hide_locked(row);
}

void OSD_IconTick(void) {
  std::lock_guard lock(g_icon_mu);
  for (int i = 0; i < icon_rows(); ++i) {
    auto& r = gOsdIcon.row[i];
    // A display of 3 hides the icon on the third call. At -1 neither test applies, so the icon
    // stays.
    int16_t d = r.display;
    if (d > 0) r.display = int16_t(--d);
    if (d == 0) {
      r.display = -1;
      r.blink = -1;
      hide_locked(i);
      continue;
    }
    int16_t b = r.blink;
    if (b > 0) r.blink = int16_t(--b);
    // The first phase lasts as long as the caller's blink, later ones 50 ticks. OSD_ShowIcon locks
    // g_icon_mu again, hence the recursive mutex; passing display 0 keeps the countdown running.
    if (b == 0) {
      if (r.shown)
        hide_locked(i);
      else
        OSD_ShowIcon(i, 50, 0);
      // Set even when showing failed, so the next attempt comes 50 ticks later.
      r.blink = 50;
    }
  }
}
