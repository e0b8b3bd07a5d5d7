// The emulated scalers keep their contexts and pictures from frame to frame: nothing of an earlier
// frame or size may show in a later one, and a frame the gateway holds is never written over.
#include <gtest/gtest.h>

#include <vector>

#include "platform/soc/mi_sys.h"
#include "platform/soc/mi_video.h"
#include "platform/soc/picture_source.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_internal.h"

namespace {

using plat::soc::Picture;
using plat::soc::Scaler;

Picture pattern(int w, int h, int seed) {
  Picture p;
  p.alloc(w, h);
  for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = uint8_t(i * 7 + seed);
  for (size_t i = 0; i < p.u.size(); ++i) p.u[i] = uint8_t(i * 3 + seed);
  for (size_t i = 0; i < p.v.size(); ++i) p.v[i] = uint8_t(i * 5 + seed);
  return p;
}

bool same(const Picture& a, const Picture& b) {
  return a.w == b.w && a.h == b.h && a.y == b.y && a.u == b.u && a.v == b.v;
}

// One scaler and one picture through a run of sizes and rectangles give what a fresh scaler
// and a fresh picture give for each step.
TEST(SocScaler, ReusedScalerAndPictureMatchFreshOnes) {
  struct Step {
    int sw, sh, seed, cx, cy, cw, ch, dw, dh;
  };
  const Step steps[] = {
      {64, 48, 1, 0, 0, 64, 48, 32, 24},    // first frame
      {64, 48, 2, 0, 0, 64, 48, 32, 24},    // same sizes, new picture
      {64, 48, 3, 8, 4, 40, 30, 32, 24},    // another rectangle
      {96, 64, 4, 0, 0, 96, 64, 32, 24},    // another input format
      {96, 64, 5, 0, 0, 96, 64, 48, 32},    // another output size
      {96, 64, 6, 200, 0, 16, 16, 48, 32},  // a rectangle outside the input: black
      {96, 64, 7, 0, 0, 96, 64, 48, 32},    // and back
  };
  Scaler kept;
  Picture out;
  for (const auto& s : steps) {
    Picture src = pattern(s.sw, s.sh, s.seed);
    out.reshape(s.dw, s.dh);
    kept.scale(src, s.cx, s.cy, s.cw, s.ch, out);
    Scaler fresh;
    Picture want;
    want.alloc(s.dw, s.dh);
    fresh.scale(src, s.cx, s.cy, s.cw, s.ch, want);
    EXPECT_TRUE(same(out, want)) << "seed " << s.seed;
  }
  Picture black;
  black.alloc(48, 32);
  Picture src = pattern(96, 64, 8);
  kept.scale(src, 200, 0, 16, 16, out);
  EXPECT_TRUE(same(out, black));
}

// An odd input size is drawn on its even part, inside the planes (the address sanitizer watches).
TEST(SocPicture, OddInputSizeStaysInsideThePlanes) {
  plat::soc::PictureSource source;
  source.set_visitor(true);
  Picture pic;
  for (auto [w, h] : {std::pair{65, 49}, std::pair{719, 287}, std::pair{64, 48}}) {
    source.render(3, w, h, pic);
    EXPECT_EQ(pic.w, w & ~1);
    EXPECT_EQ(pic.y.size(), size_t(w & ~1) * size_t(h & ~1));
  }
}

// Input 64x48 -> scaler port 0 at 64x48 -> second scaler at 32x24, two frames deep.
class SocVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::soc::board_set_manual(true);
    MI_VIF_DevAttr_t dev{};
    ASSERT_EQ(MI_VIF_SetDevAttr(0, &dev), MI_SUCCESS);
    ASSERT_EQ(MI_VIF_EnableDev(0), MI_SUCCESS);
    MI_VIF_ChnPortAttr_t vif{};
    vif.stCapRect = {0, 0, 64, 48};
    vif.u16DestWidth = 64;
    vif.u16DestHeight = 48;
    ASSERT_EQ(MI_VIF_SetChnPortAttr(0, 0, &vif), MI_SUCCESS);
    ASSERT_EQ(MI_VIF_EnableChnPort(0, 0), MI_SUCCESS);
    MI_VPE_ChannelAttr_t vpe{};
    vpe.u16MaxW = 64;
    vpe.u16MaxH = 48;
    ASSERT_EQ(MI_VPE_CreateChannel(0, &vpe), MI_SUCCESS);
    ASSERT_EQ(MI_VPE_StartChannel(0), MI_SUCCESS);
    MI_VPE_PortMode_t mode{64, 48, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
    ASSERT_EQ(MI_VPE_SetPortMode(0, 0, &mode), MI_SUCCESS);
    ASSERT_EQ(MI_VPE_EnablePort(0, 0), MI_SUCCESS);
    MI_DIVP_ChnAttr_t divp{};
    divp.u32MaxWidth = 64;
    divp.u32MaxHeight = 48;
    ASSERT_EQ(MI_DIVP_CreateChn(0, &divp), MI_SUCCESS);
    MI_DIVP_OutputPortAttr_t out{32, 24, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
    ASSERT_EQ(MI_DIVP_SetOutputPortAttr(0, &out), MI_SUCCESS);
    ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&divp_port_, 2, 4), MI_SUCCESS);
    ASSERT_EQ(MI_SYS_BindChnPort2(&vif_port_, &vpe_port_, 25, 25, 4, 0), MI_SUCCESS);
    ASSERT_EQ(MI_SYS_BindChnPort2(&vpe_port_, &divp_port_, 25, 25, 1, 0), MI_SUCCESS);
    ASSERT_EQ(MI_DIVP_StartChn(0), MI_SUCCESS);
  }
  void TearDown() override {
    MI_SYS_UnBindChnPort(&vpe_port_, &divp_port_);
    MI_SYS_UnBindChnPort(&vif_port_, &vpe_port_);
    MI_DIVP_DestroyChn(0);
    MI_VPE_DestroyChannel(0);
    MI_VIF_DisableChnPort(0, 0);
    MI_VIF_DisableDev(0);
  }
  std::vector<uint8_t> take(MI_SYS_BUF_HANDLE* handle) {
    MI_SYS_BufInfo_t info{};
    if (MI_SYS_ChnOutputPortGetBuf(&divp_port_, &info, handle) != MI_SUCCESS) return {};
    const auto* p = static_cast<const uint8_t*>(info.pVirAddr[0]);
    return {p, p + size_t(info.u16Width) * info.u16Height * 3 / 2};
  }
  static std::vector<uint8_t> bytes_at(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return {b, b + n};
  }
  MI_SYS_ChnPort_t vif_port_{E_MI_MODULE_ID_VIF, 0, 0, 0};
  MI_SYS_ChnPort_t vpe_port_{E_MI_MODULE_ID_VPE, 0, 0, 0};
  MI_SYS_ChnPort_t divp_port_{E_MI_MODULE_ID_DIVP, 0, 0, 0};
};

TEST_F(SocVideo, HeldFrameKeepsItsBytesWhileLaterFramesComeAndGo) {
  plat::soc::board_video_step(1);
  MI_SYS_BufInfo_t held{};
  MI_SYS_BUF_HANDLE held_handle = 0;
  ASSERT_EQ(MI_SYS_ChnOutputPortGetBuf(&divp_port_, &held, &held_handle), MI_SUCCESS);
  const size_t size = size_t(held.u16Width) * held.u16Height * 3 / 2;
  const auto first = bytes_at(held.pVirAddr[0], size);
  // Later frames: some dropped beyond the depth, some taken and put back.
  for (int i = 0; i < 6; ++i) {
    plat::soc::board_video_step(2);
    MI_SYS_BUF_HANDLE h = 0;
    auto later = take(&h);
    ASSERT_EQ(later.size(), size);
    EXPECT_NE(later, first);  // the picture drifts every frame
    EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(h), MI_SUCCESS);
  }
  EXPECT_EQ(bytes_at(held.pVirAddr[0], size), first);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(held_handle), MI_SUCCESS);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(held_handle), MI_ERR_UNEXIST);
}

}  // namespace
