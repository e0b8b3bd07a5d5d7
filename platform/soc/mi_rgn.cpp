// The emulated region unit: each region has a canvas the gateway draws into and the committed
// picture that is blended, ARGB4444 over the scaler port's picture, before the encoder sees it.
#include "platform/soc/mi_rgn.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/soc/soc_internal.h"
#include "platform/soc/soc_trace.h"

namespace plat::soc {
namespace {

// Keeps overlay regions in one table and blends them into pictures on request. A region is created
// after MI_RGN_Init, attached to one or more output ports, and filled either by drawing through
// the pointer from MI_RGN_GetCanvasInfo and then calling MI_RGN_UpdateCanvas, or in one step with
// MI_RGN_SetBitMap. rgn_blend reads just the committed copy, so half-drawn content stays out of
// the video. One mutex guards the table and both buffers' bookkeeping.
constexpr MI_U32 kMaxHandles = 1024;

struct Attachment {
  MI_S32 port;
  MI_RGN_ChnPortParam_t param;
};

struct Region {
  // The stride is in bytes, while w and h are in pixels.
  MI_U32 fmt, w, h, stride;
  std::vector<uint8_t> canvas;     // drawn by the gateway
  std::vector<uint8_t> committed;  // what the video shows
  std::vector<Attachment> attached;
  // A number reported to callers; the pixels themselves live in the canvas vector.
  MI_PHY phys;
};

struct RgnState {
  std::mutex mu;
  bool init = false;
  // Iteration goes by ascending handle, so where regions overlap the higher handle is blended last
  // and ends up on top. The layer parameter plays no part in this.
  std::map<MI_RGN_HANDLE, Region> regions;
  MI_PHY next_phys = 0x60000000;
};

// The state is allocated once and never deleted, so it stays usable by threads still running while
// static objects are destroyed at exit.
RgnState& region_state() {
  static RgnState* s = new RgnState;
  return *s;
}

// Does no bounds check, so the caller must keep x and y inside the picture. Alpha 0 leaves the
// pixel untouched and 15 replaces it.
void blend_pixel(Picture& pic, int x, int y, uint16_t argb) {
  int a = (argb >> 12) & 0xF;
  if (a == 0) return;
  // Multiplying by 17 spreads 4 bits over the full 8-bit range: 0 stays 0 and 15 becomes 255.
  int r = ((argb >> 8) & 0xF) * 17, g = ((argb >> 4) & 0xF) * 17, b = (argb & 0xF) * 17;
  // Gives video-range luma: white is (220 * 255 + 128) / 256 + 16 = 235, black is 16.
  int Y = (66 * r + 129 * g + 25 * b + 128) / 256 + 16;
  uint8_t& py = pic.y[size_t(y) * pic.w + x];
  // Weighted mean in fifteenths: overlay luma 235 at alpha 5 over 100 gives (1175 + 1000) / 15 =
  // 145.
  py = uint8_t((Y * a + py * (15 - a)) / 15);
  // One chroma sample serves a 2x2 block, so just the pixel at even x and even y sets it. Blending
  // all four would apply the alpha repeatedly.
  if ((x & 1) == 0 && (y & 1) == 0) {
    int U = (-38 * r - 74 * g + 112 * b + 128) / 256 + 128,
        V = (112 * r - 94 * g - 18 * b + 128) / 256 + 128;
    size_t ci = size_t(y / 2) * (pic.w / 2) + x / 2;
    pic.u[ci] = uint8_t((U * a + pic.u[ci] * (15 - a)) / 15);
    pic.v[ci] = uint8_t((V * a + pic.v[ci] * (15 - a)) / 15);
  }
}

}  // namespace

// Holds the lock for the whole blend, so a commit, detach or destroy waits until the picture is
// done.
void rgn_blend(MI_U32 port, Picture& pic) {
  std::lock_guard lock(region_state().mu);
  for (auto& [handle, r] : region_state().regions) {
    for (auto& a : r.attached) {
      // Regions in other formats can be created and attached, but are skipped here.
      if (a.port != MI_S32(port) || !a.param.bShow || r.fmt != E_MI_RGN_PIXEL_FORMAT_ARGB4444)
        continue;
      int ox = int(a.param.stPoint.u32X), oy = int(a.param.stPoint.u32Y);
      // Rows and columns past the picture edge are cut off: a region 40 high placed at y = 1060
      // shows 20 rows in a 1080-line picture.
      for (MI_U32 y = 0; y < r.h && oy + int(y) < pic.h; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(&r.committed[size_t(y) * r.stride]);
        for (MI_U32 x = 0; x < r.w && ox + int(x) < pic.w; ++x)
          blend_pixel(pic, ox + int(x), oy + int(y), row[x]);
      }
    }
  }
}

}  // namespace plat::soc

