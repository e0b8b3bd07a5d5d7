// Audio units' set-up, microphone capture with echo cancellation, talk-back output and the talk
// volume.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/device_state.h"
#include "core/log/app_log.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "media/common/media_hooks.h"
#include "platform/soc/mi_audio.h"
#include "platform/soc/mi_sys.h"
#include "platform/thread_start.h"

namespace {

// Samples per block: 320 at 8 kHz are 40 ms, or 640 bytes of 16-bit mono.
constexpr int kFrame = 320;

std::atomic<uint8_t> g_capture{0};
std::thread g_capture_thread;
SpeexEchoState* g_echo = nullptr;  // capture thread only
SpeexPreprocessState* g_pre = nullptr;

void log_fail(const char* what, int ret) {
  ALOG_ERR_AT("AudioInit", "%s Fail %#x", what, unsigned(ret));
}

uint64_t wall_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

void capture_thread() {
  prctl(PR_SET_NAME, "AiGetFrameThread");
  ALOG_START_AT("AiGetFrameThread", "PID = %u", unsigned(syscall(SYS_gettid)));
  // The Speex states are opened, used and closed on this one thread, so they need no lock.
  AiCaptureOpen();
  while (g_capture) {
    // Pausing after a failed pass keeps a failing audio input from turning this loop into a busy
    // spin.
    if (AiCaptureOnce() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  AiCaptureClose();
}

}  // namespace

void AiCaptureOpen(void) {
  // The echo tail of 3200 samples covers 400 ms at 8 kHz, ten blocks.
  g_echo = speex_echo_state_init(kFrame, 3200);
  g_pre = speex_preprocess_state_init(kFrame, 8000);
  int rate = 8000;
  speex_echo_ctl(g_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  // Linking the two lets the preprocessor suppress the echo that the canceller leaves behind.
  speex_preprocess_ctl(g_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, g_echo);
}

void AiCaptureClose(void) {
  // The preprocessor refers to the echo state, so it is destroyed first.
  if (g_pre) speex_preprocess_state_destroy(g_pre);
  if (g_echo) speex_echo_state_destroy(g_echo);
  g_pre = nullptr;
  g_echo = nullptr;
}

int AiCaptureOnce(void) {
  MI_AUDIO_Frame_t frame{};
  MI_AUDIO_AecFrame_t aec{};
  int ret = MI_AI_GetFrame(0, 0, &frame, &aec, -1);
  // No frame is held on this path, so there is nothing to release.
  if ((ret & 0xFF) != 0 || ret != MI_SUCCESS) return -1;
  int16_t out[kFrame];
  std::memset(out, 0, sizeof out);
  const auto* mic = static_cast<const int16_t*>(frame.apVirAddr[0]);
  const auto* ref = static_cast<const int16_t*>(aec.stRefFrame.apVirAddr[0]);
  // A frame without data or shorter than 640 bytes is skipped, yet it is still released below and
  // the pass returns 0.
  if (mic && frame.u32Len >= kFrame * 2 && g_echo) {
    static const int16_t kSilence[kFrame] = {};
    // The canceller reads a full block from both inputs, so silence takes the place of a missing
    // or short reference.
    speex_echo_cancellation(g_echo, mic,
                            ref && aec.stRefFrame.u32Len >= kFrame * 2 ? ref : kSilence, out);
    speex_preprocess_run(g_pre, out);
    uint16_t mute = AppTimer(AudioMuteTimer).load();
    // Sound is passed on only while online and while AudioMuteTimer is not counting. The canceller
    // has already run by then, so it keeps following the echo during a mute.
    if (gMqttOnline.load() && (mute == TIMER_STOPPED || mute == 0)) {
      uint64_t now = wall_us();
      PUT_FRAME_S f{3,
                    reinterpret_cast<uint8_t*>(out),
                    frame.u32Len > sizeof out ? uint32_t(sizeof out) : frame.u32Len,
                    0,
                    now,
                    now};
      media_hook::VEXO_APP_Put_Frame(9, &f);
    }
  }
  MI_AI_ReleaseFrame(0, 0, &frame, &aec);
  return 0;
}

// A failing step is logged and the set-up goes on. For input and output alike, attributes are set
// before the device is enabled, and the device before its channel.
void AudioUnitsInit(void) {
  int ret;
  MI_AUDIO_Attr_t ai{8000, 0, 0, 0, 6, kFrame, 0, 1, {0, 0, 1}};
  if ((ret = MI_AI_SetPubAttr(0, &ai)) != MI_SUCCESS) log_fail("MI_AI_SetPubAttr", ret);
  if ((ret = MI_AI_GetPubAttr(0, &ai)) != MI_SUCCESS) log_fail("MI_AI_GetPubAttr", ret);
  if ((ret = MI_AI_Enable(0)) != MI_SUCCESS) log_fail("MI_AI_Enable", ret);
  MI_SYS_ChnPort_t port{E_MI_MODULE_ID_AI, 0, 0, 0};
  if ((ret = MI_SYS_SetChnOutputPortDepth(&port, 1, 8)) != MI_SUCCESS)
    log_fail("MI_SYS_SetChnOutputPortDepth", ret);
  if ((ret = MI_AI_EnableChn(0, 0)) != MI_SUCCESS) log_fail("MI_AI_EnableChn", ret);
  MI_AI_SetVqeVolume(0, 0, 8);
  ALOG_INFO_AT("AudioInit", "%d", 8);
  MI_AUDIO_Attr_t ao{};
  if ((ret = MI_AO_GetPubAttr(0, &ao)) != MI_SUCCESS) log_fail("MI_AO_GetPubAttr", ret);
  ao = {8000, 0, 0, 0, 0, kFrame, 0, 1, {0, 0, 1}};
  if ((ret = MI_AO_SetPubAttr(0, &ao)) != MI_SUCCESS) log_fail("MI_AO_SetPubAttr", ret);
  if ((ret = MI_AO_Enable(0)) != MI_SUCCESS) log_fail("MI_AO_Enable", ret);
  if ((ret = MI_AO_EnableChn(0, 0)) != MI_SUCCESS) log_fail("MI_AO_EnableChn", ret);
  MI_AO_AdecConfig_t adec{};
  if ((ret = MI_AO_GetAdecAttr(0, 0, &adec)) != MI_SUCCESS) log_fail("MI_AO_GetAdecAttr", ret);
  adec = {1, 8000, 0};
  if ((ret = MI_AO_SetAdecAttr(0, 0, &adec)) != MI_SUCCESS) log_fail("MI_AO_SetAdecAttr", ret);
  MI_S32 vol = 0;
  MI_AO_GetVolume(0, &vol);
  MI_AO_SetVolume(0, -40);
  MI_AO_SetSrcGain(0, 5);
  // The encoder stays open from here, so another InitAACEncoder() returns -1 until
  // DeInitAACEncoder() has run.
  InitAACEncoder();
  AACDecodeQueueInit();
}

int AudioInit(void) {
  AudioUnitsInit();
  // Set before the thread starts, or its loop could find the flag clear and end at once.
  g_capture = 1;
  if (plat::thread_start(&g_capture_thread, "AiGetFrameThread", capture_thread) != 0) {
    g_capture = 0;
    return -1;
  }
  return 0;
}

void AudioDeInit(void) {
  g_capture = 0;
  // The capture thread must be done with the input before the channel and then the device are
  // disabled.
  if (g_capture_thread.joinable()) g_capture_thread.join();
  MI_AI_DisableVqe(0, 0);
  MI_AI_DisableChn(0, 0);
  MI_AI_Disable(0);
  MI_AO_DisableAdec(0, 0);
  MI_AO_DisableChn(0, 0);
  MI_AO_Disable(0);
  // This also removes the message queue that AudioUnitsInit() created.
  AACAsyncDecoderDeInit();
}

void SendFrameToAo(const uint8_t* data, uint32_t length) {
  uint16_t mute = AppTimer(AudioMuteTimer).load();
  // Sound is dropped, not delayed, while AudioMuteTimer is counting; a stopped timer or one at 0
  // lets it through.
  if ((mute != TIMER_STOPPED && mute != 0) || length == 0 || !data) return;
  MI_AUDIO_Frame_t f{};
  f.eBitwidth = 0;
  f.eSoundmode = 0;
  f.apVirAddr[0] = const_cast<uint8_t*>(data);
  // Clears the lowest bit to keep whole 16-bit samples: 641 bytes become 640.
  f.u32Len = length & ~1u;
  int ret = MI_AO_SendFrame(0, 0, &f, 100);
  if (ret != MI_SUCCESS) ALOG_ERR_AT("SendFrameToAo", "MI_AO_SendFrame Fail %#x", unsigned(ret));
}

void AudioSetVolumeMode(int mode) {
  // Mode 1 lowers the output from -40 to -46 and sets the capture volume to 9. Mode 0 restores the
  // levels of AudioUnitsInit(), and other values change nothing.
  if (mode == 1) {
    MI_AO_SetVolume(0, -46);
    MI_AI_SetVqeVolume(0, 0, 9);
  } else if (mode == 0) {
    MI_AO_SetVolume(0, -40);
    MI_AI_SetVqeVolume(0, 0, 8);
  }
}
