// Input geometry, the pipeline's set-up and tear-down, the rebuild, media start-up and snapshots.
#include "media/video/video_pipeline.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/log/app_log.h"
#include "media/audio/audio.h"
#include "media/common/media_shell.h"
#include "media/motion/motion_detect.h"
#include "media/osd/osd_canvas.h"
#include "media/osd/osd_icon.h"
#include "media/record/mp4_recorder.h"
#include "media/video/media_helpers.h"
#include "media/video/video_internal.h"
#include "platform/soc/mi_audio.h"
#include "platform/soc/mi_sys.h"
#include "platform/thread_start.h"

// Builds and tears down the capture chain: VIF input, VPE scaler, the encoder channels of this
// table and the DIVP analysis scaler. SysInit comes first: it opens the SoC, seeds 1920x1080 in
// gVideoSize and starts the pump and format watcher threads. SetVideoDynamicsInfo turns format
// codes into a new gVideoSize, which VideoInit copies under gVideoSizeMu when it builds the chain.
// VideoReInit applies a changed size by a full tear-down and rebuild while the pump stays out of
// the encoders. Links are made from the input towards the encoders and removed in the opposite
// direction.
const VENC_CHN_CFG_S gVencChnCfg[3] = {
    {1, 0, 0, 0, 0, E_MI_VENC_MODTYPE_H264E, 2.0f, 1280, 720, 0, 0, 0, 0, {}, MEDIA_BIND_FRAME},
    {1, 0, 0, 1, 1, E_MI_VENC_MODTYPE_H264E, 2.0f, 640, 360, 0, 0, 0, 0, {}, MEDIA_BIND_FRAME},
    {1, 0, 0, 2, 2, E_MI_VENC_MODTYPE_JPEGE, 10.0f, 640, 360, 0, 0, 0, 0, {}, MEDIA_BIND_FRAME},
};

VIDEO_SIZE_S gVideoSize;
// Three pairs: input at 0, record size at 2, rate at 4. The odd slot after each holds the code
// that SetVideoDynamicsInfo last applied.
uint8_t gVideoFmtCode[6];
std::atomic<uint8_t> gCaptureRequest{0};
char gCapturePath[128];
RECORD_FILE_NAME_S gCaptureFileName;

std::atomic<uint8_t> gVencThreadRun{0};
std::atomic<uint8_t> gVideoReInit{0};
std::atomic<uint8_t> gVideoFmtChanging{0};
std::atomic<uint8_t> gVideoLossCount{0};
std::atomic<uint8_t> gSensorFmtRun{1};
std::mutex gCaptureMu;
std::mutex gVideoSizeMu;

namespace {

// Frame rates for codes 0 to 4, so code 2 gives 15. Used only for a nonzero type.
constexpr int kRateTable[5] = {5, 10, 15, 20, 25};

// Both need a join before the process destroys them, because destroying a joinable std::thread
// calls std::terminate.
std::thread g_pump, g_fmt;

struct Size {
  uint16_t w, h;
};

// A zero size means "as large as the input"; SetVideoDynamicsInfo fills it in.
Size record_size_of(uint8_t code) {
  switch (code) {
    case 0:
      return {640, 480};
    case 1:
      return {1280, 720};
    case 2:
      return {1920, 1080};
    default:
      return {0, 0};
  }
}

}  // namespace

