#include "app/startup/layer_hooks.h"

#include "app/cloud/media_glue.h"
#include "app/dp/data_points.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_playback.h"
#include "app/system/system_control.h"
#include "camera/notify/notify.h"
#include "core/core_hooks.h"
#include "media/audio/audio.h"
#include "media/common/media_hooks.h"
#include "media/motion/motion_detect.h"
#include "media/osd/osd_icon.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_pipeline.h"

namespace {

void capture_timer_expired() {
  gCaptureRequest.store(1);
}

const APP_CORE_HOOKS_S kCoreHooks = {
    .PlayRingbell = PlayRingbell,
    .StopRingbell = StopRingbell,
    .PlayUnlockSound = PlayUnlockSound,
    .MP4RecordStop = MP4RecordStop,
    .MP4RecordGetState = MP4RecordGetState,
    .StopRecordIfActive = StopRecordIfActive,
    .VexoMDMsgHandle = VexoMDMsgHandle,
    .GetMDMsgState = GetMDMsgState,
    .MotionDetectSetSensitivity = MotionDetectSetSensitivity,
    .MotionDetectSetZone = MotionDetectSetZone,
    .VencRequestIdr = VencRequestIdr,
    .CapturePicture = CapturePicture,
    .CaptureTimerExpired = capture_timer_expired,
    .GetVideoLoss = GetVideoLoss,
    .GetVideoFmtChanging = GetVideoFmtChanging,
    .OSD_ShowIcon = OSD_ShowIcon,
    .OSD_IconTick = OSD_IconTick,
    .ResponedDoorbell = ResponedDoorbell,
    .ReportDoorLockState = ReportDoorLockState,
    .IPC_APP_Reset_System = IPC_APP_Reset_System,
    .IPC_APP_Sync_Utc_Time = IPC_APP_Sync_Utc_Time,
    .CheckSDCardState = CheckSDCardState,
    .vexo_ipc_notify_door_bell_press_generic = vexo_ipc_notify_door_bell_press_generic,
    .SetLedByEvent = SetLedByEvent,
};

const MEDIA_HOOKS_S kMediaHooks = {
    .VEXO_APP_Put_Frame = VEXO_APP_Put_Frame,
    .CheckHumanFilter = CheckHumanFilter,
    .FreeSize = FreeSize,
    .SaveImageToSDCard = SaveImageToSDCard,
    .GetPlaybackStatus = GetPlaybackStatus,
};

}  // namespace

void RegisterLayerHooks(void) {
  AppCoreSetHooks(&kCoreHooks);
  MediaSetHooks(&kMediaHooks);
}
