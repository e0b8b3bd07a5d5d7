/*
 * Keeps a shadow byte of the register's outputs and sends the whole byte on each change, because
 * the device takes no single-bit writes. The setters lock, edit the shadow and write it out. They
 * do nothing until Init74HC595 has managed to open the device.
 */
#include "core/board/shift_register.h"

#include <cstdio>
#include <mutex>

#include "platform/board/board.h"

namespace {

constexpr const char* kDevice = "/dev/74HC595";
constexpr unsigned long kConfigRequest = 0xC0034801;
constexpr unsigned long kWriteRequest = 0xC0014802;

// The shadow byte and the device are changed together under one mutex: a lost update
// could leave a lock output on.
struct ShiftRegister {
  std::mutex mu;
  bool ready = false;
  uint8_t shadow = 0;
};

// A local static is built on first use, so the register can be used even while other statics are
// still being set up.
ShiftRegister& shift_register() {
  static ShiftRegister s;
  return s;
}

// The caller must hold the mutex. Taking it here would deadlock, as std::mutex is not recursive.
int write_locked(uint8_t value) {
  int h = plat::dev_open(kDevice);
  if (h < 0) {
    std::printf("can not open file /dev/74HC595\n");
    return -1;
  }
  int rc = plat::dev_ioctl(h, kWriteRequest, &value);
  plat::dev_close(h);
  return rc;
}

// Read-modify-write of the shadow and the device write in one critical section.
void update_bit(int bit, bool on) {
  auto& s = shift_register();
  std::lock_guard lock(s.mu);
  if (!s.ready) return;
  if (on)
    s.shadow = static_cast<uint8_t>(s.shadow | (1u << bit));
  else
    s.shadow = static_cast<uint8_t>(s.shadow & ~(1u << bit));
  write_locked(s.shadow);
}

}  // namespace

void Init74HC595(void) {
  auto& s = shift_register();
  std::lock_guard lock(s.mu);
  int h = plat::dev_open(kDevice);
  if (h < 0) {
    std::printf("can not open file /dev/74HC595\n");
    return;
  }
  uint8_t config[3] = {47, 45, 44};
  plat::dev_ioctl(h, kConfigRequest, config);
  plat::dev_close(h);
  // Shadow and device both start from zero, so later edits build on a known state.
  s.shadow = 0;
  s.ready = true;
  write_locked(s.shadow);
}

int Write74HC595(uint8_t* value) {
  if (!value) return -1;
  auto& s = shift_register();
  // The shadow is left alone, so the next setter's write replaces this byte.
  std::lock_guard lock(s.mu);
  return write_locked(*value);
}

void SetLed(int led, int value) {
  if (led < 0 || led > 2) return;
  const int bit = 2 - led;  // LED 0 is bit 2, LED 2 bit 0
  auto& s = shift_register();
  std::lock_guard lock(s.mu);
  if (!s.ready) return;
  // Toggling works from the shadow, as the device is not read back. A value other than 0, 1 or 255
  // just writes the shadow again.
  if (value == 255)
    s.shadow = static_cast<uint8_t>(s.shadow ^ (1u << bit));
  else if (value == 1)
    s.shadow = static_cast<uint8_t>(s.shadow | (1u << bit));
  else if (value == 0)
    s.shadow = static_cast<uint8_t>(s.shadow & ~(1u << bit));
  write_locked(s.shadow);
}

void SetDoorLockOutput(int door, int on) {
  // Any door other than 0 is taken as the second one.
  update_bit(door == 0 ? SR_LOCK_DOOR1 : SR_LOCK_DOOR2, on != 0);
}
void SetDoorVideoPower(int door, int on) {
  update_bit(door == 0 ? SR_VIDEO_POWER_DOOR1 : SR_VIDEO_POWER_DOOR2, on != 0);
}
void SelectDoorCamera(int door) {
  update_bit(SR_CAMERA_DOOR1, door == 0);
}

void ClearDoorLockOutputs(void) {
  auto& s = shift_register();
  std::lock_guard lock(s.mu);
  if (!s.ready) return;
  // One write clears both locks together: the mask is 0x20 | 0x80 = 0xA0, so 0xE4 becomes 0x44.
  s.shadow = static_cast<uint8_t>(s.shadow & ~((1u << SR_LOCK_DOOR1) | (1u << SR_LOCK_DOOR2)));
  write_locked(s.shadow);
}

uint8_t Get74HC595Shadow(void) {
  auto& s = shift_register();
  std::lock_guard lock(s.mu);
  return s.shadow;
}
