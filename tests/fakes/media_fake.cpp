// Weak stand-ins for the device media's calls, used until the real ones link in.
#include "tests/fakes/media_fake.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "media/audio/audio.h"
#include "media/human/human_detect.h"
#include "media/motion/motion_detect.h"
#include "media/osd/osd_icon.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_pipeline.h"

// Replaces the video, motion, audio, overlay and recorder calls with weak functions that touch no
// device; a strong definition in the same link takes their place. Apart from OSD_IconTick(), each
// goes through record(), which appends a "name(args)" string under g_mu, and any result is a
// constant. No state connects the calls, so starting something never changes what a later query
// answers. Tests read the sequence with media_fake_calls() and empty it with media_fake_clear().
// Frame buffers are left out; only their lengths are kept.
#define WEAK __attribute__((weak))

namespace {
// Never destroyed: detached threads of the code under test may still record while the process exits.
std::mutex& g_mu = *new std::mutex;
std::vector<std::string>& g_calls = *new std::vector<std::string>;
std::set<std::string>& g_logged = *new std::set<std::string>;

// One lock covers both the set and the list, so entries from several threads stay whole and in the
// order they got the lock. A call without arguments is stored with empty parentheses, as
// SysInit().
void record(const char* name, const std::string& args = "") {
  std::lock_guard lock(g_mu);
  if (g_logged.insert(name).second) std::printf("fake: %s\n", name);
  g_calls.push_back(std::string(name) + "(" + args + ")");
}
std::string num(long long v) { return std::to_string(v); }
}  // namespace

std::vector<std::string> media_fake_calls() {
  std::lock_guard lock(g_mu);
  return g_calls;
}
// g_logged is kept, so a name already printed is not printed again after a clear.
void media_fake_clear() {
  std::lock_guard lock(g_mu);
  g_calls.clear();
}

WEAK int SysInit(void) { record("SysInit"); return 0; }
WEAK void SysDeInit(void) { record("SysDeInit"); }
WEAK void SetVideoDynamicsInfo(int type) { record("SetVideoDynamicsInfo", num(type)); }
WEAK int VideoInit(void) { record("VideoInit"); return 0; }
WEAK int VideoDeInit(void) { record("VideoDeInit"); return 0; }
WEAK void VideoReInit(void) { record("VideoReInit"); }
WEAK void VencRequestIdr(void) { record("VencRequestIdr"); }
WEAK void CapturePicture(uint16_t to_card) { record("CapturePicture", num(to_card)); }
WEAK uint8_t GetVideoFmtChanging(void) { record("GetVideoFmtChanging"); return 0; }
WEAK uint8_t GetVideoLoss(void) { record("GetVideoLoss"); return 0; }

WEAK void MotionDetectStart(void) { record("MotionDetectStart"); }
WEAK void MotionDetectStop(void) { record("MotionDetectStop"); }
// Stays 0 even after MotionDetectStart(), so code that polls it never sees detection running.
WEAK uint8_t MotionDetectIsRunning(void) { record("MotionDetectIsRunning"); return 0; }
WEAK int MotionDetectSetSensitivity(int8_t level) { record("MotionDetectSetSensitivity", num(level)); return 0; }
WEAK int MotionDetectSetZone(void) { record("MotionDetectSetZone"); return 0; }
WEAK int VexoMDMsgHandle(int on) { record("VexoMDMsgHandle", num(on)); return 0; }
WEAK uint8_t GetMDMsgState(void) { record("GetMDMsgState"); return 0; }

WEAK void SetHumanFliterResult(uint8_t boxes) { record("SetHumanFliterResult", num(boxes)); }
// Not tied to the setter: SetHumanFliterResult(3) is recorded, yet the answer here is still 0.
WEAK uint8_t GetHumanFliterResult(void) { record("GetHumanFliterResult"); return 0; }

WEAK void AudioInit(void) { record("AudioInit"); }
WEAK void AudioDeInit(void) { record("AudioDeInit"); }
WEAK void SendFrameToAo(const uint8_t*, uint32_t length) { record("SendFrameToAo", num(length)); }
WEAK void AudioSetVolumeMode(int mode) { record("AudioSetVolumeMode", num(mode)); }
WEAK void PlayRingbell(void) { record("PlayRingbell"); }
WEAK void PlayUnlockSound(void) { record("PlayUnlockSound"); }
WEAK void StopRingbell(void) { record("StopRingbell"); }
WEAK void RingDecodeStop(void) { record("RingDecodeStop"); }
// A null path is recorded as empty text, since building a std::string from null is undefined: null
// with loop 1 gives RingDecodeStart(,1).
WEAK void RingDecodeStart(const char* path, uint8_t loop) { record("RingDecodeStart", std::string(path ? path : "") + "," + num(loop)); }
WEAK int AudioDecodeInit(uint8_t mode, uint8_t idx) { record("AudioDecodeInit", num(mode) + "," + num(idx)); return 0; }
WEAK int InitAACEncoder(void) { record("InitAACEncoder"); return 0; }
WEAK void DeInitAACEncoder(void) { record("DeInitAACEncoder"); }

WEAK int OSD_TimeStampInit(void) { record("OSD_TimeStampInit"); return 0; }
WEAK int OSD_ShowIcon(int row, int blink, int display) { record("OSD_ShowIcon", num(row) + "," + num(blink) + "," + num(display)); return 0; }
WEAK int OSD_HideIcon(int row) { record("OSD_HideIcon", num(row)); return 0; }
// Leaves no entry and no log line, so ticks do not show up among the recorded calls.
WEAK void OSD_IconTick(void) {}

WEAK void MP4RecordInit(void) { record("MP4RecordInit"); }
WEAK uint8_t MP4RecordGetState(void) { record("MP4RecordGetState"); return 0; }
// Answers -1 every time, in step with MP4RecordGetState(), which stays 0.
WEAK int MP4RecordStart(void) { record("MP4RecordStart"); return -1; }
WEAK void MP4RecordStop(void) { record("MP4RecordStop"); }
WEAK void StopRecordIfActive(void) { record("StopRecordIfActive"); }
WEAK void MotionRecordRearm(void) { record("MotionRecordRearm"); }
WEAK void MP4Encoder_WriteH264(uint8_t*, uint32_t length, int type) { record("MP4Encoder_WriteH264", num(length) + "," + num(type)); }
WEAK void GetRecordFileName(int mode, void*) { record("GetRecordFileName", num(mode)); }

// Weak data rather than functions: if the link holds a strong definition, all users share that
// object, otherwise they share this one.
WEAK std::atomic<uint8_t> gCaptureRequest{0};
WEAK OSD_ICON_S gOsdIcon;
WEAK MP4_RECORD_S gMP4Record;
