// Motion detection on the analysis scaler's frames, motion-triggered and continuous recording, the
// monitoring switch.
#pragma once
#include <atomic>
#include <cstdint>

// 0 (also when running), or -1 when its thread cannot be had.
int MotionDetectStart(void);
void MotionDetectStop(void);
uint8_t MotionDetectIsRunning(void);
int MotionDetectSetSensitivity(int8_t level);
int MotionDetectSetZone(void);
int VexoMDMsgHandle(int on);
uint8_t GetMDMsgState(void);