// Reads the codes in the even slots and publishes the resulting geometry under the lock. It
// touches no hardware: the new size takes effect at the next VideoInit. The low-line inputs (288
// or 240 lines) force a 640x480 recording whatever the record code says.
void SetVideoDynamicsInfo(int type) {
  uint8_t in = gVideoFmtCode[0], rec = gVideoFmtCode[2], rate = gVideoFmtCode[4];
  Size input{0, 0}, record = record_size_of(rec);
  switch (in) {
    case 0:
    case 3:
      input = {1280, 720};
      // Keeps the recording no larger than the input: record code 2 would otherwise ask for
      // 1920x1080 from a 1280x720 picture.
      if (rec > 1) record = {1280, 720};
      break;
    case 1:
      input = {960, 288};
      record = {640, 480};
      break;
    case 2:
      input = {960, 240};
      record = {640, 480};
      break;
    case 4:
      input = {1920, 1080};
      break;
    case 5:
      input = {1920, 288};
      record = {640, 480};
      break;
    case 6:
      input = {1920, 240};
      record = {640, 480};
      break;
    default:
      break;
  }
  // Input code 4 with a record code above 2 arrives here with zeros and records at 1920x1080.
  if (record.w == 0) record.w = input.w;
  if (record.h == 0) record.h = input.h;
  ALOG_INFO("sensor w:%d h:%d", input.w, input.h);
  ALOG_INFO("record w:%d h:%d", record.w, record.h);
  // An unknown input code leaves the previous geometry and the applied codes as they were.
  if (input.w == 0 || input.h == 0) return;
  std::lock_guard lock(gVideoSizeMu);
  gVideoSize.in_width = input.w;
  gVideoSize.in_height = input.h;
  gVideoSize.rec_width = record.w;
  gVideoSize.rec_height = record.h;
  // A rate code beyond the table falls back to 25 frames a second.
  gVideoSize.fps = uint8_t(type != 0 ? (rate < 5 ? kRateTable[rate] : 25) : 25);
  gVideoSize.rec_type = type;
  gVideoFmtCode[1] = in;
  gVideoFmtCode[3] = rec;
  gVideoFmtCode[5] = rate;
  ALOG_INFO("rate:%d type:%d", gVideoSize.fps, type);
}

