/*
 * Reads and writes single device registers on two I2C buses. Both public calls build their
 * messages and hand them to transfer, which opens and closes the bus device around each request.
 */
#include "core/board/i2c_bus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdio>
#include <mutex>

#include "platform/board/board.h"

namespace {

// Each bus has its own mutex, so a slow transfer on one does not hold up the other.
struct I2cBus {
  const char* path;
  std::mutex mu;
};

I2cBus g_bus[2] = {{"/dev/i2c-0", {}}, {"/dev/i2c-1", {}}};

// A failed transfer is reported as -1: treating it as data would let garbage from the
// clock chip become the system time.
int transfer(int bus, i2c_msg* msgs, unsigned count) {
  if (bus < 0 || bus > 1) return -1;
  std::lock_guard lock(g_bus[bus].mu);
  int h = plat::dev_open(g_bus[bus].path);
  if (h < 0) {
    std::printf("can not open file %s\n", g_bus[bus].path);
    return -1;
  }
  i2c_rdwr_ioctl_data data{msgs, count};
  int rc = plat::dev_ioctl(h, I2C_RDWR, &data);
  plat::dev_close(h);
  if (rc < 0) {
    std::perror("Unable to send data");
    return -1;
  }
  return 0;
}

}  // namespace

void InitI2cBus(void) {}

int I2cWriteReg(int bus, uint8_t address, uint8_t reg, uint8_t value) {
  uint8_t buf[2] = {reg, value};
  i2c_msg msg{address, 0, 2, buf};
  return transfer(bus, &msg, 1);
}

int I2cReadReg(int bus, uint8_t address, uint8_t reg, uint8_t* out) {
  if (!out) return -1;
  // Both messages go in one request: the first sends the register number, the second reads its
  // byte, and no other transfer can come between them.
  i2c_msg msgs[2] = {{address, 0, 1, &reg}, {address, I2C_M_RD, 1, out}};
  return transfer(bus, msgs, 2);
}
