// The emulated image-analysis engine, computed on the pictures' virtual addresses.
#include "platform/soc/mi_ive.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/soc/soc_trace.h"

namespace {
// Computes block differences and YUV to RGB conversion on the CPU, in buffers the caller supplies.
// A handle is nothing more than a number in a mutex-guarded set: it must be created before either
// operation accepts it, and it carries no settings between calls. Results are complete when a call
// returns, and the last flag of both operations is ignored.
std::mutex g_mu;
std::set<MI_IVE_HANDLE> g_handles;

// The lock covers the lookup alone, so the pixel loops run without it and several calls can
// compute at once.
bool have(MI_IVE_HANDLE h) {
  std::lock_guard lock(g_mu);
  return g_handles.count(h) != 0;
}
// Clamping must come before the narrowing, which would wrap: luma 255 with neutral chroma gives
// 278, stored as 255 rather than 22.
uint8_t clamp8(int v) {
  return uint8_t(std::clamp(v, 0, 255));
}
}  // namespace

using namespace plat::soc;

MI_S32 MI_IVE_Create(MI_IVE_HANDLE h) {
  trace("MI_IVE_Create %d", h);
  std::lock_guard lock(g_mu);
  return g_handles.insert(h).second ? MI_SUCCESS : MI_ERR_EXIST;
}

MI_S32 MI_IVE_Destroy(MI_IVE_HANDLE h) {
  trace("MI_IVE_Destroy %d", h);
  std::lock_guard lock(g_mu);
  return g_handles.erase(h) ? MI_SUCCESS : MI_ERR_UNEXIST;
}

MI_S32 MI_IVE_Sad(MI_IVE_HANDLE h, const MI_IVE_SrcImage_t* a, const MI_IVE_SrcImage_t* b,
                  MI_IVE_DstImage_t* sad, MI_IVE_DstImage_t* thr, const MI_IVE_SadCtrl_t* ctrl,
                  MI_BOOL) {
  if (!a || !b || !sad || !thr || !ctrl || !have(h)) return MI_ERR_ILLEGAL_PARAM;
  if (!a->apu8VirAddr[0] || !b->apu8VirAddr[0] || !sad->apu8VirAddr[0] || !thr->apu8VirAddr[0])
    return MI_ERR_ILLEGAL_PARAM;
  // Strides are compared with widths in pixels, and 8x8 blocks (mode 1) are the one mode accepted.
  if (ctrl->eMode != 1 || a->azu16Stride[0] < a->u16Width || b->azu16Stride[0] < b->u16Width)
    return MI_ERR_NOT_SUPPORT;
  // Blocks covered by both pictures; map entries beyond them stay at the minimum value.
  int bw = std::min(a->u16Width, b->u16Width) / 8, bh = std::min(a->u16Height, b->u16Height) / 8;
  // The loops run over the area both output maps share, not over the picture's blocks, so map
  // entries past the picture are written too.
  int mw = std::min<int>(sad->u16Width, thr->u16Width),
      mh = std::min<int>(sad->u16Height, thr->u16Height);
  for (int by = 0; by < mh; ++by) {
    // The SAD stride counts 16-bit entries, hence the doubling to bytes; the threshold map has one
    // byte per entry.
    uint16_t* srow =
        reinterpret_cast<uint16_t*>(sad->apu8VirAddr[0] + size_t(by) * sad->azu16Stride[0] * 2);
    uint8_t* trow = thr->apu8VirAddr[0] + size_t(by) * thr->azu16Stride[0];
    for (int bx = 0; bx < mw; ++bx) {
      uint32_t sum = 0;
      if (bx < bw && by < bh) {
        for (int y = 0; y < 8; ++y) {
          const uint8_t* pa = a->apu8VirAddr[0] + size_t(by * 8 + y) * a->azu16Stride[0] + bx * 8;
          const uint8_t* pb = b->apu8VirAddr[0] + size_t(by * 8 + y) * b->azu16Stride[0] + bx * 8;
          for (int x = 0; x < 8; ++x) sum += uint32_t(std::abs(int(pa[x]) - int(pb[x])));
        }
      }
      // The largest possible sum is 64 * 255 = 16320, so the value fits 16 bits without loss.
      srow[bx] = uint16_t(std::min<uint32_t>(sum, 0xFFFF));
      // Coverage is tested again because an uncovered block has sum 0, which would pass a
      // threshold of 0.
      trow[bx] = (bx < bw && by < bh && sum >= ctrl->u16Thr) ? ctrl->u8MaxVal : ctrl->u8MinVal;
    }
  }
  return MI_SUCCESS;
}

MI_S32 MI_IVE_Csc(MI_IVE_HANDLE h, const MI_IVE_SrcImage_t* src, MI_IVE_DstImage_t* dst,
                  const MI_IVE_CscCtrl_t* ctrl, MI_BOOL) {
  if (!src || !dst || !ctrl || !have(h)) return MI_ERR_ILLEGAL_PARAM;
  if (src->eType != E_MI_IVE_IMAGE_TYPE_YUV420SP || dst->eType != E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE)
    return MI_ERR_NOT_SUPPORT;
  if (!src->apu8VirAddr[0] || !src->apu8VirAddr[1] || !dst->apu8VirAddr[0])
    return MI_ERR_ILLEGAL_PARAM;
  // A destination larger than the source is accepted, and its extra pixels are left as they were.
  if (dst->u16Width < src->u16Width || dst->u16Height < src->u16Height ||
      dst->azu16Stride[0] < dst->u16Width)
    return MI_ERR_ILLEGAL_PARAM;
  for (int y = 0; y < src->u16Height; ++y) {
    const uint8_t* yr = src->apu8VirAddr[0] + size_t(y) * src->azu16Stride[0];
    // Chroma has half the rows, so picture rows 6 and 7 both read chroma row 3.
    const uint8_t* cr = src->apu8VirAddr[1] + size_t(y / 2) * src->azu16Stride[1];
    uint8_t* out = dst->apu8VirAddr[0] + size_t(y) * dst->azu16Stride[0] * 3;
    for (int x = 0; x < src->u16Width; ++x) {
      // Clearing the low bit of x finds the pair shared by two pixels: x = 4 and x = 5 both take U
      // from byte 4 and V from byte 5.
      int c = int(yr[x]) - 16, d = int(cr[(x & ~1)]) - 128, e = int(cr[(x & ~1) + 1]) - 128;
      // The factors are scaled by 256 and 128 rounds the shift. With neutral chroma, luma 16 gives
      // 0 and luma 235 gives (298 * 219 + 128) >> 8 = 255. Bytes are stored in the order R, G, B.
      out[3 * x] = clamp8((298 * c + 409 * e + 128) >> 8);
      out[3 * x + 1] = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
      out[3 * x + 2] = clamp8((298 * c + 516 * d + 128) >> 8);
    }
  }
  return MI_SUCCESS;
}
