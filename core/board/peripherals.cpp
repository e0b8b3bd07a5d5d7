/*
 * Brings the board up in order, with the LED thread last because its passes need the shift
 * register, which ignores LED changes until it is initialised.
 */
#include "core/board/peripherals.h"

#include "core/board/gpio.h"
#include "core/board/i2c_bus.h"
#include "core/board/led.h"
#include "core/board/shift_register.h"

namespace {
struct PinSetup {
  int pin;
  int out;
};
constexpr PinSetup kPins[] = {
    {GPIO_UNLOCK_RELAY, 1}, {GPIO_CHIME, 1}, {GPIO_SAR_POWER, 1},
    {GPIO_SPEAKER, 1},      {GPIO_KEY, 0},   {GPIO_DOOR_SELECT, 1},
};
}  // namespace

void InitBoardGpio(void) {
  Init74HC595();
  for (auto& p : kPins) GpioExport(p.pin);
  // Sysfs creates a pin's files on export, so the direction can be set only afterwards, and levels
  // only once the pin is an output.
  for (auto& p : kPins) GpioSetDirection(p.pin, p.out);
  GpioSetValue(GPIO_SPEAKER, 1);
  GpioSetValue(GPIO_SAR_POWER, 1);
  GpioSetValue(GPIO_UNLOCK_RELAY, 0);
  GpioSetValue(GPIO_CHIME, 0);
}

void InitPeripherals(void) {
  InitBoardGpio();
  InitI2cBus();
  StartLedThread();
}
