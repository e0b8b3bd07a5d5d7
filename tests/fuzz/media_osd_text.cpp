// Fuzzes the OSD text path: classification, UTF-8 to GB2312 conversion and drawing with the
// board's bitmap fonts (ASCII and GB2312), installed under a root of its own.
#include <stdlib.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "media/osd/osd_canvas.h"
#include "platform/device_root.h"
#include "platform/soc/mi_rgn.h"
#include "platform/soc/mi_sys.h"
#include "temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (const char* root = fuzz_temp_folder("gw_fuzz_osd")) plat::set_device_root(root);
    MI_SYS_Init();  // the board's resource files (fonts) under that root
    MI_RGN_PaletteTable_t pal{};
    MI_RGN_Init(&pal);
    OSD_RgnInit();
    MI_RGN_Attr_t a{};
    a.stOsdInitParam = {E_MI_RGN_PIXEL_FORMAT_ARGB4444, 64, 32};
    MI_RGN_Create(7, &a);
    OSD_RgnRegister(7, &a);
    MI_RGN_CanvasInfo_t c{};
    OSD_GetCanvas(7, &c);
    return true;
  }();
  (void)ready;
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data),
                   size);  // stops at the first NUL, as C text does
  uint8_t out[2048];
  OSD_TextEncoding(text.c_str());
  OSD_ConvertText(text.c_str(), out, sizeof out);
  OSD_DrawText(7, size % 70 - 3, 0, text.c_str(), 0xFFFF, int(size % 4));
  return 0;
}
