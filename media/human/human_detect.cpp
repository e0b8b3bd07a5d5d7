// Human detection on the changed region of two analysis frames, and the hysteresis of the human
// state.
#include "media/human/human_detect.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log/app_log.h"
#include "media/human/human_internal.h"
#include "media/motion/ive_image.h"
#include "media/motion/motion_internal.h"

NETWORK_CONFIG_S gHumanNetConfig{288, 480, 0.4f, 0.5f, 1, 5, 0};

namespace {

constexpr MI_IVE_HANDLE kHdHandle = 2;
constexpr int kW = 480, kH = 288;  // the analysis picture and the RGB buffer

std::atomic<uint8_t> g_human_state{0};
uint8_t g_empty_count = 0;  // the motion thread only
MI_IVE_Image_t g_rgb{};
NETWORK_HANDLE_S* g_net = nullptr;
// The third field is the block threshold. At 960, against the 2880 to 8160 of
// MotionDetectSetSensitivity, weaker changes already count towards the region.
MI_IVE_SadCtrl_t g_roi_ctrl{1, 0, 960, 0, 255};

int round32(int v) {
  return (v + 31) / 32 * 32;
}

// Grows the inclusive range lo..hi by 2 x pad. Near one border, the growth that does not fit moves
// to the other side: 8..47 with pad 12 and size 480 becomes 0..63, so 40 pixels still become 64.
// When neither side has room, the whole range is taken.
void widen(int& lo, int& hi, int pad, int size) {
  if (lo < pad && hi + pad > size) {
    lo = 0;
    hi = size - 1;
  } else if (lo < pad) {
    hi = hi + 2 * pad - lo;
    lo = 0;
  } else if (hi + pad < size) {
    lo -= pad;
    hi += pad;
  } else {
    lo = lo - 2 * pad - hi + (size - 1);
    hi = size - 1;
  }
  lo = std::clamp(lo, 0, size - 1);
  hi = std::clamp(hi, lo, size - 1);
}

}  // namespace

NETWORK_HANDLE_S* HumanDetectHandle(void) {
  return g_net;
}
void HumanDetectSetHandle(NETWORK_HANDLE_S* handle) {
  g_net = handle;
}

// Bottom and right are exclusive until the end: changed rows 5 to 7 give top 5 and bottom 8, grown
// to 4 and 9, hence y1 = 32 and y2 = 71. An empty map keeps the full starting range, so it returns
// 0 like a fully changed one when the map spans the frame.
int HumanRoiFromMap(const uint8_t* map, int stride, int mw, int mh, int fw, int fh, HD_ROI_S* roi) {
  auto row_nz = [&](int r) {
    for (int c = 0; c < mw; ++c)
      if (map[size_t(r) * stride + c]) return true;
    return false;
  };
  auto col_nz = [&](int c) {
    for (int r = 0; r < mh; ++r)
      if (map[size_t(r) * stride + c]) return true;
    return false;
  };
  int top = 0, bottom = mh, left = 0, right = mw;
  for (int r = 0; r < mh; ++r)
    if (row_nz(r)) {
      top = r;
      break;
    }
  for (int r = mh - 1; r >= 0; --r)
    if (row_nz(r)) {
      bottom = r + 1;
      break;
    }
  for (int c = 0; c < mw; ++c)
    if (col_nz(c)) {
      left = c;
      break;
    }
  for (int c = mw - 1; c >= 0; --c)
    if (col_nz(c)) {
      right = c + 1;
      break;
    }
  if (top > 0) --top;
  if (left > 0) --left;
  if (bottom < mh) ++bottom;
  if (right < mw) ++right;
  roi->x1 = left * 8;
  roi->x2 = right * 8 - 1;
  roi->y1 = top * 8;
  roi->y2 = bottom * 8 - 1;
  return (roi->x1 == 0 && roi->y1 == 0 && roi->x2 + 1 == fw && roi->y2 + 1 == fh) ? 0 : 1;
}

// Half of the missing pixels goes to each side. Regions from HumanRoiFromMap are multiples of 8
// long, so the half is exact: 40 wide needs 24 more and px is 12.
void HumanRoiPad(HD_ROI_S* r) {
  int w = r->x2 - r->x1 + 1, h = r->y2 - r->y1 + 1;
  int px = w % 32 ? (round32(w) - w) / 2 : 0, py = h % 32 ? (round32(h) - h) / 2 : 0;
  widen(r->x1, r->x2, px, kW);
  widen(r->y1, r->y2, py, kH);
}

int HumanDetectInit(void) {
  int ret = MI_IVE_Create(kHdHandle);
  if (ret != MI_SUCCESS) {
    ALOG_ERR("Could not create IVE handle");
    return ret;
  }
  std::memset(&g_rgb, 0, sizeof g_rgb);
  // A failed allocation does not end the set-up: HumanDetectProc then finds no buffer address and
  // reports 0 boxes.
  if (IveImageAlloc(&g_rgb, E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE, kW, kW, kH) != 0)
    std::printf("[%s %d] Could not allocate MVE image\n", __func__, __LINE__);
  gHumanNetConfig = {288, 480, 0.4f, 0.5f, 1, 5, 0};
  if (!g_net && Init_Network(&g_net, &gHumanNetConfig) != 0) {
    ALOG_ERR("[HD] Could not create Network handle");
    return -1;
  }
  g_roi_ctrl = {1, 0, 960, 0, 255};
  return 0;
}

