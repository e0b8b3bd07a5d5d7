// The two I2C buses: one-register reads and writes under the bus's mutex.
#pragma once
#include <cstdint>

void InitI2cBus(void);
// 0 on success; -1 when the bus device cannot be opened or the transfer fails.
int I2cWriteReg(int bus, uint8_t address, uint8_t reg, uint8_t value);
int I2cReadReg(int bus, uint8_t address, uint8_t reg, uint8_t* out);
