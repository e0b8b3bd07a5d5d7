/*
 * Connects the lower layers to the application by handing them tables of function pointers,
 * through which they call up into recording, motion, door, card and reset code. Most entries are
 * the target functions themselves; small adapters stand in where an argument type differs or a
 * call should only raise a flag. One function passes the tables down, then has provisioning,
 * transfer and camera register their own cloud hooks. A call up made before that has run would not
 * find these entries.
 */
#include "app/startup/layer_hooks.h"

#include "app/cloud/media_glue.h"
#include "app/dp/data_points.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_playback.h"
#include "app/system/system_control.h"
#include "camera/facade/cloud_hooks.h"
#include "camera/facade/ipc_service.h"
#include "camera/notify/notify.h"
#include "cloud/hooks/reset_hooks.h"
#include "core/core_hooks.h"
#include "core/door/door_threads.h"
#include "media/audio/audio.h"
#include "media/common/media_hooks.h"
#include "media/motion/motion_detect.h"
#include "media/osd/osd_icon.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_pipeline.h"
#include "netcfg/cloud_hooks.h"
#include "netcfg/sniffer/nw_cfg.h"
#include "netcfg/thing_config/thing_config.h"
#include "p2p/transfer/cloud_hooks.h"

namespace {

// Only raises the request flag and returns, so the timer's caller does not wait for a picture to
// be taken.
void capture_timer_expired() {
  gCaptureRequest.store(1);
}

// Designated initialisers must keep the order of the struct's members, and a pointer left out is
// null unless the struct gives it a default.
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

// SaveImageToSDCard takes gMP4Record.lock for writing, so media code must not call it while
// holding that lock.
const MEDIA_HOOKS_S kMediaHooks = {
    .VEXO_APP_Put_Frame = VEXO_APP_Put_Frame,
    .CheckHumanFilter = CheckHumanFilter,
    .FreeSize = FreeSize,
    .SaveImageToSDCard = SaveImageToSDCard,
    .GetPlaybackStatus = GetPlaybackStatus,
};

// What the camera facade asks of provisioning: thing configuration and the sniffer's hop time.
const IPC_NETCFG_OPS_S kNetcfgOps = {
    .thing_config_start =
        [](const char* ssid, const char* passwd, const char* token, int timeout) {
          // A negative timeout becomes 0; a bare cast would turn -1 into 4294967295.
          return thing_config_start(ssid, passwd, token,
                                    timeout > 0 ? static_cast<uint32_t>(timeout) : 0u);
        },
    .thing_config_stop = thing_config_stop,
    .wf_nw_wifi_switch_signal_channel_time_set =
        [](uint32_t ms) { wf_nw_wifi_switch_signal_channel_time_set(static_cast<int>(ms)); },
};

// The cloud's resets hold provisioning off from the moment they are asked for.
const IOT_RESET_HOOKS_S kResetHooks = {
    .gw_reset_starting = MarkResetStarting,
    .gw_reset_failed = MarkResetAbandoned,
};

}  // namespace

void RegisterLayerHooks(void) {
  // The tables are passed by address and live as long as the program, so a layer may keep the
  // pointer.
  AppCoreSetHooks(&kCoreHooks);
  MediaSetHooks(&kMediaHooks);
  vexo_ipc_set_netcfg_ops(&kNetcfgOps);
  // The cloud connection's calls up, each filled by the side that answers them.
  netcfg_reg_cloud_hooks();
  p2p_reg_cloud_hooks();
  camera_reg_cloud_hooks();
  iot_reg_reset_hooks(&kResetHooks);
}
