// The lock and gate status icons burnt into the main and sub streams, and the time-stamp regions.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

typedef struct {
  uint8_t shown;
  uint8_t spare0;
  uint16_t unused[2];
  uint16_t x[2];  // large, small
  uint16_t y[2];
  uint16_t width[2];
  uint16_t height[2];
  char path[2][32];
  std::atomic<int16_t> blink;    // 10 ms ticks, -1 stopped
  std::atomic<int16_t> display;  // 10 ms ticks, -1 stopped
  uint8_t spare1[2];
} OSD_ICON_ROW_S;

typedef struct {
  OSD_ICON_ROW_S row[2];  // 0 lock, 1 gate
  int32_t count;
} OSD_ICON_S;

extern OSD_ICON_S gOsdIcon;
// The table's row count, never more rows than it holds.
inline int icon_rows() {
  return gOsdIcon.count < 0 ? 0 : gOsdIcon.count > 2 ? 2 : int(gOsdIcon.count);
}
extern int32_t gOsdIconCurrent;

int OSD_TimeStampInit(void);
// The stamp's text for a wall time, "DD-MM-YYYY HH:MM:SS"; -1 when the time cannot be broken down.
int OSD_StampText(time_t wall, char* text, size_t size);
int OSD_ShowIcon(int row, int blink, int display);
int OSD_HideIcon(int row);
// One 10 ms tick of the icons' blink and display countdowns (run by the soft-timer thread).
void OSD_IconTick(void);
