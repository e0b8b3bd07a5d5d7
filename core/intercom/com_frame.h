// The intercom bus's 12-byte frames: talk orders, coded orders, state replies and the configuration
// frame.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint8_t COM_FRAME_START = 0x02;
constexpr uint8_t COM_FRAME_END = 0x03;
constexpr uint8_t COM_VALUE_OFFSET = 0x10;
constexpr uint8_t COM_OWN_SOURCE = 5;
constexpr int COM_FRAME_LEN = 12;

typedef struct {
  uint8_t data[COM_FRAME_LEN];
} COM_FRAME_S;
static_assert(sizeof(COM_FRAME_S) == 12);

// The order message on the order queue: type 1239, then order, val1, val2, target.
constexpr long COM_ORDER_MSG_TYPE = 1239;
typedef struct {
  long type;
  uint8_t order;
  uint8_t val1;
  uint8_t val2;
  uint8_t target;
} COM_ORDER_MSG_S;
constexpr size_t COM_ORDER_MSG_SIZE = 4;  // the bytes after the type

enum COM_ORDER_E {
  ComOrder_DeviceTriger = 0,
  ComOrder_StateQuery = 3,
  ComOrder_TakeOff = 5,
  ComOrder_Monitor = 6,
  ComOrder_TakeUp = 8,
  ComOrder_Gate = 12,
  ComOrder_UnLock = 13,
  ComOrder_UnLockFeedback = 14,
  ComOrder_StateQuery2 = 16,
  ComOrder_DeviceState = 17,
  ComOrder_CodingCall = 32,
  ComOrder_CodingBusy = 35,
  ComOrder_CodingRing = 36,
  ComOrder_CodingTakeUp = 38,
  ComOrder_CodingUnLock = 40,
  ComOrder_CodingTakeOff = 42,
  ComOrder_SetCodingAddress = 44,
  ComOrder_CodingAnnounce = 46,
  ComOrder_BuildingConfig = 47,
  ComOrder_CodingMonitorTalk = 58,
};

// The 8-bit sum of bytes 1 to 9 with bit 7 set.
uint8_t ComFrameChecksum(const uint8_t* frame);
void EncodeBase240(uint32_t n, uint8_t digits[4]);
uint32_t DecodeBase240(const uint8_t digits[4]);

// Builders give whole wire frames. building: the coded room address goes into bytes 7-9.
COM_FRAME_S BuildTalkFrame(uint8_t order, uint8_t val1, uint8_t val2, uint8_t target, bool building,
                           int32_t coding_address);
COM_FRAME_S BuildCodingFrame(uint8_t order, uint32_t first, uint32_t second);
COM_FRAME_S BuildDeviceStateFrame(uint16_t state_code, uint8_t target, bool building,
                                  int32_t coding_address);
// The configuration frame (not checksummed); an index above 6 gives the value 0.
COM_FRAME_S BuildBusConfigFrame(int selector, int index);

// True for the raw configuration form that may pulse the unlock relay: start and end
// bytes, byte 1 = 0x01, byte 5 = 8-bit sum of bytes 2-4, byte 6 = 0x55, value non-zero.
bool IsUnlockConfigFrame(const uint8_t* raw, int length);
