#include "core/board/gpio.h"

#include <cstdio>

#include "platform/board/board.h"

// On the device these are the sysfs files "/sys/class/gpio/..."; the board layer writes
// them directly (no shell) and, on the host, keeps the levels for the control socket.
int GpioExport(int pin) {
  return plat::gpio_export(pin);
}

int GpioSetDirection(int pin, int out) {
  return plat::gpio_set_direction(pin, out != 0);
}

void GpioSetValue(int pin, int value) {
  if (plat::gpio_write(pin, value) != 0) std::perror("Failed to open gpio value for reading!");
}

uint8_t GpioGetValue(int pin) {
  int v = plat::gpio_read(pin);
  if (v < 0) {
    std::perror("Failed to open gpio value for reading!");
    return 255;
  }
  return static_cast<uint8_t>(v);
}
