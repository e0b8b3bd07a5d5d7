// The emulated video input, scaler and second scaler, and the clock that moves frames through them.
#include "platform/soc/mi_video.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <sys/stat.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/device_root.h"
#include "platform/soc/picture_source.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_internal.h"
#include "platform/soc/soc_trace.h"
#include "platform/thread_start.h"

namespace plat::soc {
namespace {

// Carries one picture at a time from the source through capture, the scaler ports and the second
// scaler, driven by a 40 ms clock or by board_video_step. step_once makes the whole trip under one
// recursive mutex: it renders, crops, scales for a port, blends the regions and passes the result
// to the encoder or to divp_feed as the bindings say. The MI_ calls further down set the state it
// reads. Nothing moves until the input port is enabled, the scaler channel started and the two
// bound.
constexpr int kVpePorts = 4;

struct VpePort {
  MI_VPE_PortMode_t mode{};
  MI_SYS_WindowRect_t crop{};
  bool enabled = false;
};

// What a unit keeps from frame to frame: its picture and its scaler (remade when a size changes).
struct UnitFrame {
  Picture pic;
  Scaler scaler;
};

// nv12 holds w*h luma bytes and then w*h/2 bytes of interleaved U and V: 640x480 takes 307200 +
// 153600 = 460800 bytes.
struct DivpFrame {
  MI_SYS_BUF_HANDLE handle;
  int w, h;
  std::vector<uint8_t> nv12;
  MI_PHY phys;
};

struct VideoState {
  // Recursive because step_once holds it while calling divp_feed, which locks it again.
  std::recursive_mutex mu;  // held while a frame moves through the units
  bool snr_enabled = false;
  bool vif_dev_enabled = false;
  bool vif_dev_attr = false;
  MI_VIF_ChnPortAttr_t vif_port{};
  bool vif_port_attr = false;
  bool vif_port_enabled = false;
  bool vpe_created = false, vpe_started = false;
  MI_VPE_ChannelAttr_t vpe_attr{};
  VpePort ports[kVpePorts];
  bool divp_created = false, divp_started = false;
  MI_DIVP_ChnAttr_t divp_attr{};
  MI_DIVP_OutputPortAttr_t divp_out{};
  // Frames wait here, oldest first, until divp_get_buf moves them to divp_out_with_user. When one
  // is put back, its buffer goes to divp_spare.
  std::deque<DivpFrame> divp_ready;
  std::map<MI_SYS_BUF_HANDLE, DivpFrame> divp_out_with_user;
  std::vector<std::vector<uint8_t>> divp_spare;  // buffers of frames that were put back or dropped
  MI_SYS_BUF_HANDLE next_handle = 1;
  MI_PHY next_phys = 0x40000000;
  PictureSource source;
  Picture input;
  UnitFrame vif, divp;
  UnitFrame port_out[kVpePorts];
  uint64_t frames = 0;
  // Counts the frames offered to a port while it is enabled and bound; take_frame thins the rate
  // by this number.
  uint64_t port_frames[kVpePorts] = {};
  // Atomic because the clock thread and start_video_clock look at these two without relying on the
  // mutex.
  std::atomic<bool> manual{false};
  std::atomic<bool> clock_started{false};
};

VideoState& video_state() {
  static VideoState* s = new VideoState;
  return *s;
}

bool port_ok(MI_U32 chn, MI_U32 port) {
  return chn == 0 && port < kVpePorts;
}

// Passes frame number n of a src_fps stream on to a dst_fps consumer when the consumer's count
// advances.
bool take_frame(uint64_t n, MI_U32 src_fps, MI_U32 dst_fps) {
  if (src_fps == 0 || dst_fps >= src_fps) return true;
  // From 25 to 10 fps, n*10/25 steps from 0 to 1 at frame 2 and from 1 to 2 at frame 4, so two of
  // five frames pass, evenly spread, with no state but the frame number.
  return (n * dst_fps) / src_fps != ((n + 1) * dst_fps) / src_fps;
}

// On the emulated board the scene is scripted with files under the device root: "/dev/visitor"
// present puts the visitor at the door, "/dev/camera.yuv" (I420 frames of the input size) replaces
// the synthetic picture.
void poll_scene_files(VideoState& s) {
  // -1 stands for not polled yet. The variable is guarded by the video mutex, which step_once
  // holds around the call.
  static int last_visitor = -1;
  if (plat::device_root() == "/") return;
  struct stat st {};
  int visitor = stat(plat::device_path("/dev/visitor").c_str(), &st) == 0 ? 1 : 0;
  if (visitor != last_visitor) {
    // Reports changes alone. A first poll that finds no file says nothing, so a visitor placed
    // earlier with board_set_visitor stays.
    if (last_visitor != -1 || visitor) s.source.set_visitor(visitor != 0);
    last_visitor = visitor;
  }
  std::string raw = plat::device_path("/dev/camera.yuv");
  s.source.set_raw_file(stat(raw.c_str(), &st) == 0 ? raw : std::string());
}

// Lock order is the video mutex first, then those of the system unit and the encoder, which are
// taken inside the calls below. Code that holds one of those must not call in here.
void step_once() {
  auto& s = video_state();
  std::lock_guard lock(s.mu);
  if (!s.vif_port_enabled || !s.vpe_started || !bound(E_MI_MODULE_ID_VIF, E_MI_MODULE_ID_VPE))
    return;
  const auto& cap = s.vif_port.stCapRect;
  // The source picture is made just large enough to contain the capture rectangle: 1280x720 at
  // (8,4) asks for 1288x724.
  int in_w = cap.u16X + cap.u16Width, in_h = cap.u16Y + cap.u16Height;
  if (cap.u16Width < 16 || cap.u16Height < 16) return;
  // About once a second at the clock's 25 frames, which keeps the file checks off most frames.
  if (s.frames % 25 == 0) poll_scene_files(s);
  s.source.render(s.frames, in_w, in_h, s.input);
  // A capture of the whole input at its own size is the input itself.
  const Picture* captured = &s.input;
  // The destination is rounded to even before comparing because a Picture has even sides; without
  // that an odd setting would force a needless scaling pass.
  if (cap.u16X != 0 || cap.u16Y != 0 || (s.vif_port.u16DestWidth & ~1) != s.input.w ||
      (s.vif_port.u16DestHeight & ~1) != s.input.h) {
    s.vif.pic.reshape(s.vif_port.u16DestWidth, s.vif_port.u16DestHeight);
    s.vif.scaler.scale(s.input, cap.u16X, cap.u16Y, cap.u16Width, cap.u16Height, s.vif.pic);
    captured = &s.vif.pic;
  }
  ++s.frames;
  for (MI_U32 p = 0; p < kVpePorts; ++p) {
    auto& port = s.ports[p];
    if (!port.enabled || port.mode.u16Width < 16 || port.mode.u16Height < 16) continue;
    // A copy of the list, so binding calls from other threads do not disturb the loops below.
    auto binds = bindings_from(E_MI_MODULE_ID_VPE, 0, 0, p);
    if (binds.empty()) continue;
    // A frame that no bound unit takes at its rate is not made.
    uint64_t n = s.port_frames[p]++;
    // Each binding is judged by the same frame number n, so two consumers of a port can run at
    // different rates.
    std::erase_if(binds, [&](const Binding& b) { return !take_frame(n, b.src_fps, b.dst_fps); });
    if (binds.empty()) continue;
    Picture& out = s.port_out[p].pic;
    out.reshape(port.mode.u16Width, port.mode.u16Height);
    // A crop with a zero side means the whole captured picture.
    if (port.crop.u16Width && port.crop.u16Height)
      s.port_out[p].scaler.scale(*captured, port.crop.u16X, port.crop.u16Y, port.crop.u16Width,
                                 port.crop.u16Height, out);
    else
      s.port_out[p].scaler.scale(*captured, 0, 0, captured->w, captured->h, out);
    // Blended after scaling, so regions are placed in the port's output pixels, and before the
    // hand-over, so every consumer of the port sees them.
    rgn_blend(p, out);
    // Consumers get the picture by reference and must finish with it before returning, since the
    // next frame overwrites it.
    for (auto& b : binds) {
      if (b.dst.eModId == E_MI_MODULE_ID_VENC) venc_feed(b.dst.u32ChnId, out);
      if (b.dst.eModId == E_MI_MODULE_ID_DIVP) divp_feed(out);
    }
  }
}

// Keeps a frame buffer that left the scaler for the next frame, a few at most.
void divp_recycle(VideoState& s, std::vector<uint8_t>&& buf) {
  // With four spares already kept, the buffer is freed when the caller's frame goes away.
  if (s.divp_spare.size() < 4) s.divp_spare.push_back(std::move(buf));
}

}  // namespace

// Fills the picture with video black: luma 16 and neutral chroma 128. Odd sizes are rounded down,
// 1281x721 becoming 1280x720.
void Picture::alloc(int width, int height) {
  w = width & ~1;
  h = height & ~1;
  y.assign(size_t(w) * h, 16);
  u.assign(size_t(w / 2) * (h / 2), 128);
  v.assign(size_t(w / 2) * (h / 2), 128);
}

// Sets the size without clearing. Old pixels may remain, so the caller has to write the whole
// picture afterwards.
void Picture::reshape(int width, int height) {
  w = width & ~1;
  h = height & ~1;
  y.resize(size_t(w) * h);
  u.resize(size_t(w / 2) * (h / 2));
  v.resize(size_t(w / 2) * (h / 2));
}

void Scaler::Free::operator()(SwsContext* ctx) const {
  sws_freeContext(ctx);
}

// Scales a rectangle of src to the full size of dst, which the caller has set beforehand. The
// context is released to sws_getCachedContext because that call either returns it or frees it;
// keeping ownership here would free it twice.
void Scaler::scale(const Picture& src, int cx, int cy, int cw, int ch, Picture& dst) {
  // Even offsets keep the chroma samples, one per 2x2 pixels, in line with the luma.
  cx &= ~1;
  cy &= ~1;
  // Clips to the source: 400 wide at x 1000 in a 1280 wide picture leaves 280. A start beyond the
  // edge gives a negative width and ends in the black picture below.
  cw = std::min(cw, src.w - cx) & ~1;
  ch = std::min(ch, src.h - cy) & ~1;
  if (cw >= 2 && ch >= 2 && dst.w >= 2 && dst.h >= 2) {
    // The same context comes back while the sizes hold; a new size frees it and makes another.
    ctx_.reset(sws_getCachedContext(ctx_.release(), cw, ch, AV_PIX_FMT_YUV420P, dst.w, dst.h,
                                    AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr,
                                    nullptr));
    if (ctx_) {
      // The planes are entered at the crop's corner. For (100,50) in a 640 wide picture luma
      // starts at 50*640+100 = 32100 and chroma at 25*320+50 = 8050.
      const uint8_t* sp[3] = {&src.y[size_t(cy) * src.w + cx],
                              &src.u[size_t(cy / 2) * (src.w / 2) + cx / 2],
                              &src.v[size_t(cy / 2) * (src.w / 2) + cx / 2]};
      int ss[3] = {src.w, src.w / 2, src.w / 2};
      uint8_t* dp[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
      int ds[3] = {dst.w, dst.w / 2, dst.w / 2};
      sws_scale(ctx_.get(), sp, ss, 0, ch, dp, ds);
      return;
    }
  }
  // Reached when the rectangle or target is too small or no context could be made. Black replaces
  // whatever reshape left in the buffer.
  dst.alloc(dst.w, dst.h);
}

// Makes one NV12 frame from a port picture and queues it for divp_get_buf. Locks again, since it
// is called from step_once with the mutex held.
void divp_feed(const Picture& pic) {
  auto& s = video_state();
  std::lock_guard lock(s.mu);
  if (!s.divp_created || !s.divp_started) return;
  int ow = int(s.divp_out.u32Width) & ~1, oh = int(s.divp_out.u32Height) & ~1;
  if (ow < 16 || oh < 16) return;
  const auto& c = s.divp_attr.stCropRect;
  Picture& out = s.divp.pic;
  out.reshape(ow, oh);
  // A zero side in the crop selects the whole picture, as for the scaler ports.
  if (c.u16Width && c.u16Height)
    s.divp.scaler.scale(pic, c.u16X, c.u16Y, c.u16Width, c.u16Height, out);
  else
    s.divp.scaler.scale(pic, 0, 0, pic.w, pic.h, out);
  DivpFrame f{s.next_handle++, ow, oh, {}, s.next_phys};
  s.next_phys += 0x100000;
  // Reusing a returned buffer avoids a new allocation per frame; resize then adapts it if the
  // output size has changed meanwhile.
  if (!s.divp_spare.empty()) {
    f.nv12 = std::move(s.divp_spare.back());
    s.divp_spare.pop_back();
  }
  f.nv12.resize(size_t(ow) * oh * 3 / 2);
  std::memcpy(f.nv12.data(), out.y.data(), out.y.size());
  uint8_t* uv = f.nv12.data() + size_t(ow) * oh;
  // Weaves the two chroma planes into U, V pairs, the order NV12 requires.
  for (size_t i = 0; i < out.u.size(); ++i) {
    uv[2 * i] = out.u[i];
    uv[2 * i + 1] = out.v[i];
  }
  MI_U32 depth = output_depth({E_MI_MODULE_ID_DIVP, 0, 0, 0});
  if (depth == 0) return;  // nobody asked to take frames
  s.divp_ready.push_back(std::move(f));
  // Drops the oldest frames beyond the depth, so a slow reader finds recent pictures. With depth 2
  // a third frame pushes out the first.
  while (s.divp_ready.size() > depth) {
    divp_recycle(s, std::move(s.divp_ready.front().nv12));
    s.divp_ready.pop_front();
  }
}

MI_S32 divp_get_buf(MI_SYS_BufInfo_t* info, MI_SYS_BUF_HANDLE* handle) {
  auto& s = video_state();
  std::lock_guard lock(s.mu);
  if (s.divp_ready.empty()) return MI_ERR_BUF_EMPTY;
  // At most eight frames may be out at once; a reader that does not put them back gets no more.
  if (s.divp_out_with_user.size() >= 8) return MI_ERR_NOBUF;
  DivpFrame f = std::move(s.divp_ready.front());
  s.divp_ready.pop_front();
  // The pointers handed out below stay valid until PutBuf: a map entry does not move when others
  // come or go, and moving the vector kept its storage.
  auto& held = s.divp_out_with_user[f.handle] = std::move(f);
  std::memset(info, 0, sizeof *info);
  info->ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  info->u16Width = MI_U16(held.w);
  info->u16Height = MI_U16(held.h);
  info->pVirAddr[0] = held.nv12.data();
  // Both planes lie in the same buffer, chroma right after w*h luma bytes. The physical addresses
  // use the same offset.
  info->pVirAddr[1] = held.nv12.data() + size_t(held.w) * held.h;
  info->phyAddr[0] = held.phys;
  info->phyAddr[1] = held.phys + MI_PHY(held.w) * held.h;
  info->u32Stride[0] = info->u32Stride[1] = MI_U32(held.w);
  *handle = held.handle;
  return MI_SUCCESS;
}

MI_S32 divp_put_buf(MI_SYS_BUF_HANDLE handle) {
  auto& s = video_state();
  std::lock_guard lock(s.mu);
  auto it = s.divp_out_with_user.find(handle);
  // Only the handle is checked, so frames can still be returned after the channel was stopped or
  // destroyed.
  if (it == s.divp_out_with_user.end()) return MI_ERR_UNEXIST;
  divp_recycle(s, std::move(it->second.nv12));
  s.divp_out_with_user.erase(it);
  return MI_SUCCESS;
}

// Returns 0 if the clock runs already or manual mode makes it unnecessary, otherwise the result of
// starting the thread.
int start_video_clock() {
  auto& s = video_state();
  // The exchange lets a single caller through, so a second thread is not started when the port is
  // enabled again.
  if (s.manual || s.clock_started.exchange(true)) return 0;
  const int r = thread_start_detached("video clock", [] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Deadlines are added up from the previous one and not from the present time, so the time
      // spent in a step does not slow the 25 fps rate.
      next += std::chrono::milliseconds(40);
      // In manual mode the thread keeps ticking but leaves the steps to board_video_step.
      if (!video_state().manual) step_once();
      std::this_thread::sleep_until(next);
      // After falling more than a second behind, the schedule restarts from now; otherwise the
      // missed steps would be run in one burst.
      if (std::chrono::steady_clock::now() > next + std::chrono::seconds(1))
        next = std::chrono::steady_clock::now();
    }
  });
  // Lets a later enable of the port try again.
  if (r != 0) s.clock_started = false;
  return r;
}

