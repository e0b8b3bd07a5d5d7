/*
 * Builds the 12-byte frames for the intercom bus and checks raw ones. The talk, coding and state
 * builders fill bytes 1 to 9 through wire(), then finish() adds the start byte, checksum and end
 * byte. The configuration frame goes its own way: raw bytes without the offset, and its own sum in
 * byte 5.
 */
#include "core/intercom/com_frame.h"

namespace {
constexpr uint16_t kConfigValues[7] = {50, 350, 850, 1850, 2850, 3850, 4850};
constexpr uint16_t kConfigValueStep = 150;

// The offset moves 0 to 239 up to 16 to 255, so no such value can look like the start byte 0x02 or
// the end byte 0x03. From 240 on the cast wraps: 242 would become 0x02.
uint8_t wire(int v) {
  return static_cast<uint8_t>(v + COM_VALUE_OFFSET);
}

void address_bytes(uint8_t* f, uint8_t target, bool building, int32_t coding_address) {
  int th = 0, hu = 0, te = 0, un = 0;
  if (building) {
    int32_t a = coding_address % 10000;
    if (a < 0) a = -a;
    th = a / 1000 % 10;
    hu = a / 100 % 10;
    te = a / 10 % 10;
    un = a % 10;
  }
  // Address 1234 with target 2 packs to 0x12, 0x23 and 0x45, which go out as 0x22, 0x33 and 0x55.
  // Without building the digits stay 0.
  f[7] = wire((th << 4) | (target & 0x0F));
  f[8] = wire((hu << 4) | te);
  f[9] = wire((un << 4) | COM_OWN_SOURCE);
}

void finish(COM_FRAME_S& fr) {
  fr.data[0] = COM_FRAME_START;
  fr.data[10] = ComFrameChecksum(fr.data);
  fr.data[11] = COM_FRAME_END;
}
}  // namespace

uint8_t ComFrameChecksum(const uint8_t* frame) {
  uint8_t sum = 0;
  for (int i = 1; i <= 9; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  // Bit 7 keeps the checksum at 0x80 or above, clear of the start and end bytes.
  return static_cast<uint8_t>(sum | 0x80);
}

// Least significant digit first: 1000 gives 40, 4, 0, 0. Four digits hold values below
// 3,317,760,000; the rest of a larger one is lost.
void EncodeBase240(uint32_t n, uint8_t digits[4]) {
  for (int i = 0; i < 4; ++i) {
    digits[i] = static_cast<uint8_t>(n % 240);
    n /= 240;
  }
}

uint32_t DecodeBase240(const uint8_t d[4]) {
  return ((static_cast<uint32_t>(d[3]) * 240 + d[2]) * 240 + d[1]) * 240 + d[0];
}

COM_FRAME_S BuildTalkFrame(uint8_t order, uint8_t val1, uint8_t val2, uint8_t target, bool building,
                           int32_t coding_address) {
  COM_FRAME_S fr{};
  fr.data[1] = wire(order);
  fr.data[2] = wire(val1);
  fr.data[3] = wire(val2);
  fr.data[4] = fr.data[5] = fr.data[6] = wire(0);
  address_bytes(fr.data, target, building, coding_address);
  finish(fr);
  return fr;
}

COM_FRAME_S BuildCodingFrame(uint8_t order, uint32_t first, uint32_t second) {
  COM_FRAME_S fr{};
  fr.data[1] = wire(order);
  uint8_t d[4];
  EncodeBase240(first, d);
  for (int i = 0; i < 4; ++i) fr.data[2 + i] = wire(d[i]);
  EncodeBase240(second, d);
  for (int i = 0; i < 4; ++i) fr.data[6 + i] = wire(d[i]);
  finish(fr);
  return fr;
}

COM_FRAME_S BuildDeviceStateFrame(uint16_t state_code, uint8_t target, bool building,
                                  int32_t coding_address) {
  COM_FRAME_S fr{};
  fr.data[1] = wire(ComOrder_DeviceState);
  // Highest nibble first: 0x1234 puts 0x11, 0x12, 0x13 and 0x14 into bytes 2 to 5.
  for (int i = 0; i < 4; ++i) fr.data[2 + i] = wire((state_code >> (12 - 4 * i)) & 0x0F);
  fr.data[6] = wire(0);
  address_bytes(fr.data, target, building, coding_address);
  finish(fr);
  return fr;
}

COM_FRAME_S BuildBusConfigFrame(int selector, int index) {
  COM_FRAME_S fr{};
  const uint8_t mode = selector == 0 ? 0x33 : 0x22;
  // Index 0 gives 200, so bytes 3 and 4 are 0x00 and 0xC8. A negative index gives 0 too, which
  // IsUnlockConfigFrame refuses.
  const uint16_t value = (index >= 0 && index <= 6) ? kConfigValues[index] + kConfigValueStep : 0;
  fr.data[0] = COM_FRAME_START;
  fr.data[1] = 0x01;
  fr.data[2] = mode;
  fr.data[3] = static_cast<uint8_t>(value >> 8);
  fr.data[4] = static_cast<uint8_t>(value & 0xFF);
  fr.data[5] = static_cast<uint8_t>(mode + fr.data[3] + fr.data[4]);
  fr.data[6] = 0x55;
  for (int i = 7; i <= 10; ++i) fr.data[i] = 0x10;
  fr.data[11] = COM_FRAME_END;
  return fr;
}

bool IsUnlockConfigFrame(const uint8_t* raw, int length) {
  if (!raw || length != COM_FRAME_LEN) return false;
  if (raw[0] != COM_FRAME_START || raw[11] != COM_FRAME_END || raw[1] != 0x01) return false;
  if (raw[5] != static_cast<uint8_t>(raw[2] + raw[3] + raw[4]) || raw[6] != 0x55) return false;
  return ((raw[3] << 8) | raw[4]) != 0;
}