using namespace plat::soc;

// The palette is required and two of its entries are traced, but it is not stored.
MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* palette) {
  if (!palette) return MI_ERR_ILLEGAL_PARAM;
  const auto& e = palette->astElement;
  trace("MI_RGN_Init palette[1]=%u,%u,%u,%u palette[7]=%u,%u,%u,%u", e[1].u8Alpha, e[1].u8Red,
        e[1].u8Green, e[1].u8Blue, e[7].u8Alpha, e[7].u8Red, e[7].u8Green, e[7].u8Blue);
  std::lock_guard lock(region_state().mu);
  region_state().init = true;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_DeInit(void) {
  trace("MI_RGN_DeInit");
  std::lock_guard lock(region_state().mu);
  region_state().init = false;
  // Frees the canvases too, so pointers obtained from MI_RGN_GetCanvasInfo must not be used after
  // this.
  region_state().regions.clear();
  return MI_SUCCESS;
}

MI_S32 MI_RGN_Create(MI_RGN_HANDLE h, const MI_RGN_Attr_t* attr) {
  if (!attr || h >= kMaxHandles) return MI_ERR_ILLEGAL_PARAM;
  const auto& p = attr->stOsdInitParam;
  trace("MI_RGN_Create %u type=%u fmt=%u %ux%u", h, attr->eType, p.ePixelFmt, p.u32Width,
        p.u32Height);
  if (p.u32Width == 0 || p.u32Height == 0 || p.u32Width > 1920 || p.u32Height > 1080)
    return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(region_state().mu);
  if (!region_state().init) return MI_ERR_NOT_PERM;
  if (region_state().regions.count(h)) return MI_ERR_EXIST;
  Region r;
  r.fmt = p.ePixelFmt;
  r.w = p.u32Width;
  r.h = p.u32Height;
  // I4 packs two pixels into a byte, rounded up, so 5 pixels take 3 bytes; other formats are given
  // 2 bytes per pixel.
  r.stride = p.ePixelFmt == E_MI_RGN_PIXEL_FORMAT_I4 ? (p.u32Width + 1) / 2 : p.u32Width * 2;
  // Zero bytes mean alpha 0 in ARGB4444, so a new region is invisible until something is
  // committed.
  r.canvas.assign(size_t(r.stride) * r.h, 0);
  r.committed = r.canvas;
  r.phys = region_state().next_phys;
  region_state().next_phys += 0x100000;
  region_state().regions.emplace(h, std::move(r));
  return MI_SUCCESS;
}

// The attachments and the canvas go with the region, so no detach is needed first, but a canvas
// pointer held by the caller becomes invalid.
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE h) {
  trace("MI_RGN_Destroy %u", h);
  std::lock_guard lock(region_state().mu);
  return region_state().regions.erase(h) ? MI_SUCCESS : MI_ERR_UNEXIST;
}

