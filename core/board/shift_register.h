// The 74HC595 shift register: LEDs, door video power, lock outputs and camera select.
#pragma once
#include <cstdint>

enum SHIFT_REGISTER_BIT_E {
  SR_LED2 = 0,
  SR_LED1 = 1,
  SR_LED0 = 2,
  SR_VIDEO_POWER_DOOR1 = 3,
  SR_VIDEO_POWER_DOOR2 = 4,
  SR_LOCK_DOOR1 = 5,
  SR_CAMERA_DOOR1 = 6,
  SR_LOCK_DOOR2 = 7,
};

void Init74HC595(void);
// Writes the byte to the device under the shift-register mutex.
int Write74HC595(uint8_t* value);
void SetLed(int led, int value);  // value 0, 1, or 255 to toggle
void SetDoorLockOutput(int door, int on);
void SetDoorVideoPower(int door, int on);
void SelectDoorCamera(int door);
// Clears both lock outputs and writes the shadow (door-line probe).
void ClearDoorLockOutputs(void);
uint8_t Get74HC595Shadow(void);
