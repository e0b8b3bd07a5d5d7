// The device media's own cost: the stream pump with the encoder stubbed out, its latency from
// encoder output to the hand-off, drawing the time stamp, and motion detection on one pair of
// analysis frames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/cloud/cloud_main.h"
#include "app/cloud/media_glue.h"
#include "app/startup/layer_hooks.h"
#include "bench_temp_dir.h"
#include "core/device_state.h"
#include "media/motion/motion_internal.h"
#include "media/osd/osd_canvas.h"
#include "media/video/video_internal.h"
#include "media/video/video_pipeline.h"
#include "platform/device_root.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/soc_board.h"

namespace {

struct Board {
  Board() {
    root = tmp.path();
    plat::set_device_root(root);
    std::filesystem::create_directories(root + "/dev");
    plat::soc::board_set_manual(true);
    MI_SYS_Init();
    OSD_RgnInit();
    // The pump hands its frames to the real ring buffer, as on the device.
    RegisterLayerHooks();
    VEXO_APP_Set_Media_Info();
    VEXO_APP_Init_Ring_Buffer();
  }
  bench::TempDir tmp{"/tmp/media_bench_"};
  std::string root;
};
Board& board() {
  static Board b;
  return b;
}

// An access unit as the encoder hands it over: SPS, PPS and a 20 kB IDR slice, or a 3 kB P slice.
std::vector<uint8_t> unit(bool idr) {
  std::vector<uint8_t> v;
  auto add = [&](std::initializer_list<uint8_t> head, size_t body) {
    v.insert(v.end(), {0, 0, 0, 1});
    v.insert(v.end(), head);
    v.resize(v.size() + body, 0x5A);
  };
  if (idr) {
    add({0x67, 0x42, 0xC0, 0x1F}, 8);
    add({0x68, 0xCE}, 2);
    add({0x65, 0x88}, 20000);
  } else {
    add({0x41, 0x9A}, 3000);
  }
  return v;
}

void BM_PumpFramesStubbedEncoder(benchmark::State& state) {
  board();
  plat::soc::board_set_encoder_stub(true);
  gVideoSize.in_width = 1920;
  gVideoSize.in_height = 1080;
  VideoInit();
  gMqttOnline = 1;
  gDeviceState.VideoReady = 1;
  auto p = unit(false), i = unit(true);
  int n = 0;
  for (auto _ : state) {
    const auto& u = (n++ % 50 == 0) ? i : p;
    plat::soc::board_venc_inject(0, u.data(), uint32_t(u.size()), (n % 50 == 1) ? 5 : 1);
    plat::soc::board_venc_inject(1, p.data(), uint32_t(p.size()), 1);
    VencPumpOnce();  // a ready channel: select returns at once
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations() * 2), benchmark::Counter::kIsRate);
  VideoDeInit();
  plat::soc::board_set_encoder_stub(false);
}
BENCHMARK(BM_PumpFramesStubbedEncoder)->UseRealTime();

// From the encoder's finished access unit to the ring-buffer hand-off, one frame at a time.
void BM_PumpLatencyEncoderToHandOff(benchmark::State& state) {
  board();
  gVideoSize.in_width = 1920;
  gVideoSize.in_height = 1080;
  plat::soc::board_set_encoder_stub(true);
  VideoInit();
  gMqttOnline = 1;
  gDeviceState.VideoReady = 1;
  auto p = unit(false);
  for (auto _ : state) {
    plat::soc::board_venc_inject(0, p.data(), uint32_t(p.size()), 1);
    VencPumpOnce();
  }
  VideoDeInit();
  plat::soc::board_set_encoder_stub(false);
}
BENCHMARK(BM_PumpLatencyEncoderToHandOff)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OsdDrawTimeStamp(benchmark::State& state) {
  board();
  MI_RGN_Attr_t a{};
  a.stOsdInitParam = {E_MI_RGN_PIXEL_FORMAT_ARGB4444, 600, 40};
  MI_RGN_Create(900, &a);
  OSD_RgnRegister(900, &a);
  MI_RGN_CanvasInfo_t c{};
  OSD_GetCanvas(900, &c);
  for (auto _ : state) {
    std::memset(c.virtAddr, 0, size_t(c.u32Height) * c.u32Stride);
    OSD_DrawText(900, 0, 0, "12-05-2024 08:00:09", 0xFFFF, int(state.range(0)));
    MI_RGN_UpdateCanvas(900);
  }
  MI_RGN_Destroy(900);
}
BENCHMARK(BM_OsdDrawTimeStamp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MotionDetectPerAnalysisFrame(benchmark::State& state) {
  board();
  MotionDetectInit();
  std::vector<uint8_t> fa(480 * 288 * 3 / 2, 100), fb = fa;
  for (int y = 100; y < 200; ++y)
    std::memset(&fb[size_t(y) * 480 + 200], 30, 60);  // a visitor's worth of change
  MI_SYS_BufInfo_t a{}, b{};
  for (auto* f : {&a, &b}) {
    f->u16Width = 480;
    f->u16Height = 288;
    f->u32Stride[0] = f->u32Stride[1] = 480;
  }
  a.pVirAddr[0] = fa.data();
  b.pVirAddr[0] = fb.data();
  for (auto _ : state) benchmark::DoNotOptimize(MotionDetectProc(&a, &b));
  MotionDetectDeInit();
}
BENCHMARK(BM_MotionDetectPerAnalysisFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
