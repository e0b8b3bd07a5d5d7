// What the application's core asks of the layers above it (the media side and the
// application's top), as calls the top registers at start-up.
#pragma once
#include <cstdint>

// One slot per call, named after the function the top puts there. A slot left empty logs once
// that it is not set and answers as if the layer above were absent (no recording, no picture, no
// card).
typedef struct {
  // Media: prompts, recorder, motion monitoring, encoder, snapshot and OSD icons.
  void (*PlayRingbell)(void);
  void (*StopRingbell)(void);
  void (*PlayUnlockSound)(void);
  void (*MP4RecordStop)(void);
  uint8_t (*MP4RecordGetState)(void);
  void (*StopRecordIfActive)(void);
  int (*VexoMDMsgHandle)(int on);
  uint8_t (*GetMDMsgState)(void);
  int (*MotionDetectSetSensitivity)(int8_t level);
  int (*MotionDetectSetZone)(void);
  void (*VencRequestIdr)(void);
  void (*CapturePicture)(uint16_t to_card);
  void (*CaptureTimerExpired)(void);  // CaptureTimer ran out: the pump writes the next JPEG
  uint8_t (*GetVideoLoss)(void);
  uint8_t (*GetVideoFmtChanging)(void);
  int (*OSD_ShowIcon)(int row, int blink, int display);
  void (*OSD_IconTick)(void);
  // The application's top: data-point reports, system control, SD card, notifications.
  void (*ResponedDoorbell)(int door, int state);
  void (*ReportDoorLockState)(int door, int value);
  void (*IPC_APP_Reset_System)(int type);
  int (*IPC_APP_Sync_Utc_Time)(void);
  int (*CheckSDCardState)(void);
  int (*vexo_ipc_notify_door_bell_press_generic)(int kind, const char* picture, uint32_t size,
                                                 int type);
  void (*SetLedByEvent)(int event);  // the network's LED events (sniffer, station connect)
} APP_CORE_HOOKS_S;

// Copies the table, filled with named members; NULL empties every slot. The top calls it once
// before the first step of start-up.
void AppCoreSetHooks(const APP_CORE_HOOKS_S* hooks);

// The core's side of each slot.
namespace core_hook {
void PlayRingbell(void);
void StopRingbell(void);
void PlayUnlockSound(void);
void MP4RecordStop(void);
uint8_t MP4RecordGetState(void);
void StopRecordIfActive(void);
int VexoMDMsgHandle(int on);
uint8_t GetMDMsgState(void);
int MotionDetectSetSensitivity(int8_t level);
int MotionDetectSetZone(void);
void VencRequestIdr(void);
void CapturePicture(uint16_t to_card);
void CaptureTimerExpired(void);
uint8_t GetVideoLoss(void);
uint8_t GetVideoFmtChanging(void);
int OSD_ShowIcon(int row, int blink, int display);
void OSD_IconTick(void);
void ResponedDoorbell(int door, int state);
void ReportDoorLockState(int door, int value);
void IPC_APP_Reset_System(int type);
int IPC_APP_Sync_Utc_Time(void);
int CheckSDCardState(void);  // 5 (no card) while empty
int vexo_ipc_notify_door_bell_press_generic(int kind, const char* picture, uint32_t size, int type);
void SetLedByEvent(int event);
}  // namespace core_hook
