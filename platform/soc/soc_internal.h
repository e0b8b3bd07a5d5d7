// What the emulated SoC units share among themselves (not for the gateway's code).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/soc/mi_types.h"

struct SwsContext;

namespace plat::soc {

// A planar 4:2:0 picture (I420) as it moves between the emulated units.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  // Sizes the planes for width x height (rounded down to even) and paints them black.
  void alloc(int width, int height);
  // Sizes the planes and leaves what they hold, for a unit that writes every byte each frame.
  void reshape(int width, int height);
};

// A unit's scaler: keeps its libswscale context from frame to frame while the sizes hold.
class Scaler {
 public:
  // Scales src (a sub-rectangle of it, in pixels) into dst's size; dst turns black when the
  // rectangle is empty.
  void scale(const Picture& src, int cx, int cy, int cw, int ch, Picture& dst);

 private:
  struct Free {
    void operator()(SwsContext* ctx) const;
  };
  std::unique_ptr<SwsContext, Free> ctx_;
};

// Bindings made with MI_SYS_BindChnPort2.
struct Binding {
  MI_SYS_ChnPort_t src, dst;
  MI_U32 src_fps, dst_fps, type, param;
};
std::vector<Binding> bindings_from(MI_U32 mod, MI_U32 dev, MI_U32 chn, MI_U32 port);
bool bound(MI_U32 src_mod, MI_U32 dst_mod);
MI_U32 output_depth(const MI_SYS_ChnPort_t& port);

// Units fed by the scaler.
void venc_feed(MI_U32 chn, const Picture& pic);
void divp_feed(const Picture& pic);
MI_S32 divp_get_buf(MI_SYS_BufInfo_t* info, MI_SYS_BUF_HANDLE* handle);
MI_S32 divp_put_buf(MI_SYS_BUF_HANDLE handle);
// Blends the regions attached to scaler port `port` into the picture.
void rgn_blend(MI_U32 port, Picture& pic);
// Looks up a media-heap block by a virtual address inside it (for the analysis engine).
void* mma_virt(MI_PHY phys);

// Copies the board's resource files under the device root when they are missing.
void install_resources();
// Starts the real-time video and audio clocks unless the board runs on the manual clock: 0, or
// -1 when no thread can be had (the next enable tries again).
int start_video_clock();
int start_audio_clock();

}  // namespace plat::soc
