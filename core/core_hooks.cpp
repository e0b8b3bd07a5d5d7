#include "core/core_hooks.h"

#include "core/hook_table.h"

namespace {
HookTable<APP_CORE_HOOKS_S> g_hooks;
using H = APP_CORE_HOOKS_S;
constexpr int kNoCard = 5;
}  // namespace

void AppCoreSetHooks(const APP_CORE_HOOKS_S* hooks) {
  g_hooks.set(hooks);
}

namespace core_hook {
void PlayRingbell(void) {
  g_hooks.run<&H::PlayRingbell>();
}
void StopRingbell(void) {
  g_hooks.run<&H::StopRingbell>();
}
void PlayUnlockSound(void) {
  g_hooks.run<&H::PlayUnlockSound>();
}
void MP4RecordStop(void) {
  g_hooks.run<&H::MP4RecordStop>();
}
uint8_t MP4RecordGetState(void) {
  return g_hooks.call<&H::MP4RecordGetState>(uint8_t{0});
}
void StopRecordIfActive(void) {
  g_hooks.run<&H::StopRecordIfActive>();
}
int VexoMDMsgHandle(int on) {
  return g_hooks.call<&H::VexoMDMsgHandle>(-1, on);
}
uint8_t GetMDMsgState(void) {
  return g_hooks.call<&H::GetMDMsgState>(uint8_t{0});
}
int MotionDetectSetSensitivity(int8_t level) {
  return g_hooks.call<&H::MotionDetectSetSensitivity>(-1, level);
}
int MotionDetectSetZone(void) {
  return g_hooks.call<&H::MotionDetectSetZone>(-1);
}
void VencRequestIdr(void) {
  g_hooks.run<&H::VencRequestIdr>();
}
void CapturePicture(uint16_t to_card) {
  g_hooks.run<&H::CapturePicture>(to_card);
}
void CaptureTimerExpired(void) {
  g_hooks.run<&H::CaptureTimerExpired>();
}
uint8_t GetVideoLoss(void) {
  return g_hooks.call<&H::GetVideoLoss>(uint8_t{0});
}
uint8_t GetVideoFmtChanging(void) {
  return g_hooks.call<&H::GetVideoFmtChanging>(uint8_t{0});
}
int OSD_ShowIcon(int row, int blink, int display) {
  return g_hooks.call<&H::OSD_ShowIcon>(-1, row, blink, display);
}
void OSD_IconTick(void) {
  g_hooks.run<&H::OSD_IconTick>();
}
void ResponedDoorbell(int door, int state) {
  g_hooks.run<&H::ResponedDoorbell>(door, state);
}
void ReportDoorLockState(int door, int value) {
  g_hooks.run<&H::ReportDoorLockState>(door, value);
}
void IPC_APP_Reset_System(int type) {
  g_hooks.run<&H::IPC_APP_Reset_System>(type);
}
int IPC_APP_Sync_Utc_Time(void) {
  return g_hooks.call<&H::IPC_APP_Sync_Utc_Time>(-1);
}
int CheckSDCardState(void) {
  return g_hooks.call<&H::CheckSDCardState>(kNoCard);
}
int vexo_ipc_notify_door_bell_press_generic(int kind, const char* picture, uint32_t size,
                                            int type) {
  return g_hooks.call<&H::vexo_ipc_notify_door_bell_press_generic>(-1, kind, picture, size, type);
}
void SetLedByEvent(int event) {
  g_hooks.run<&H::SetLedByEvent>(event);
}
}  // namespace core_hook