// Works in the order crop, scaler port, encoder, start, bind, and returns the first failing code.
// The bind comes last so that frames flow only into an encoder that is already receiving.
int VENCChnCreate(int index, int width, int height, int crop_w, int crop_h, int crop_x,
                  int crop_y) {
  if (index < 0 || index > 2) {
    ALOG_ERR("index is out of bounds!");
    return -1;
  }
  const VENC_CHN_CFG_S& row = gVencChnCfg[index];
  int ret;
  // A zero crop width or height means no crop call, which is the case for all rows of the table.
  if (crop_w && crop_h) {
    MI_SYS_WindowRect_t crop{uint16_t(crop_x), uint16_t(crop_y), uint16_t(crop_w),
                             uint16_t(crop_h)};
    if ((ret = MI_VPE_SetPortCrop(row.vpe_chn, row.vpe_port, &crop)) != MI_SUCCESS) return ret;
  }
  // Only a JPEG row bound in realtime takes YUYV. The JPEG row of the table is frame-bound and so
  // gets 4:2:0 like the video rows.
  VPE_PORT_S port{row.vpe_chn, uint16_t(width), uint16_t(height),
                  (row.codec == E_MI_VENC_MODTYPE_JPEGE && row.bind_type == MEDIA_BIND_REALTIME)
                      ? uint32_t(E_MI_SYS_PIXEL_FRAME_YUV422_YUYV)
                      : uint32_t(E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420)};
  if ((ret = VpePortEnable(row.vpe_port, &port)) != MI_SUCCESS) return ret;

  MI_VENC_ChnAttr_t attr{};
  auto& ve = attr.stVeAttr;
  auto& rc = attr.stRcAttr;
  ve.eType = row.codec;
  ve.u32MaxPicWidth = ve.u32PicWidth = uint32_t(width);
  ve.u32MaxPicHeight = ve.u32PicHeight = uint32_t(height);
  ve.bByFrame = 1;
  if (row.codec == E_MI_VENC_MODTYPE_H264E) {
    ve.u32Profile = 0;
    ve.u32BufSize = 0;
    ve.u32BFrameNum = 2;
    // The width alone picks the rate control: the 1280 row runs at fixed QP, the 640 row at
    // variable bit rate. An H.264 row of another width needs its own branch, since rc otherwise
    // stays zeroed.
    if (width == 1280) {
      rc = {E_MI_VENC_RC_MODE_H264FIXQP, 50, 25, 1, 25, 30, 0, 0, 0, 0, 0, 0};
    } else if (width == 1920) {
      rc = {E_MI_VENC_RC_MODE_H264VBR, 25, 25, 1, 0, 0, 2048, 12, 36, 0, 0, 0};
    } else if (width == 640) {
      rc = {E_MI_VENC_RC_MODE_H264VBR, 50, 25, 1, 0, 0, 512, 12, 34, 0, 0, 0};
    }
  } else if (row.codec == E_MI_VENC_MODTYPE_H265E) {
    rc.eRcMode = E_MI_VENC_RC_MODE_H265CBR;
    rc.u32Gop = 30;
    rc.u32SrcFrmRateNum = 30;
    rc.u32SrcFrmRateDen = 1;
    // Megabits to bits: 2.0 becomes 2097152. The mbps column counts only for H.265 rows.
    rc.u32BitRate = uint32_t(row.mbps * 1024.0f * 1024.0f);
    rc.u32FluctuateLevel = 0;
  } else if (row.codec == E_MI_VENC_MODTYPE_JPEGE) {
    rc.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
    rc.u32SrcFrmRateNum = 25;
    rc.u32SrcFrmRateDen = 1;
    rc.u32Qfactor = 90;
  }
  if ((ret = VencCreate(row.venc_chn, &attr)) != MI_SUCCESS) return ret;
  // The driver assigns the encoder device, so it can be asked for only once the channel exists,
  // and the bind below needs it.
  MI_U32 dev = 0;
  if ((ret = MI_VENC_GetChnDevid(row.venc_chn, &dev)) != MI_SUCCESS) return ret;
  MI_VENC_InputSourceConfig_t src{row.bind_type == MEDIA_BIND_HW_RING ? 1u : 0u};
  (void)MI_VENC_SetInputSourceConfig(row.venc_chn, &src);
  if ((ret = VencStartRecv(row.venc_chn)) != MI_SUCCESS) return ret;
  // The link takes 25 frames a second in and passes 25 to a video encoder but 10 to the JPEG one.
  // The last field is the picture height for a hardware ring and zero otherwise.
  MEDIA_BIND_S b{MEDIA_MOD_VPE,
                 0,
                 row.vpe_chn,
                 row.vpe_port,
                 MEDIA_MOD_VENC,
                 dev,
                 row.venc_chn,
                 0,
                 25,
                 row.codec == E_MI_VENC_MODTYPE_JPEGE ? 10u : 25u,
                 row.bind_type,
                 row.bind_type == MEDIA_BIND_HW_RING ? uint32_t(height) : 0u};
  return SysBind(&b);
}

// A row that fails does not stop the others, and the result is 0 either way.
int VENCChnCreateAll(void) {
  for (int i = 0; i < 3; ++i) {
    const auto& r = gVencChnCfg[i];
    // Only the low byte of enable counts. VENCChnDestroyAll repeats this test so that both visit
    // the same rows.
    if (!uint8_t(r.enable) || r.skip) continue;
    (void)VENCChnCreate(i, int(r.width), int(r.height), int(r.crop_w), int(r.crop_h), int(r.crop_x),
                        int(r.crop_y));
  }
  return 0;
}