// Attachments belong to the region, not to the scaler channel, so they outlive a pipeline rebuild.
MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE h, const MI_RGN_ChnPort_t* port,
                          const MI_RGN_ChnPortParam_t* param) {
  if (!port || !param) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_RGN_AttachToChn %u mod=%u dev=%d chn=%d port=%d show=%d (%u,%u) layer=%u", h,
        port->eModId, port->s32DevId, port->s32ChnId, port->s32OutputPortId, param->bShow,
        param->stPoint.u32X, param->stPoint.u32Y, param->u32Layer);
  // Accepts module 0, channel 0 and ports 0 to 3; the device number is traced but not checked.
  if (port->eModId != 0 || port->s32ChnId != 0 || port->s32OutputPortId < 0 ||
      port->s32OutputPortId > 3)
    return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(region_state().mu);
  auto it = region_state().regions.find(h);
  if (it == region_state().regions.end()) return MI_ERR_UNEXIST;
  // A region can be attached once per port. To change its position or visibility there, detach it
  // and attach it again.
  for (auto& a : it->second.attached)
    if (a.port == port->s32OutputPortId) return MI_ERR_EXIST;
  it->second.attached.push_back({port->s32OutputPortId, *param});
  return MI_SUCCESS;
}

// Finds the attachment by output port alone; the other fields of the port struct are not compared.
MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE h, const MI_RGN_ChnPort_t* port) {
  if (!port) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_RGN_DetachFromChn %u port=%d", h, port->s32OutputPortId);
  std::lock_guard lock(region_state().mu);
  auto it = region_state().regions.find(h);
  if (it == region_state().regions.end()) return MI_ERR_UNEXIST;
  auto& v = it->second.attached;
  for (auto a = v.begin(); a != v.end(); ++a) {
    if (a->port == port->s32OutputPortId) {
      v.erase(a);
      return MI_SUCCESS;
    }
  }
  return MI_ERR_UNEXIST;
}

MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE h, MI_RGN_CanvasInfo_t* info) {
  if (!info) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(region_state().mu);
  auto it = region_state().regions.find(h);
  if (it == region_state().regions.end()) return MI_ERR_UNEXIST;
  auto& r = it->second;
  info->phyAddr = r.phys;
  // The caller draws through this pointer after the lock is released. The canvas is never resized,
  // so the pointer stays good until the region is destroyed or the unit is shut down.
  info->virtAddr = r.canvas.data();
  info->u32Width = r.w;
  info->u32Height = r.h;
  info->u32Stride = r.stride;
  info->ePixelFmt = r.fmt;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE h) {
  std::lock_guard lock(region_state().mu);
  auto it = region_state().regions.find(h);
  if (it == region_state().regions.end()) return MI_ERR_UNEXIST;
  // Copies the whole canvas, which keeps its content, so the next drawing can change just a part.
  it->second.committed = it->second.canvas;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_SetBitMap(MI_RGN_HANDLE h, const MI_RGN_Bitmap_t* bm) {
  if (!bm || !bm->pData) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_RGN_SetBitMap %u fmt=%u %ux%u", h, bm->ePixelFormat, bm->u32Width, bm->u32Height);
  std::lock_guard lock(region_state().mu);
  auto it = region_state().regions.find(h);
  if (it == region_state().regions.end()) return MI_ERR_UNEXIST;
  auto& r = it->second;
  // The bitmap may be smaller than the region but must have the same format, since the bytes are
  // copied unconverted.
  if (bm->ePixelFormat != r.fmt || bm->u32Width > r.w || bm->u32Height > r.h)
    return MI_ERR_ILLEGAL_PARAM;
  // Source rows are packed without padding, unlike the region's: a bitmap 100 wide in a 128-wide
  // ARGB4444 region copies 200 bytes to rows 256 bytes apart.
  size_t row =
      r.fmt == E_MI_RGN_PIXEL_FORMAT_I4 ? (bm->u32Width + 1) / 2 : size_t(bm->u32Width) * 2;
  const uint8_t* src = static_cast<const uint8_t*>(bm->pData);
  for (MI_U32 y = 0; y < bm->u32Height; ++y)
    std::memcpy(&r.canvas[size_t(y) * r.stride], src + y * row, row);
  // Commits at once, with no MI_RGN_UpdateCanvas needed. Canvas pixels outside the bitmap are
  // committed as well, including any drawn there but not yet shown.
  r.committed = r.canvas;
  return MI_SUCCESS;
}