int HumanDetectDeInit(void) {
  if (g_rgb.apu8VirAddr[0]) IveImageFree(&g_rgb);
  if (g_net) Release_Network(&g_net);
  MI_IVE_Destroy(kHdHandle);
  return 0;
}

// Block differences of the two frames give the changed region, which is cut from frame b,
// converted to RGB and run through the network. Failures to allocate or compare count as no boxes,
// not as a negative result.
int HumanDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b) {
  if (!a || !b || !g_net || !g_rgb.apu8VirAddr[0])
    return 0;  // no detector: human detection is absent
  int W = a->u16Width, H = a->u16Height, Hp = round32(H);
  // The RGB buffer and the region search are sized for the 480x288 analysis picture.
  if (W > kW || Hp > kH || W < 32 || W != b->u16Width || H != b->u16Height) return 0;
  uint16_t mw = uint16_t(W / 8), mh = uint16_t(Hp / 8);
  MI_IVE_Image_t sad{}, map{};
  if (IveImageAlloc(&sad, E_MI_IVE_IMAGE_TYPE_U16C1, mw, mw, mh) != 0) {
    std::printf("Can't allocate output buffer 0\n");
    return 0;
  }
  if (IveImageAlloc(&map, E_MI_IVE_IMAGE_TYPE_U8C1, mw, mw, mh) != 0) {
    std::printf("Can't allocate output buffer 1\n");
    IveImageFree(&sad);
    return 0;
  }
  int boxes = 0;
  MI_IVE_Image_t ia = MotionLumaImage(a, uint16_t(H)), ib = MotionLumaImage(b, uint16_t(H));
  int ret = MI_IVE_Sad(kHdHandle, &ia, &ib, &sad, &map, &g_roi_ctrl, 0);
  HD_ROI_S roi{};
  if (ret != MI_SUCCESS) {
    std::printf("MI_IVE_Sad() return ERROR 0x%X\n", unsigned(ret));
    std::printf("MD_frame_difference is failed!\n");
  } else if (HumanRoiFromMap(map.apu8VirAddr[0], map.azu16Stride[0], mw, mh, W, Hp, &roi) == 1) {
    HumanRoiPad(&roi);
    // HumanRoiPad widens within 480x288, but a detection zone can make the frame smaller, so the
    // region is cut back to it.
    roi.x2 = std::min(roi.x2, W - 1);
    roi.y2 = std::min(roi.y2, H - 1);
    int w = roi.x2 - roi.x1 + 1, h = roi.y2 - roi.y1 + 1;
    if (w > 0 && h > 0) {
      MI_IVE_Image_t src{};
      src.eType = E_MI_IVE_IMAGE_TYPE_YUV420SP;
      src.apu8VirAddr[0] = static_cast<MI_U8*>(b->pVirAddr[0]) + size_t(W) * roi.y1 + roi.x1;
      // One chroma row covers two luma rows, hence half of y1; x1 is made even so that the offset
      // starts on a whole chroma pair.
      src.apu8VirAddr[1] =
          static_cast<MI_U8*>(b->pVirAddr[1]) + size_t(W) * roi.y1 / 2 + (roi.x1 & ~1);
      src.aphyPhyAddr[0] = b->phyAddr[0] + MI_PHY(W) * roi.y1 + roi.x1;
      src.aphyPhyAddr[1] = b->phyAddr[1] + MI_PHY(W) * roi.y1 / 2 + (roi.x1 & ~1);
      src.azu16Stride[0] = src.azu16Stride[1] = MI_U16(W);
      src.u16Width = MI_U16(w);
      src.u16Height = MI_U16(h);
      // The copy shares g_rgb's buffer but takes the region's size; g_rgb itself keeps the
      // dimensions from which IveImageFree works out what to free.
      MI_IVE_Image_t dst = g_rgb;
      dst.u16Width = MI_U16(w);
      dst.u16Height = MI_U16(h);
      dst.azu16Stride[0] = MI_U16(w);
      MI_IVE_CscCtrl_t csc{0};
      if ((ret = MI_IVE_Csc(kHdHandle, &src, &dst, &csc, 1)) != MI_SUCCESS)
        std::printf("[MVE] MI_IVE_CSC error!!! ret[0x%x]\n", unsigned(ret));
      gHumanNetConfig.height = round32(h);
      gHumanNetConfig.width = round32(w);
      if (Forward_Network(g_net, g_rgb.apu8VirAddr[0], h, w, 3) != 0)
        ALOG_ERR("[HD] Forward error!!!");
      else
        boxes = GetBBox(g_net, h, w);
    }
  }
  IveImageFree(&sad);
  IveImageFree(&map);
  return boxes < 0 ? 0 : boxes;
}

// One result above 0 sets the state at once; clearing it takes 21 zeros in a row.
// MotionDetectCycle skips the detector while the state is 1 and passes 0, so a detection holds for
// 21 further cycles before the network runs again.
void SetHumanFliterResult(uint8_t n) {
  if (n == g_human_state) g_empty_count = 0;
  if (n > 0) {
    g_empty_count = 0;
    g_human_state = 1;
    ALOG_INFO("Detect Human");
  } else {
    if (++g_empty_count > 20) {
      g_human_state = 0;
      g_empty_count = 0;
      ALOG_INFO("No Detect Human");
    }
  }
}

uint8_t GetHumanFliterResult(void) {
  return g_human_state;
}
