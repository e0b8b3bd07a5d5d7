// The motion-detection thread: SAD of two analysis frames, the alarm request, event and continuous
// recording.
#include "media/motion/motion_detect.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/log/app_log.h"
#include "core/settings/app_settings.h"
#include "media/common/media_hooks.h"
#include "media/human/human_detect.h"
#include "media/human/human_internal.h"
#include "media/motion/ive_image.h"
#include "media/motion/motion_internal.h"
#include "media/record/mp4_recorder.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/mi_video.h"
#include "platform/thread_start.h"

namespace {

constexpr MI_IVE_HANDLE kMdHandle = 3;

std::atomic<uint8_t> g_md_run{0};
std::atomic<uint8_t> g_md_msg_state{0};
// Atomic because MotionDetectSetSensitivity can change it while the detection thread runs; it
// starts at the value of level 2.
std::atomic<uint16_t> g_threshold{2880};
std::thread g_md_thread;

// A frame of the analysis scaler, given back on every path.
struct HeldFrame {
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE handle = 0;
  bool held = false;
  bool take() {
    MI_SYS_ChnPort_t port{E_MI_MODULE_ID_DIVP, 0, 0, 0};
    held = MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle) == MI_SUCCESS;
    return held;
  }
  ~HeldFrame() {
    if (held) MI_SYS_ChnOutputPortPutBuf(handle);
  }
};

uint16_t round_up32(int v) {
  return uint16_t((v + 31) / 32 * 32);
}

bool recording() {
  return MP4RecordGetState() != 0;
}