void board_set_manual(bool manual) {
  video_state().manual = manual;
}
bool board_manual() {
  return video_state().manual;
}
// Runs the steps on the caller's thread, so their pictures have been through the encoder when it
// returns.
void board_video_step(int n) {
  for (int i = 0; i < n; ++i) step_once();
}
// With a device root other than "/", the next poll in step_once sets the file again from
// /dev/camera.yuv.
void board_set_raw_video(const std::string& path) {
  std::lock_guard lock(video_state().mu);
  video_state().source.set_raw_file(path);
}
// Under a device root other than "/", this holds until a poll finds that the visitor file has
// appeared or gone.
void board_set_visitor(bool present) {
  std::lock_guard lock(video_state().mu);
  video_state().source.set_visitor(present);
}
uint64_t board_video_frames() {
  std::lock_guard lock(video_state().mu);
  return video_state().frames;
}

}  // namespace plat::soc

using namespace plat::soc;

MI_S32 MI_SNR_SetRes(MI_U32 pad, MI_U32 res) {
  trace("MI_SNR_SetRes %u %u", pad, res);
  return pad == 0 ? MI_SUCCESS : MI_ERR_ILLEGAL_PARAM;
}
MI_S32 MI_SNR_Enable(MI_U32 pad) {
  trace("MI_SNR_Enable %u", pad);
  std::lock_guard lock(video_state().mu);
  video_state().snr_enabled = true;
  return MI_SUCCESS;
}
MI_S32 MI_SNR_Disable(MI_U32 pad) {
  trace("MI_SNR_Disable %u", pad);
  std::lock_guard lock(video_state().mu);
  video_state().snr_enabled = false;
  return MI_SUCCESS;
}
MI_S32 MI_SNR_SetOrien(MI_U32 pad, MI_BOOL mirror, MI_BOOL flip) {
  trace("MI_SNR_SetOrien %u %d %d", pad, mirror, flip);
  return MI_SUCCESS;
}
MI_S32 MI_SNR_DeInitDev(void) {
  trace("MI_SNR_DeInitDev");
  return MI_SUCCESS;
}

MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr_t* a) {
  if (!a || dev != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VIF_SetDevAttr %u intf=%u work=%u hdr=%u edge=%u seq=%u order=%u", dev, a->eIntfMode,
        a->eWorkMode, a->eHDRType, a->eClkEdge, a->eDataSeq, a->eBitOrder);
  std::lock_guard lock(video_state().mu);
  video_state().vif_dev_attr = true;
  return MI_SUCCESS;
}
MI_S32 MI_VIF_EnableDev(MI_U32 dev) {
  trace("MI_VIF_EnableDev %u", dev);
  std::lock_guard lock(video_state().mu);
  // The input has to be brought up in order: device attributes, device, port attributes, port. A
  // step out of turn gets NOT_PERM.
  if (!video_state().vif_dev_attr) return MI_ERR_NOT_PERM;
  video_state().vif_dev_enabled = true;
  return MI_SUCCESS;
}
MI_S32 MI_VIF_DisableDev(MI_U32 dev) {
  trace("MI_VIF_DisableDev %u", dev);
  std::lock_guard lock(video_state().mu);
  video_state().vif_dev_enabled = false;
  return MI_SUCCESS;
}
MI_S32 MI_VIF_SetChnPortAttr(MI_U32 chn, MI_U32 port, const MI_VIF_ChnPortAttr_t* a) {
  if (!a || chn != 0 || port != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VIF_SetChnPortAttr %u %u cap=(%u,%u,%u,%u) dst=%ux%u sel=%u scan=%u fmt=%u rate=%u",
        chn, port, a->stCapRect.u16X, a->stCapRect.u16Y, a->stCapRect.u16Width,
        a->stCapRect.u16Height, a->u16DestWidth, a->u16DestHeight, a->eCapSel, a->eScanMode,
        a->ePixFormat, a->eFrameRate);
  std::lock_guard lock(video_state().mu);
  video_state().vif_port = *a;
  video_state().vif_port_attr = true;
  return MI_SUCCESS;
}
MI_S32 MI_VIF_EnableChnPort(MI_U32 chn, MI_U32 port) {
  trace("MI_VIF_EnableChnPort %u %u", chn, port);
  std::lock_guard lock(video_state().mu);
  if (!video_state().vif_dev_enabled || !video_state().vif_port_attr) return MI_ERR_NOT_PERM;
  // Started before the port is marked enabled, so a failure leaves the port off. A new thread's
  // first step waits for the mutex held here.
  if (start_video_clock() != 0) return MI_ERR_NOMEM;
  video_state().vif_port_enabled = true;
  return MI_SUCCESS;
}
MI_S32 MI_VIF_DisableChnPort(MI_U32 chn, MI_U32 port) {
  trace("MI_VIF_DisableChnPort %u %u", chn, port);
  std::lock_guard lock(video_state().mu);
  // The clock goes on ticking; step_once returns early from now on.
  video_state().vif_port_enabled = false;
  return MI_SUCCESS;
}
MI_S32 MI_VIF_DeInitDev(void) {
  trace("MI_VIF_DeInitDev");
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetChannelRotation(MI_U32 chn, MI_U32 rot) {
  trace("MI_VPE_SetChannelRotation %u %u", chn, rot);
  return MI_SUCCESS;
}
MI_S32 MI_VPE_SetChannelParam(MI_U32 chn, const MI_VPE_ChannelPara_t* p) {
  if (!p) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VPE_SetChannelParam %u hdr=%u", chn, p->eHDRType);
  // Before the channel exists the unit refuses its parameters; callers ignore this.
  std::lock_guard lock(video_state().mu);
  return video_state().vpe_created ? MI_SUCCESS : MI_ERR_UNEXIST;
}
MI_S32 MI_VPE_CreateChannel(MI_U32 chn, const MI_VPE_ChannelAttr_t* a) {
  if (!a || chn != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VPE_CreateChannel %u %ux%u fmt=%u mode=%u hdr=%u snr=%u rot=%d", chn, a->u16MaxW,
        a->u16MaxH, a->ePixFmt, a->eRunningMode, a->eHDRType, a->eSensorBindId, a->bRotation);
  std::lock_guard lock(video_state().mu);
  if (video_state().vpe_created) return MI_ERR_EXIST;
  video_state().vpe_created = true;
  video_state().vpe_attr = *a;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_StartChannel(MI_U32 chn) {
  trace("MI_VPE_StartChannel %u", chn);
  std::lock_guard lock(video_state().mu);
  if (!video_state().vpe_created) return MI_ERR_UNEXIST;
  video_state().vpe_started = true;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_StopChannel(MI_U32 chn) {
  trace("MI_VPE_StopChannel %u", chn);
  std::lock_guard lock(video_state().mu);
  if (!video_state().vpe_created) return MI_ERR_UNEXIST;
  video_state().vpe_started = false;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_DestroyChannel(MI_U32 chn) {
  trace("MI_VPE_DestroyChannel %u", chn);
  std::lock_guard lock(video_state().mu);
  if (!video_state().vpe_created) return MI_ERR_UNEXIST;
  video_state().vpe_created = video_state().vpe_started = false;
  // Back to size zero and disabled, so a channel created later does not inherit modes or crops.
  for (auto& p : video_state().ports) p = VpePort{};
  return MI_SUCCESS;
}
MI_S32 MI_VPE_GetPortMode(MI_U32 chn, MI_U32 port, MI_VPE_PortMode_t* m) {
  if (!m || !port_ok(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VPE_GetPortMode %u %u", chn, port);
  std::lock_guard lock(video_state().mu);
  *m = video_state().ports[port].mode;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_SetPortMode(MI_U32 chn, MI_U32 port, const MI_VPE_PortMode_t* m) {
  if (!m || !port_ok(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VPE_SetPortMode %u %u %ux%u fmt=%u comp=%u", chn, port, m->u16Width, m->u16Height,
        m->ePixelFormat, m->eCompressMode);
  std::lock_guard lock(video_state().mu);
  if (!video_state().vpe_created) return MI_ERR_UNEXIST;
  // Applies from the next frame; step_once skips a port with a side under 16.
  video_state().ports[port].mode = *m;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_SetPortCrop(MI_U32 chn, MI_U32 port, const MI_SYS_WindowRect_t* c) {
  if (!c || !port_ok(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VPE_SetPortCrop %u %u (%u,%u,%u,%u)", chn, port, c->u16X, c->u16Y, c->u16Width,
        c->u16Height);
  std::lock_guard lock(video_state().mu);
  // Accepted before the channel exists, unlike the mode.
  video_state().ports[port].crop = *c;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_EnablePort(MI_U32 chn, MI_U32 port) {
  if (!port_ok(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VPE_EnablePort %u %u", chn, port);
  std::lock_guard lock(video_state().mu);
  if (!video_state().vpe_created) return MI_ERR_UNEXIST;
  video_state().ports[port].enabled = true;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_DisablePort(MI_U32 chn, MI_U32 port) {
  if (!port_ok(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VPE_DisablePort %u %u", chn, port);
  std::lock_guard lock(video_state().mu);
  video_state().ports[port].enabled = false;
  return MI_SUCCESS;
}
MI_S32 MI_VPE_DeInitDev(void) {
  trace("MI_VPE_DeInitDev");
  return MI_SUCCESS;
}

MI_S32 MI_DIVP_CreateChn(MI_U32 chn, const MI_DIVP_ChnAttr_t* a) {
  if (!a || chn != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_DIVP_CreateChn %u max=%ux%u crop=(%u,%u,%u,%u) tnr=%u di=%u rot=%u mirror=%d/%d", chn,
        a->u32MaxWidth, a->u32MaxHeight, a->stCropRect.u16X, a->stCropRect.u16Y,
        a->stCropRect.u16Width, a->stCropRect.u16Height, a->eTnrLevel, a->eDiType, a->eRotateType,
        a->bHorMirror, a->bVerMirror);
  std::lock_guard lock(video_state().mu);
  if (video_state().divp_created) return MI_ERR_EXIST;
  video_state().divp_created = true;
  video_state().divp_attr = *a;
  return MI_SUCCESS;
}
MI_S32 MI_DIVP_GetChnAttr(MI_U32 chn, MI_DIVP_ChnAttr_t* a) {
  if (!a || chn != 0) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(video_state().mu);
  if (!video_state().divp_created) return MI_ERR_UNEXIST;
  *a = video_state().divp_attr;
  return MI_SUCCESS;
}
MI_S32 MI_DIVP_SetChnAttr(MI_U32 chn, const MI_DIVP_ChnAttr_t* a) {
  if (!a || chn != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_DIVP_SetChnAttr %u crop=(%u,%u,%u,%u)", chn, a->stCropRect.u16X, a->stCropRect.u16Y,
        a->stCropRect.u16Width, a->stCropRect.u16Height);
  std::lock_guard lock(video_state().mu);
  if (!video_state().divp_created) return MI_ERR_UNEXIST;
  const auto& c = a->stCropRect;
  // The limits come from the new record itself, not from those given at creation. A crop at x
  // 1000, 400 wide, needs a u32MaxWidth of at least 1400.
  if (c.u16X + c.u16Width > a->u32MaxWidth || c.u16Y + c.u16Height > a->u32MaxHeight)
    return MI_ERR_ILLEGAL_PARAM;
  video_state().divp_attr = *a;
  return MI_SUCCESS;
}
MI_S32 MI_DIVP_SetOutputPortAttr(MI_U32 chn, const MI_DIVP_OutputPortAttr_t* a) {
  if (!a || chn != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_DIVP_SetOutputPortAttr %u %ux%u fmt=%u comp=%u", chn, a->u32Width, a->u32Height,
        a->ePixelFormat, a->eCompMode);
  std::lock_guard lock(video_state().mu);
  if (!video_state().divp_created) return MI_ERR_UNEXIST;
  if (a->u32Width == 0 || a->u32Height == 0 || a->u32Width > 1920 || a->u32Height > 1080)
    return MI_ERR_ILLEGAL_PARAM;
  video_state().divp_out = *a;
  // Waiting frames have the old size, so they go; those already with a reader keep their own size
  // and stay valid.
  video_state().divp_ready.clear();
  return MI_SUCCESS;
}
MI_S32 MI_DIVP_StartChn(MI_U32 chn) {
  trace("MI_DIVP_StartChn %u", chn);
  std::lock_guard lock(video_state().mu);
  if (!video_state().divp_created) return MI_ERR_UNEXIST;
  video_state().divp_started = true;
  return MI_SUCCESS;
}
MI_S32 MI_DIVP_StopChn(MI_U32 chn) {
  trace("MI_DIVP_StopChn %u", chn);
  std::lock_guard lock(video_state().mu);
  if (!video_state().divp_created) return MI_ERR_UNEXIST;
  video_state().divp_started = false;
  // A reader finds nothing stale after a restart. Frames it still holds are not touched.
  video_state().divp_ready.clear();
  return MI_SUCCESS;
}
MI_S32 MI_DIVP_DestroyChn(MI_U32 chn) {
  trace("MI_DIVP_DestroyChn %u", chn);
  std::lock_guard lock(video_state().mu);
  if (!video_state().divp_created) return MI_ERR_UNEXIST;
  video_state().divp_created = video_state().divp_started = false;
  video_state().divp_ready.clear();
  return MI_SUCCESS;
}
MI_S32 MI_DIVP_DeInitDev(void) {
  trace("MI_DIVP_DeInitDev");
  return MI_SUCCESS;
}
