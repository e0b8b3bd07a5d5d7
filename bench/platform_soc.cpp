// The emulated SoC's own cost per video frame at the gateway's 1080p geometry: input picture,
// three scaler ports (1280x720, 640x360, 640x360 taking 10 of 25 frames) and the second scaler
// (480x288 from the second port), without the encoders.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_temp_dir.h"
#include "platform/device_root.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/mi_video.h"
#include "platform/soc/soc_board.h"

namespace {

constexpr MI_U32 kNv12 = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;

struct Board {
  Board() {
    root = tmp.path();
    plat::set_device_root(root);
    plat::soc::board_set_manual(true);
    MI_VIF_DevAttr_t dev{};
    MI_VIF_SetDevAttr(0, &dev);
    MI_VIF_EnableDev(0);
    MI_VIF_ChnPortAttr_t vif{};
    vif.stCapRect = {0, 0, 1920, 1080};
    vif.u16DestWidth = 1920;
    vif.u16DestHeight = 1080;
    MI_VIF_SetChnPortAttr(0, 0, &vif);
    MI_VIF_EnableChnPort(0, 0);
    MI_VPE_ChannelAttr_t vpe{};
    vpe.u16MaxW = 1920;
    vpe.u16MaxH = 1080;
    MI_VPE_CreateChannel(0, &vpe);
    MI_VPE_StartChannel(0);
    const MI_VPE_PortMode_t modes[3] = {
        {1280, 720, kNv12, 0}, {640, 360, kNv12, 0}, {640, 360, kNv12, 0}};
    const MI_U32 rates[3] = {25, 25, 10};
    MI_SYS_ChnPort_t vif_port{E_MI_MODULE_ID_VIF, 0, 0, 0};
    MI_SYS_ChnPort_t vpe_chn{E_MI_MODULE_ID_VPE, 0, 0, 0};
    MI_SYS_BindChnPort2(&vif_port, &vpe_chn, 25, 25, 4, 0);
    for (MI_U32 p = 0; p < 3; ++p) {
      MI_VPE_SetPortMode(0, p, &modes[p]);
      MI_VPE_EnablePort(0, p);
      // Encoder inputs nobody has created: the frames are made and dropped there.
      MI_SYS_ChnPort_t src{E_MI_MODULE_ID_VPE, 0, 0, p};
      MI_SYS_ChnPort_t enc{E_MI_MODULE_ID_VENC, 0, p, 0};
      MI_SYS_BindChnPort2(&src, &enc, 25, rates[p], 1, 0);
    }
    MI_DIVP_ChnAttr_t divp{};
    divp.u32MaxWidth = 640;
    divp.u32MaxHeight = 360;
    divp.stCropRect = {0, 0, 640, 360};
    MI_DIVP_CreateChn(0, &divp);
    MI_DIVP_OutputPortAttr_t out{480, 288, kNv12, 0};
    MI_DIVP_SetOutputPortAttr(0, &out);
    MI_SYS_ChnPort_t sub{E_MI_MODULE_ID_VPE, 0, 0, 1};
    MI_SYS_ChnPort_t divp_port{E_MI_MODULE_ID_DIVP, 0, 0, 0};
    MI_SYS_SetChnOutputPortDepth(&divp_port, 2, 5);
    MI_SYS_BindChnPort2(&sub, &divp_port, 25, 25, 1, 0);
    MI_DIVP_StartChn(0);
  }
  bench::TempDir tmp{"/tmp/soc_bench_"};
  std::string root;
};

void BM_EmulatedVideoFrame(benchmark::State& state) {
  static Board board;
  for (auto _ : state) plat::soc::board_video_step(1);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EmulatedVideoFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
