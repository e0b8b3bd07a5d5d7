// The transfer module's session events: live view, talk-back, playback, downloads and cloud
// streaming, tied to the door side (call state, door camera, bus orders, video gating).
#include "app/p2p/p2p_events.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "app/cloud/cloud_main.h"
#include "app/sdcard/sd_playback.h"
#include "app/system/system_control.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/stream_storage/ss_playback.h"
#include "core/board/door_io.h"
#include "core/board/shift_register.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/intercom/talk_process.h"
#include "core/log/app_log.h"
#include "media/audio/audio.h"
#include "media/motion/motion_detect.h"
#include "media/osd/osd_icon.h"
#include "media/video/video_pipeline.h"
#include "p2p/transfer/transfer.h"
#include "p2p/webrtc/webrtc_bridge.h"

namespace {

constexpr uint16_t kVideoStartTicks = 200;
constexpr uint16_t kAudioMuteTicks = 50;
constexpr int32_t kCodedAddressMin = 10000000;
constexpr uint32_t kAbility = 7;
constexpr int kStreamingKey = 1000;

// The hooks run on the transfer module's threads: one at a time.
std::mutex g_hooks;
// Who watches: (kind x 100 + client) of every live view and the cloud streaming, kept here
// rather than derived from the online count, which two stops at once would both read. A phone
// session's key is its own, and a repeated stop of it must not end another's watch; WebRTC
// sessions all share one key, so theirs is counted, one entry per session.
std::multiset<int> g_viewers;

void add_viewer(int key) {
  if (key / 100 == WEBRTC_KIND || g_viewers.count(key) == 0) g_viewers.insert(key);
}
void remove_viewer(int key) {
  const auto it = g_viewers.find(key);
  if (it != g_viewers.end()) g_viewers.erase(it);
}

uint8_t state_hi() {
  return static_cast<uint8_t>(gDeviceState.SystemMainState >> 8);
}
bool ringing() {
  return state_hi() == 0x01;
}
bool talking() {
  return state_hi() == 0x03;
}
uint16_t door_state(uint16_t state) {
  return static_cast<uint16_t>(state | (gCurrentDoor + 1));
}
SOFT_TIMER& timer(APP_TIMER_E t) {
  return gDeviceState.Timers[t];
}

// The ring-buffer reader that a viewer joining a flowing picture starts over: a phone session's
// own, as the transfer module maps it. WebRTC sessions all come as client 10 of kind 2, whichever
// slot they read, and need none: the bridge stands a new session's reader on the last I frame
// itself (kNoOwnReader). -1 for a key of neither kind: every reader starts over.
constexpr int kNoOwnReader = E_USER_NUM_MAX;
int joining_reader(int key) {
  const int kind = key / 100, client = key % 100;
  if (kind == 1 && client >= 0) return gw::p2p::p2p_reader_slot(static_cast<uint32_t>(client));
  if (kind == WEBRTC_KIND) return kNoOwnReader;
  return -1;
}

void Vexo_VideoStart(int key) {
  // A viewer joining a picture that already flows changes no video source: only its own reader
  // starts over at the next I frame, the others (viewers, recorders) keep their place. Reset,
  // each of them lost the frames up to that I frame, and one caught mid-read could be sent back
  // seconds or wait a whole GOP. No frame is emptied for the joiner either: one the others had
  // not read yet would be lost to them, a gap in their pictures until the next I frame.
  const int own = joining_reader(key);
  const bool joining = !g_viewers.empty() && gDeviceState.VideoReady && own >= 0;
  add_viewer(key);
  Per_CtrSpeaker(1);
  if (!gDeviceState.VideoReady && !ringing())
    SoftTimerArm(timer(VideoStartTimer), kVideoStartTicks);
  gDeviceState.ViewerCount = static_cast<int32_t>(g_viewers.size());
  if (!ringing() && !talking()) SetSystemMainState(door_state(SYSTEM_STATE_MONITORING));
  if (joining) {
    if (own != kNoOwnReader) {
      vexo_ipc_ring_buffer_clean_user_state_after_newest(0, own);
      vexo_ipc_ring_buffer_clean_user_state_after_newest(1, own);
    }
  } else {
    for (int slot = 0; slot < E_USER_NUM_MAX; ++slot) {
      vexo_ipc_ring_buffer_clean_user_state_and_buffer(0, slot);
      vexo_ipc_ring_buffer_clean_user_state_and_buffer(1, slot);
    }
  }
  VencRequestIdr();
  DoorMonitorControl(gCurrentDoor, 1);
  SoftTimerStop(timer(StateTimer));
  gDeviceState.VideoReady = 1;
}

// The last viewer gone: back to motion monitoring of door 1, or to idle.
void back_from_viewing(bool monitoring) {
  if (monitoring) {
    if (gCurrentDoor == 0) {
      SetSystemMainState(0x201);
    } else {
      SetSystemMainState(SYSTEM_STATE_IDLE);
      DoorMonitorControl(1, 0);
    }
    SoftTimerStop(timer(VideoStartTimer));
    gDeviceState.ViewerCount = 0;
    const uint8_t was = gCurrentDoor;
    gCurrentDoor = 0;
    if (was == 1) DoorMonitorControl(0, 1);
    VexoMDMsgHandle(1);
  } else {
    SetSystemMainState(SYSTEM_STATE_IDLE);
    DoorMonitorControl(gCurrentDoor, 0);
    SoftTimerStop(timer(VideoStartTimer));
    OSD_HideIcon(0);
    gDeviceState.ViewerCount = 0;
    gCurrentDoor = 0;
    gDeviceState.VideoReady = 0;
  }
  ResetDoorRingState();
  gDeviceState.TakeUpRoom = 255;
}

void Vexo_VideoStop(int key) {
  remove_viewer(key);
  gDeviceState.ViewerCount = static_cast<int32_t>(g_viewers.size());
  if (!g_viewers.empty()) return;
  Per_CtrSpeaker(0);
  ALOG_INFO_AT("Vexo_VideoStop", "MotionAlarmAllowed(%d)  MotionRecordAllowed(%d)",
               MotionAlarmAllowed(), MotionRecordAllowed());
  back_from_viewing(MotionAlarmAllowed() || MotionRecordAllowed() || MotionDetectAllowed());
}

void Vexo_StreamingStart() {
  add_viewer(kStreamingKey);
  gDeviceState.ViewerCount = static_cast<int32_t>(g_viewers.size());
  if (!ringing()) {
    if (!talking()) SetSystemMainState(door_state(SYSTEM_STATE_MONITORING));
    DoorMonitorControl(gCurrentDoor, 1);
  }
  SoftTimerStop(timer(VideoStartTimer));
  SoftTimerStop(timer(StateTimer));
  gDeviceState.VideoReady = 1;
}

void Vexo_StreamingStop() {
  remove_viewer(kStreamingKey);
  gDeviceState.ViewerCount = static_cast<int32_t>(g_viewers.size());
  if (!g_viewers.empty()) return;
  back_from_viewing(MotionAlarmAllowed() || MotionRecordAllowed());
}

void volume_mode() {
  AudioSetVolumeMode(gCurrentDoor == 0 && FloorModel ? 1 : 0);
}

void Vexo_SpeakerStart() {
  if (gDeviceState.TakeUpRoom == 255) gDeviceState.TakeUpRoom = 5;
  volume_mode();
  SoftTimerArm(timer(AudioMuteTimer), kAudioMuteTicks);
  SoftTimerStop(timer(StateTimer));
  const bool was_ringing = ringing();
  bool coded_pickup = false;
  if (FloorModel) {
    gDeviceState.CodedTalkActive = 1;
    if (gCurrentDoor == 0 && gDeviceState.DoorAddress > kCodedAddressMin) {
      if (was_ringing) {
        PostCodingOrder(38, 1);
        coded_pickup = true;
      } else {
        PostCodingOrder(58, 0);
      }
    }
  }
  if (!coded_pickup && !(FloorModel && !was_ringing && gCurrentDoor == 0))
    PostTalkOrder(8, gCurrentDoor, 1, 0);
  SelectDoorCamera(gCurrentDoor);
  SetSystemMainState(door_state(SYSTEM_STATE_TALKING));
  // The ring tune ends once the talk holds the call: a door press that tests the state before
  // this point has its tune stopped here, one after it starts none (or stops its own).
  RingDecodeStop();
  volume_mode();
}

// The end of talk-back leaves the call as it is: the live-view stop or the state timers end it.
void Vexo_SpeakerStop() {}

uint32_t word(void* arg, int i) {
  return static_cast<uint32_t*>(arg)[i];
}

int viewer_key(void* arg) {
  const auto* a = static_cast<TRANS_EVENT_CLIENT_KIND_S*>(arg);
  return static_cast<int>(a->kind * 100 + a->client);
}

void download_status(uint32_t client, SS_DOWNLOAD_STATUS_E status) {
  if (client > 0xFF || SetRecordingDownloadStatus(static_cast<uint8_t>(client), status) != 0)
    vexo_ipc_ss_download_set_status(client, status);
}

void handle(P2P_TRANS_EVENT_E event, void* arg) {
  switch (event) {
    case TRANS_LIVE_VIDEO_START:
      std::printf("Dbg:chn[%u] video start\r\n", word(arg, 0));
      Vexo_VideoStart(viewer_key(arg));
      break;
    case TRANS_LIVE_VIDEO_STOP:
      std::printf("Dbg:chn[%u] video stop\r\n", word(arg, 0));
      Vexo_VideoStop(viewer_key(arg));
      break;
    case TRANS_LIVE_AUDIO_START:
      std::printf("Dbg:chn[%u] audio start\r\n", word(arg, 0));
      break;
    case TRANS_LIVE_AUDIO_STOP:
      std::printf("Dbg:chn[%u] audio stop\r\n", word(arg, 0));
      break;
    case TRANS_CLARITY_SET: {
      const uint32_t c = word(arg, 0);
      std::printf("Dbg:set clarity:%u\r\n", c);
      if (c <= 1) {
        gLiveClarity = static_cast<int32_t>(c);
        std::printf("Dbg:set clarity:%u OK\r\n", c);
      }
      break;
    }
    case TRANS_CLARITY_QUERY:
      static_cast<uint32_t*>(arg)[0] = static_cast<uint32_t>(gLiveClarity.load());
      std::printf("Dbg:query larity:%d\r\n", gLiveClarity.load());
      break;
    case TRANS_LIVE_QUALITY:
      std::printf("Dbg:live quality %u -> %u\r\n", word(arg, 1), word(arg, 2));
      break;
    case TRANS_PLAYBACK_QUALITY:
      std::printf("Dbg:pb idx:%u quality %u -> %u\r\n", word(arg, 0), word(arg, 1), word(arg, 2));
      break;
    case TRANS_PLAYBACK_MONTH_QUERY:
      std::printf("Dbg:pb query by month: %u-%u\r\n", word(arg, 1), word(arg, 2));
      SeekFileByMonth(static_cast<TRANS_EVENT_PB_MONTH_QUERY_S*>(arg));
      break;
    case TRANS_PLAYBACK_DAY_QUERY:
      std::printf("Dbg:pb_ts query by day: idx[%u]%u-%u-%u\r\n", word(arg, 0), word(arg, 1),
                  word(arg, 2), word(arg, 3));
      SeekFileInfoByDate(static_cast<TRANS_EVENT_PB_DAY_QUERY_S*>(arg));
      ALOG_ERR_AT("__VEXO_APP_p2p_event_cb", "****no need release card");
      break;
    case TRANS_PLAYBACK_START: {
      const auto* a = static_cast<TRANS_EVENT_PB_START_S*>(arg);
      std::printf("Dbg:PB StartTS idx:%u %u [%u %u]\r\n", a->client, a->play_time, a->start_time,
                  a->end_time);
      if (StartPlayback(a->play_time, a->start_time, a->end_time,
                        static_cast<uint8_t>(a->client)) != 0)
        vexo_ipc_playback_send_finish(static_cast<int>(a->client));
      break;
    }
    case TRANS_PLAYBACK_PAUSE:
      std::printf("Dbg:PB Pause idx:%u\r\n", word(arg, 0));
      PausePlayback();
      break;
    case TRANS_PLAYBACK_RESUME:
      std::printf("Dbg:PB Resume idx:%u\r\n", word(arg, 0));
      ResumePlayback();
      break;
    case TRANS_PLAYBACK_MUTE:
      std::printf("Dbg:PB idx:%u mute\r\n", word(arg, 0));
      vexo_ipc_ss_pb_set_status(word(arg, 0), SS_PB_MUTE);
      break;
    case TRANS_PLAYBACK_UNMUTE:
      std::printf("Dbg:PB idx:%u unmute\r\n", word(arg, 0));
      vexo_ipc_ss_pb_set_status(word(arg, 0), SS_PB_UNMUTE);
      break;
    case TRANS_PLAYBACK_STOP:
      std::printf("Dbg:PB Stop idx:%u\r\n", word(arg, 0));
      StopPlayback();
      vexo_ipc_ss_pb_stop(word(arg, 0));
      break;
    case TRANS_SPEAKER_START:
      std::printf("Dbg:enable audio speaker\r\n");
      std::printf("enable speaker %d \r\n", 1);
      Vexo_SpeakerStart();
      break;
    case TRANS_SPEAKER_STOP:
      std::printf("Dbg:disable audio speaker\r\n");
      std::printf("enable speaker %d \r\n", 0);
      FlushTalkAudio();
      Vexo_SpeakerStop();
      break;
    case TRANS_ABILITY_QUERY:
      static_cast<uint32_t*>(arg)[1] = kAbility;
      break;
    case TRANS_DOWNLOAD_START: {
      // The phone names a recording of the day list it was given: that file is sent. Other
      // spans are looked for in the stream storage.
      const auto* a = static_cast<TRANS_EVENT_DOWNLOAD_START_S*>(arg);
      if (StartRecordingDownload(a->start_time, a->end_time, static_cast<uint8_t>(a->client)) == 0)
        break;
      SS_PB_EVENT_INFO_S span{0, a->start_time, a->end_time};
      if (vexo_ipc_ss_donwload_pre(a->client, &span) == 0)
        vexo_ipc_ss_download_set_status(a->client, SS_DL_START);
      break;
    }
    case TRANS_DOWNLOAD_STOP:
      download_status(word(arg, 0), SS_DL_STOP);
      break;
    case TRANS_DOWNLOAD_PAUSE:
      download_status(word(arg, 0), SS_DL_PAUSE);
      break;
    case TRANS_DOWNLOAD_RESUME:
      download_status(word(arg, 0), SS_DL_RESUME);
      break;
    case TRANS_DOWNLOAD_CANCEL:
      download_status(word(arg, 0), SS_DL_CANCLE);
      break;
    case TRANS_STREAMING_START:
      std::printf("Dbg:streaming start type %u\r\n", word(arg, 0));
      Vexo_StreamingStart();
      break;
    case TRANS_STREAMING_STOP:
      std::printf("Dbg:streaming stop type %u\r\n", word(arg, 0));
      Vexo_StreamingStop();
      break;
  }
}

// Events that carry no argument record.
bool needs_arg(P2P_TRANS_EVENT_E event) {
  return event != TRANS_SPEAKER_START && event != TRANS_SPEAKER_STOP;
}

}  // namespace

int __VEXO_APP_p2p_event_cb(P2P_TRANS_EVENT_E event, void* args) {
  ALOG_ERR_AT("__VEXO_APP_p2p_event_cb", "p2p rev event cb=[%d] ", static_cast<int>(event));
  const int code = static_cast<int>(event);
  const bool known = (code >= 0 && code <= TRANS_DOWNLOAD_CANCEL) ||
                     event == TRANS_STREAMING_START || event == TRANS_STREAMING_STOP;
  if (!known) return 0;
  if (!args && needs_arg(event)) {
    std::printf("Dbg:p2p event %d without its argument\r\n", code);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_hooks);
  handle(event, args);
  return 0;
}
