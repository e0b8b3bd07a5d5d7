// The board's GPIO lines through the kernel's sysfs interface.
#pragma once
#include <cstdint>

enum BOARD_GPIO_E {
  GPIO_UNLOCK_RELAY = 78,
  GPIO_CHIME = 79,
  GPIO_SAR_POWER = 52,
  GPIO_SPEAKER = 16,
  GPIO_KEY = 66,
  GPIO_DOOR_SELECT = 46,
};

int GpioExport(int pin);
int GpioSetDirection(int pin, int out);
void GpioSetValue(int pin, int value);
uint8_t GpioGetValue(int pin);  // 255 on failure
