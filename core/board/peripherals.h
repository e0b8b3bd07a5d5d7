// Board start-up: GPIO pins, shift register, I2C buses and the LED thread.
#pragma once

void InitPeripherals(void);
void InitBoardGpio(void);