// Undoes VENCChnCreate backwards: the link goes first so that no frame reaches a channel being
// stopped. The first failure ends it and leaves the later steps undone.
int VENCChnDestroy(int index) {
  if (index < 0 || index > 2) return -1;
  const auto& r = gVencChnCfg[index];
  MI_U32 dev = 0;
  (void)MI_VENC_GetChnDevid(r.venc_chn, &dev);
  MEDIA_BIND_S b{
      MEDIA_MOD_VPE, 0, r.vpe_chn, r.vpe_port, MEDIA_MOD_VENC, dev, r.venc_chn, 0, 0, 0, 0, 0};
  int ret;
  if ((ret = SysUnBind(&b)) != MI_SUCCESS) return ret;
  if ((ret = VencStopRecv(r.venc_chn)) != MI_SUCCESS) return ret;
  if ((ret = VencDestroy(r.venc_chn)) != MI_SUCCESS) return ret;
  return VpePortDisable(r.vpe_chn, r.vpe_port);
}

int VENCChnDestroyAll(void) {
  for (int i = 0; i < 3; ++i) {
    const auto& r = gVencChnCfg[i];
    if (!uint8_t(r.enable) || r.skip) continue;
    (void)VENCChnDestroy(i);
  }
  return 0;
}

// Scales the 640x360 picture to 480x288 for analysis. Only a failed queue depth or bind gives -1;
// the other failures are logged and passed over.
int DIVPChnCreate(void) {
  MI_DIVP_ChnAttr_t a{};
  a.u32MaxWidth = 640;
  a.u32MaxHeight = 360;
  a.stCropRect = {0, 0, 640, 360};
  int ret = MI_DIVP_CreateChn(0, &a);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_CreateChn Fail %#x", ret);
  MI_DIVP_OutputPortAttr_t o{480, 288, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
  ret = MI_DIVP_SetOutputPortAttr(0, &o);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_SetOutputPortAttr Fail %#x", ret);
  MI_SYS_ChnPort_t port{E_MI_MODULE_ID_DIVP, 0, 0, 0};
  if (MI_SYS_SetChnOutputPortDepth(&port, 2, 5) != MI_SUCCESS) return -1;
  // Taps VPE channel 0 port 1, the port that also feeds encoder row 1. Its size is set by that
  // row, so a change there must be matched in the 640x360 above.
  MEDIA_BIND_S b{MEDIA_MOD_VPE, 0, 0, 1, MEDIA_MOD_DIVP, 0, 0, 0, 25, 25, MEDIA_BIND_FRAME, 0};
  if (SysBind(&b) != MI_SUCCESS) return -1;
  ret = MI_DIVP_StartChn(0);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_StartChn Fail %#x", ret);
  return 0;
}

// Only a failed unbind returns early, before the channel is destroyed; other failures are logged.
int DIVPChnDestroy(void) {
  int ret = MI_DIVP_StopChn(0);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_StopChn Fail %#x", ret);
  MEDIA_BIND_S b{MEDIA_MOD_VPE, 0, 0, 1, MEDIA_MOD_DIVP, 0, 0, 0, 0, 0, 0, 0};
  if ((ret = SysUnBind(&b)) != MI_SUCCESS) return ret;
  ret = MI_DIVP_DestroyChn(0);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_DestroyChn Fail %#x", ret);
  return 0;
}

// Needs SysInit before it. A zero result covers the input, the scaler and their link; results of
// the encoder channels and the analysis scaler are not passed on.
int VideoInit(void) {
  int w, h;
  {
    std::lock_guard lock(gVideoSizeMu);
    w = gVideoSize.in_width;
    h = gVideoSize.in_height;
  }
  // Width 960 gives 50, and that value also selects the shifted capture window below.
  int src_fps = (w == 1920 || w == 1280) ? 25 : 50;
  ALOG_INFO("%dx%d %dfps", w, h, src_fps);
  VIF_PAD_S pad{};
  (void)VifDevCreate(0, 0, 0, &pad);
  VIF_PORT_S port{0,           0,           uint32_t(w),
                  uint32_t(h), uint32_t(w), uint32_t(h),
                  0,           0,           E_MI_SYS_PIXEL_FRAME_YUV422_YUYV};
  if (src_fps == 50) {
    // Standard definition: the receiver's active picture starts 20 pixels in.
    port.cap_x = 20;
    // For a width of 960 this captures 934 pixels from 20 to 953. The output width follows, so the
    // port does not scale.
    port.cap_w = port.dst_w = uint32_t(w - 26);
  }
  (void)VifPortCreate(0, 0, &port);
  (void)VifPortEnable(0, 0, 0);
  (void)MI_SNR_SetOrien(0, 0, 0);
  (void)MI_VPE_SetChannelRotation(0, 0);
  VPE_CHN_S vpe{uint16_t(w), uint16_t(h), E_MI_SYS_PIXEL_FRAME_YUV422_YUYV, 24, 0, 0, 0, 0, 0};
  int ret;
  if ((ret = VpeChnCreate(0, &vpe)) != MI_SUCCESS) return ret;
  if ((ret = VpeChnStart(0)) != MI_SUCCESS) return ret;
  // At 50 pictures a second in, the link passes 25 on, the rate the encoder links expect.
  MEDIA_BIND_S b{MEDIA_MOD_VIF,       0, 0, 0, MEDIA_MOD_VPE, 0, 0, 0, uint32_t(src_fps), 25,
                 MEDIA_BIND_REALTIME, 0};
  if ((ret = SysBind(&b)) != MI_SUCCESS) return ret;
  VENCChnCreateAll();
  DIVPChnCreate();
  ArmAppTimer(MdDelayTimer, 300);
  return 0;
}

// The recorder stops first, while its encoders still exist. From the VIF unbind on, the first
// failure ends the tear-down with its code.
int VideoDeInit(void) {
  StopAppTimer(StopRecordTimer);
  MP4RecordStop();
  (void)DIVPChnDestroy();
  (void)VENCChnDestroyAll();
  MEDIA_BIND_S b{MEDIA_MOD_VIF, 0, 0, 0, MEDIA_MOD_VPE, 0, 0, 0, 0, 0, 0, 0};
  int ret;
  if ((ret = SysUnBind(&b)) != MI_SUCCESS) return ret;
  if ((ret = VpeChnStop(0)) != MI_SUCCESS) return ret;
  if ((ret = VpeChnDestroy(0)) != MI_SUCCESS) return ret;
  if ((ret = VifPortDisable(0, 0)) != MI_SUCCESS) return ret;
  return VifDevDestroy(0);
}

void VideoReInit(void) {
  // Raised before the wait and lowered only after VideoInit, so it covers the whole time in which
  // channels are missing. A running recording ends in VideoDeInit and is not restarted here.
  gVideoReInit = 1;
  PumpWaitIdle();  // the pump holds no stream while the channels go away
  VideoDeInit();
  VideoInit();
  gVideoReInit = 0;
  for (int i = 0; i < icon_rows(); ++i) {
    int16_t d = gOsdIcon.row[i].display;
    if (d != -1 && d != 0) {
      // The regions are still attached; show again only what is missing after the rebuild.
      gOsdIcon.row[i].shown = 0;
      OSD_ShowIcon(i, 0, 0);
    }
  }
}

// Brings up the system, the receiver driver, the overlay regions and the two threads, but builds
// no video chain; that is left to VideoInit.
int SysInit(void) {
  media_run({"rm", "/OTABurnStart"});
  int ret = MI_SYS_Init();
  if (ret != MI_SUCCESS) ALOG_ERR("MI_SYS_Init Fail %#x", ret);
  media_run({"insmod", "/customer/ko/nvp6124b.ko", "chmap=1"});  // LoadAhdDriver
  (void)MI_SNR_SetRes(0, 0);
  (void)MI_SNR_Enable(0);
  if ((ret = OSD_RgnInit()) != 0) return ret;
  OSD_TimeStampInit();
  {
    std::lock_guard lock(gVideoSizeMu);
    gVideoSize.in_width = gVideoSize.rec_width = 1920;
    gVideoSize.in_height = gVideoSize.rec_height = 1080;
    gVideoSize.fps = 25;
  }
  // These codes describe the size seeded above: input 4 and record 2 are both 1920x1080, and rate
  // 4 is 25.
  gVideoFmtCode[0] = 4;
  gVideoFmtCode[2] = 2;
  gVideoFmtCode[4] = 4;
  // Set before the threads start, so that neither finds the stop value left by an earlier
  // SysThreadsStop.
  gVencThreadRun = 1;
  gSensorFmtRun = 1;
  // If the second start fails the first thread is already running; SysThreadsStop joins whichever
  // is joinable.
  if (plat::thread_start(&g_pump, "venc_channel_func", venc_channel_func, nullptr) != 0 ||
      plat::thread_start(&g_fmt, "SensorFmtThread", SensorFmtThread, nullptr) != 0) {
    SysThreadsStop();
    return -1;
  }
  return 0;
}

// The pump is joined before VideoDeInit so that it is out of the encoder calls when the channels
// go.
void SysDeInit(void) {
  if (gVencThreadRun) {
    gVencThreadRun = 0;
    if (g_pump.joinable()) g_pump.join();
  }
  VideoDeInit();
  for (int i = 0; i < icon_rows(); ++i) OSD_HideIcon(i);
  MotionDetectStop();
  AudioDeInit();
  MI_SNR_Disable(0);
  MI_VENC_DeInitDev();
  MI_DIVP_DeInitDev();
  MI_VPE_DeInitDev();
  MI_VIF_DeInitDev();
  MI_AO_DeInitDev();
  MI_AI_DeInitDev();
  MI_SNR_DeInitDev();
  // Comes last, because the kernel refuses to unload a module that is still in use.
  media_run({"rmmod", "mi_ao", "mi_divp", "mi_ai", "mi_venc", "mi_vif", "mi_vpe", "mi_sensor",
             "drv_ms_cus_nvp6124b"});
}

void SysThreadsStop(void) {
  gVencThreadRun = 0;
  if (g_pump.joinable()) g_pump.join();
  SensorFmtStop();
}

// The flag must drop before the join, which would otherwise wait on a loop told to keep running. A
// second call finds nothing to join. The watcher thread must not call this itself, as it cannot
// join itself.
void SensorFmtStop(void) {
  gSensorFmtRun = 0;
  if (g_fmt.joinable()) g_fmt.join();
}

// Channels 0 and 1 carry H.264; channel 2 is JPEG, where each picture stands alone.
void VencRequestIdr(void) {
  MI_VENC_RequestIdr(0, 1);
  MI_VENC_RequestIdr(1, 1);
}

// Takes no picture itself: it writes the target path and arms CaptureTimer, whose expiry raises
// gCaptureRequest. A second call before the picture is written replaces the path.
void CapturePicture(uint16_t to_card) {
  // The doorbell push and the motion-alarm upload may ask at the same time.
  std::lock_guard lock(gCaptureMu);
  if (to_card) {
    GetRecordFileName(1, &gCaptureFileName);
    media_ensure_dir(gCaptureFileName.dir);
    std::snprintf(gCapturePath, sizeof gCapturePath, "%s/%s", gCaptureFileName.dir,
                  gCaptureFileName.name);
  } else {
    std::snprintf(gCapturePath, sizeof gCapturePath, "/dev/demo_snapshot.jpg");
    ALOG_INFO("===Auto capture");
  }
  ALOG_INFO("%s", gCaptureFileName.dir);
  ArmAppTimer(CaptureTimer, 10);
}

uint8_t GetVideoFmtChanging(void) {
  return gVideoFmtChanging;
}

uint8_t GetVideoLoss(void) {
  // Read once, so the logged and the returned count agree even if the counter moves in between.
  uint8_t n = gVideoLossCount;
  ALOG_INFO("%d", n);
  return n;
}
