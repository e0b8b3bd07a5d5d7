/*
 * Passes calls from the application's core to functions that the layer above registers.
 * AppCoreSetHooks hands a table to g_hooks, and each core_hook function fetches the table and
 * calls the slot of its own name with its arguments unchanged. A slot left empty falls back to its
 * entry in kUnset: the uint8_t states read 0, and int calls other than the card check give -1.
 * Adding a call takes a member in APP_CORE_HOOKS_S, an entry in both kSlots and kUnset, and a
 * forwarding function.
 */
#include "core/core_hooks.h"

#include "base/hooks/hook_table.h"

namespace {

using H = APP_CORE_HOOKS_S;
// Differs from the 1 that MotionRecordAllowed asks for, so with no card check registered,
// recording on motion is refused.
constexpr int kNoCard = 5;

constexpr auto kSlots =
    HOOK_SLOTS(H, PlayRingbell, StopRingbell, PlayUnlockSound, MP4RecordStop, MP4RecordGetState,
               StopRecordIfActive, VexoMDMsgHandle, GetMDMsgState, MotionDetectSetSensitivity,
               MotionDetectSetZone, VencRequestIdr, CapturePicture, CaptureTimerExpired,
               GetVideoLoss, GetVideoFmtChanging, OSD_ShowIcon, OSD_IconTick, ResponedDoorbell,
               ReportDoorLockState, IPC_APP_Reset_System, IPC_APP_Sync_Utc_Time, CheckSDCardState,
               vexo_ipc_notify_door_bell_press_generic, SetLedByEvent);

// As if the layer above were absent: no prompt, no recording, no picture, no card.
const H kUnset = {
    HOOK_UNSET(PlayRingbell),
    HOOK_UNSET(StopRingbell),
    HOOK_UNSET(PlayUnlockSound),
    HOOK_UNSET(MP4RecordStop),
    HOOK_UNSET(MP4RecordGetState, uint8_t{0}),
    HOOK_UNSET(StopRecordIfActive),
    HOOK_UNSET(VexoMDMsgHandle, -1),
    HOOK_UNSET(GetMDMsgState, uint8_t{0}),
    HOOK_UNSET(MotionDetectSetSensitivity, -1),
    HOOK_UNSET(MotionDetectSetZone, -1),
    HOOK_UNSET(VencRequestIdr),
    HOOK_UNSET(CapturePicture),
    HOOK_UNSET(CaptureTimerExpired),
    HOOK_UNSET(GetVideoLoss, uint8_t{0}),
    HOOK_UNSET(GetVideoFmtChanging, uint8_t{0}),
    HOOK_UNSET(OSD_ShowIcon, -1),
    HOOK_UNSET(OSD_IconTick),
    HOOK_UNSET(ResponedDoorbell),
    HOOK_UNSET(ReportDoorLockState),
    HOOK_UNSET(IPC_APP_Reset_System),
    HOOK_UNSET(IPC_APP_Sync_Utc_Time, -1),
    HOOK_UNSET(CheckSDCardState, kNoCard),
    HOOK_UNSET(vexo_ipc_notify_door_bell_press_generic, -1),
    HOOK_UNSET(SetLedByEvent),
};

// Defined after kUnset and kSlots, from which it is built: within one source file, objects that
// need run-time initialisation are set up in order of definition.
HookTable<H> g_hooks("application core", kUnset, kSlots);

// Called afresh by each forwarding function, so none of them holds on to a table from before a
// later AppCoreSetHooks.
const H& hooks() {
  return g_hooks.get();
}

}  // namespace

void AppCoreSetHooks(const APP_CORE_HOOKS_S* hooks) {
  g_hooks.set(hooks);
}

namespace core_hook {
void PlayRingbell(void) {
  hooks().PlayRingbell();
}
void StopRingbell(void) {
  hooks().StopRingbell();
}
void PlayUnlockSound(void) {
  hooks().PlayUnlockSound();
}
void MP4RecordStop(void) {
  hooks().MP4RecordStop();
}
// 0 while the slot is empty, so SystemReboot then skips MP4RecordStop.
uint8_t MP4RecordGetState(void) {
  return hooks().MP4RecordGetState();
}
void StopRecordIfActive(void) {
  hooks().StopRecordIfActive();
}
int VexoMDMsgHandle(int on) {
  return hooks().VexoMDMsgHandle(on);
}
uint8_t GetMDMsgState(void) {
  return hooks().GetMDMsgState();
}
int MotionDetectSetSensitivity(int8_t level) {
  return hooks().MotionDetectSetSensitivity(level);
}
int MotionDetectSetZone(void) {
  return hooks().MotionDetectSetZone();
}
void VencRequestIdr(void) {
  hooks().VencRequestIdr();
}
void CapturePicture(uint16_t to_card) {
  hooks().CapturePicture(to_card);
}
void CaptureTimerExpired(void) {
  hooks().CaptureTimerExpired();
}
uint8_t GetVideoLoss(void) {
  return hooks().GetVideoLoss();
}
uint8_t GetVideoFmtChanging(void) {
  return hooks().GetVideoFmtChanging();
}
int OSD_ShowIcon(int row, int blink, int display) {
  return hooks().OSD_ShowIcon(row, blink, display);
}
void OSD_IconTick(void) {
  hooks().OSD_IconTick();
}
void ResponedDoorbell(int door, int state) {
  hooks().ResponedDoorbell(door, state);
}
void ReportDoorLockState(int door, int value) {
  hooks().ReportDoorLockState(door, value);
}
void IPC_APP_Reset_System(int type) {
  hooks().IPC_APP_Reset_System(type);
}
int IPC_APP_Sync_Utc_Time(void) {
  return hooks().IPC_APP_Sync_Utc_Time();
}
int CheckSDCardState(void) {
  return hooks().CheckSDCardState();
}
// picture goes through as a bare pointer with size beside it; no copy is made here, so the buffer
// must stay valid during the call.
int vexo_ipc_notify_door_bell_press_generic(int kind, const char* picture, uint32_t size,
                                            int type) {
  return hooks().vexo_ipc_notify_door_bell_press_generic(kind, picture, size, type);
}
void SetLedByEvent(int event) {
  hooks().SetLedByEvent(event);
}
}  // namespace core_hook