void detect_thread() {
  // Waits up to five seconds before touching the engine, in 100 ms slices so that MotionDetectStop
  // need not sit through all of it.
  for (int i = 0; i < 50 && g_md_run; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  MotionDetectInit();
  HumanDetectInit();
  MotionDetectSetZone();
  while (g_md_run) {
    {
      HeldFrame first;
      if (first.take()) {
        // The gap gives moving things time to change blocks between the frames; the first stays
        // held meanwhile, because its pixels are compared later.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        HeldFrame second;
        if (second.take()) MotionDetectCycle(&first.info, &second.info);
      }  // the second frame goes back first, then the first
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  HumanDetectDeInit();
  MotionDetectDeInit();
}

}  // namespace

// Nothing is copied: the image points into the frame's buffer, so it is valid only while the frame
// is held and must not go to IveImageFree.
MI_IVE_Image_t MotionLumaImage(const MI_SYS_BufInfo_t* f, uint16_t height) {
  MI_IVE_Image_t img{};
  img.eType = E_MI_IVE_IMAGE_TYPE_U8C1;
  img.aphyPhyAddr[0] = f->phyAddr[0];
  img.apu8VirAddr[0] = static_cast<MI_U8*>(f->pVirAddr[0]);
  img.azu16Stride[0] = MI_U16(f->u32Stride[0]);
  img.u16Width = f->u16Width;
  img.u16Height = height;
  return img;
}

uint16_t MotionDetectThreshold(void) {
  return g_threshold;
}

int MotionDetectInit(void) {
  int ret = MI_IVE_Create(kMdHandle);
  if (ret != MI_SUCCESS) ALOG_ERR("Could not create IVE handle");
  return ret;
}

int MotionDetectDeInit(void) {
  MI_IVE_Destroy(kMdHandle);
  return 0;
}

// Finds the bounding box of the changed blocks and adds up the map values along its four edges.
// Corners count twice, so a single changed block gives 4 x 255 = 1020. MotionDetectCycle only asks
// whether the result is 0; it does not measure the changed area.
int MotionDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b) {
  if (!a || !b) return -1;
  uint16_t w = a->u16Width, h = a->u16Height;
  uint16_t mw = uint16_t(w / 8), mh = uint16_t(round_up32(h) / 8);
  MI_IVE_Image_t sad{}, map{};
  if (IveImageAlloc(&sad, E_MI_IVE_IMAGE_TYPE_U16C1, mw, mw, mh) != 0) {
    std::printf("Can't allocate output buffer 0\n");
    return -1;
  }
  if (IveImageAlloc(&map, E_MI_IVE_IMAGE_TYPE_U8C1, mw, mw, mh) != 0) {
    std::printf("Can't allocate output buffer 1\n");
    IveImageFree(&sad);
    return -1;
  }
  MI_IVE_Image_t ia = MotionLumaImage(a, h), ib = MotionLumaImage(b, b->u16Height);
  MI_IVE_SadCtrl_t ctrl{1, 0, g_threshold.load(), 0, 255};
  int ret = MI_IVE_Sad(kMdHandle, &ia, &ib, &sad, &map, &ctrl, 0);
  if (ret != MI_SUCCESS) {
    ALOG_ERR("MI_IVE_Sad() return ERROR 0x%X", unsigned(ret));
    IveImageFree(&sad);
    IveImageFree(&map);
    return ret;
  }
  auto row_sum = [&](int r) {
    int s = 0;
    for (int c = 0; c < mw; ++c) s += map.apu8VirAddr[0][size_t(r) * map.azu16Stride[0] + c];
    return s;
  };
  auto col_sum = [&](int c) {
    int s = 0;
    for (int r = 0; r < mh; ++r) s += map.apu8VirAddr[0][size_t(r) * map.azu16Stride[0] + c];
    return s;
  };
  int result = 0;
  int top = -1;
  for (int r = 0; r < mh && top < 0; ++r)
    if (row_sum(r)) top = r;
  if (top >= 0) {
    int bottom = top, left = 0, right = 0;
    for (int r = mh - 1; r >= 0; --r)
      if (row_sum(r)) {
        bottom = r;
        break;
      }
    for (int c = 0; c < mw; ++c)
      if (col_sum(c)) {
        left = c;
        break;
      }
    for (int c = mw - 1; c >= 0; --c)
      if (col_sum(c)) {
        right = c;
        break;
      }
    result = row_sum(top) + row_sum(bottom) + col_sum(left) + col_sum(right);
  }
  IveImageFree(&sad);
  IveImageFree(&map);
  return result;
}

// With filter 1 every cycle is an event, even without motion; with 2 motion is needed; other
// values turn events off.
bool MotionDetectIsEvent(int motion) {
  int f = media_hook::CheckHumanFilter();
  return f == 1 || (f == 2 && motion != 0);
}

// The first check that refuses decides the return value: MotionRecordAllowed's code, the playback
// status or the value of a running PostMotionTimer. A recording already under way gives 1.
int MotionRecordTrigger(void) {
  int r;
  if ((r = MotionRecordAllowed()) != 1) return r;
  if ((r = media_hook::GetPlaybackStatus()) != 0) return r;
  if (recording()) return 1;
  if (!SoftTimerStopped(PostMotionTimer)) return PostMotionTimer.load();
  return MP4RecordStart();
}

void MotionDetectCycle(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b) {
  // While the human state is 1 the detector is skipped; the 0 then counts towards clearing that
  // state in SetHumanFliterResult.
  int boxes = GetHumanFliterResult() == 1 ? 0 : HumanDetectProc(a, b);
  int motion = MotionDetectProc(a, b);
  // An allocation or engine failure says nothing about the picture: it is no motion, not an alarm.
  if (motion < 0) motion = 0;
  SetHumanFliterResult(uint8_t(boxes & 0xFF));
  int32_t mode = gAppSettings.SdRecordMode.load();
  uint8_t door = gCurrentDoor.load();
  // While the door video is being switched (MdDelayTimer runs) the change of picture is no
  // visitor: it raised an alarm whose one-minute hold then swallowed the real one.
  const bool settled = SoftTimerStopped(AppTimer(MdDelayTimer));
  if (MotionDetectIsEvent(motion)) {
    if (settled && MotionAlarmAllowed() && door == 0) gMotionAlarm = 1;
    if (!recording() && settled && door == 0 && mode == 0 && MotionRecordAllowed())
      MotionRecordTrigger();
    if (recording() && (motion != 0 || media_hook::CheckHumanFilter() == 1)) MotionRecordRearm();
  }
  // Mode 1 needs no event: a recording that has ended is started again in the next cycle that
  // allows it.
  if (mode == 1 && !recording() && MotionRecordAllowed()) MP4RecordStart();
  if (mode == 0) {
    uint16_t stop = AppTimer(StopRecordTimer).load();
    // Zero on PostMotionTimer alone does not end the recording: StopRecordTimer must be running
    // too, with 5499 or less on it.
    if (PostMotionTimer.load() == 0 && stop != TIMER_STOPPED && stop <= 5499) {
      SoftTimerStop(PostMotionTimer);
      if (recording()) MP4RecordStop();
    }
  }
}

int MotionDetectStart(void) {
  // The exchange lets only one caller start the thread; another call while it runs returns 0 at
  // once.
  if (g_md_run.exchange(1)) return 0;
  if (plat::thread_start(&g_md_thread, "motion detection", detect_thread) != 0) {
    g_md_run = 0;
    return -1;
  }
  return 0;
}

void MotionDetectStop(void) {
  // Only the caller that turns the flag off joins. The join lasts until the current cycle and its
  // sleeps end, and must not be made from the detection thread itself.
  if (!g_md_run.exchange(0)) return;
  if (g_md_thread.joinable()) g_md_thread.join();
}

uint8_t MotionDetectIsRunning(void) {
  return g_md_run;
}

int MotionDetectSetSensitivity(int8_t level) {
  // These are thresholds on a block's summed difference, so a higher level is more sensitive.
  // Levels outside 0 to 2 leave the threshold alone and still return 0.
  static const uint16_t kThr[3] = {8160, 6720, 2880};
  if (level >= 0 && level <= 2) g_threshold = kThr[level];
  return 0;
}

// Turns a zone in percent into scaler pixels. Dividing by 400 and multiplying by 4 rounds the crop
// down to multiples of 4. With x 25, y 10 and both lengths 50, the crop is 320x180 at 160,36 and
// the output 256x160, since 240 and 144 are rounded up to multiples of 32.
MD_ZONE_S MotionZoneCompute(bool on, int x, int y, int xlen, int ylen) {
  x = std::clamp(x, 0, 100);
  y = std::clamp(y, 0, 100);
  xlen = std::clamp(xlen, 0, 100 - x);
  ylen = std::clamp(ylen, 0, 100 - y);
  MD_ZONE_S z{0, 0, 640, 360, 480, 288};
  if (!on) return z;  // the whole picture at the full analysis size
  z.crop_x = uint16_t(640 * x / 400 * 4);
  z.crop_y = uint16_t(360 * y / 400 * 4);
  z.crop_w = uint16_t(std::max(32, 640 * xlen / 400 * 4));
  z.crop_h = uint16_t(std::max(32, 360 * ylen / 400 * 4));
  // The 32-pixel minimum can push a crop past the edge, so it is moved back: x 100 starts at 640
  // with width 32 and ends up at 608.
  if (z.crop_x + z.crop_w > 640) z.crop_x = uint16_t(640 - z.crop_w);
  if (z.crop_y + z.crop_h > 360) z.crop_y = uint16_t(360 - z.crop_h);
  // 480 and 288 are multiples of 32 themselves, so the cap keeps the rounding; they are also the
  // largest frame HumanDetectProc accepts.
  z.out_w = std::min<uint16_t>(480, std::max<uint16_t>(32, round_up32(480 * xlen / 100)));
  z.out_h = std::min<uint16_t>(288, std::max<uint16_t>(32, round_up32(288 * ylen / 100)));
  return z;
}

int MotionDetectSetZone(void) {
  MI_DIVP_ChnAttr_t attr{};
  int ret = MI_DIVP_GetChnAttr(0, &attr);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_GetChnAttr Fail %#x", unsigned(ret));
  MD_ZONE_S z = MotionZoneCompute(gAppSettings.ZoneOnOff.load() != 0, gAppSettings.ZoneX,
                                  gAppSettings.ZoneY, gAppSettings.ZoneXLen, gAppSettings.ZoneYLen);
  attr.stCropRect = {z.crop_x, z.crop_y, z.crop_w, z.crop_h};
  ret = MI_DIVP_SetChnAttr(0, &attr);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_SetChnAttr Fail %#x", unsigned(ret));
  MI_DIVP_OutputPortAttr_t out{z.out_w, z.out_h, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 0};
  ret = MI_DIVP_SetOutputPortAttr(0, &out);
  if (ret != MI_SUCCESS) ALOG_ERR("MI_DIVP_SetOutputPortAttr Fail %#x", unsigned(ret));
  return ret;
}

int VexoMDMsgHandle(int on) {
  SoftTimerStop(MdRestartTimer);
  if (!on) {
    StopAppTimer(StopRecordTimer);
    MP4RecordStop();
    g_md_msg_state = 0;
    return 0;
  }
  uint16_t st = gDeviceState.SystemMainState.load();
  ALOG_INFO("%#x %d", st, gCurrentDoor.load());
  // The high byte is the state and the low byte the door: 0x0302 would split into 0x0300 and door
  // 2.
  uint16_t state = st & 0xFF00, door = st & 0xFF;
  bool busy_door2 =
      door == 2 && (state == SYSTEM_STATE_RINGING || state == SYSTEM_STATE_MONITORING ||
                    state == SYSTEM_STATE_TALKING);
  // A ringing, monitored or talking door 2 is not interrupted; door 1 is watched only from idle or
  // when it is already the current one.
  if (!busy_door2 && (door == 1 || state == SYSTEM_STATE_IDLE)) {
    CallStateWatchDoor1();
    ArmAppTimer(MdDelayTimer, 300);
    gDeviceState.VideoReady = 1;
  }
  g_md_msg_state = 1;
  return 0;
}

uint8_t GetMDMsgState(void) {
  return g_md_msg_state;
}
