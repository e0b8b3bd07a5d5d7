// Board I/O: LEDs, relay and lock outputs, the clock chip, I2C failures, the shift register under
// threads.
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_test_env.h"
#include "core/board/door_io.h"
#include "core/board/i2c_bus.h"
#include "core/board/rtc_pcf8563.h"

using test_env::count_prefix;

// Runs the board code against the emulated board and a fake clock, so pulses and waits take no
// real time. A test acts through the core's calls, then compares the software copy from
// Get74HC595Shadow with the emulated register, the GPIO levels or events, the clock chip's
// registers or the recorded hook calls. The AppTest fixture resets the board and the application
// state before each test, and Ticks moves the countdown timers on by hand.
class BoardIoTest : public AppTest {};

TEST_F(BoardIoTest, LedToggleAndSetWriteTheShiftRegister) {
  SetLed(1, 1);
  EXPECT_EQ(plat::board_shift_register() & (1 << SR_LED1), 1 << SR_LED1);
  // The value 255 toggles the LED instead of setting it, so two calls bring it back to on.
  SetLed(1, 255);
  SetLed(1, 255);
  EXPECT_EQ(plat::board_shift_register() & (1 << SR_LED1), 1 << SR_LED1);  // twice: as it was
  SetLed(0, 1);
  EXPECT_EQ(plat::board_shift_register() & (1 << SR_LED0), 1 << SR_LED0);
  SetLed(3, 1);  // no such LED
  EXPECT_EQ(plat::board_shift_register(), Get74HC595Shadow());
}

TEST_F(BoardIoTest, LedModesOnTheFakeClock) {
  struct Case {
    int mode;
    uint32_t wait;
    uint8_t leds_after_two;  // bits 0..2 after two passes from all off
  } cases[] = {{0, 800, 0}, {3, 80, 0},  {4, 500, 0}, {5, 500, 0x07},
               {6, 80, 0},  {1, 500, 0}, {7, 500, 0}};
  for (const auto& c : cases) {
    // Starting from all LEDs off keeps one mode's pattern out of the next case, since a pass can
    // toggle what it finds. Mode 0 toggles LED 0 on and off again, which gives 0 after two passes.
    for (int i = 0; i < 3; ++i) SetLed(i, 0);
    SetLedMode(c.mode);
    EXPECT_EQ(LedPass(), c.wait) << c.mode;
    LedPass();
    EXPECT_EQ(Get74HC595Shadow() & 0x07, c.leds_after_two) << c.mode;
  }
  SetLedMode(0);
  LedPass();
  EXPECT_EQ(Get74HC595Shadow() & 0x07, 1 << SR_LED0);  // one pass toggles LED 0 on
  gKeyMenuStep.store(1);
  EXPECT_EQ(LedPass(), 500u);
  EXPECT_EQ(Get74HC595Shadow() & 0x07, 1 << SR_LED0);  // the menu owns the LEDs
}

TEST_F(BoardIoTest, RelayPulseIsHeldOffForTwoSeconds) {
  PulseUnlockRelay(nullptr);
  PulseUnlockRelay(nullptr);
  auto pulses = BoardEvents("gpio 78");
  EXPECT_EQ(pulses, (std::vector<std::string>{"gpio 78 1", "gpio 78 0"}));
  // The hold-off lasts 200 ticks. After 199 a further call adds no event; one more tick lets the
  // next pulse through, and the count goes from 2 to 4.
  Ticks(199);
  PulseUnlockRelay(nullptr);
  EXPECT_EQ(BoardEvents("gpio 78").size(), 2u);
  Ticks(1);
  PulseUnlockRelay(nullptr);
  EXPECT_EQ(BoardEvents("gpio 78").size(), 4u);
  EXPECT_EQ(plat::board_gpio_level(78), 0);
}

TEST_F(BoardIoTest, LocalUnlockWhileALockIsOpenDoesNothing) {
  // Doors count from 0 while the register's names count from 1, so door 1 drives SR_LOCK_DOOR2.
  gCurrentDoor.store(1);
  LocalUnlock(nullptr);
  EXPECT_NE(Get74HC595Shadow() & (1 << SR_LOCK_DOOR2), 0);
  EXPECT_EQ(gUnlockDoor.load(), 1);
  EXPECT_EQ(AppTimer(LockReleaseTimer).load(), 500);
  // The first lock's 500 ticks are still running, so the request for the other door must be
  // refused as a whole.
  gCurrentDoor.store(0);
  LocalUnlock(nullptr);
  EXPECT_EQ(Get74HC595Shadow() & (1 << SR_LOCK_DOOR1), 0);
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "PlayUnlockSound"), 1);  // not even the prompt
  Ticks(500);
  EXPECT_EQ(Get74HC595Shadow() & ((1 << SR_LOCK_DOOR1) | (1 << SR_LOCK_DOOR2)), 0);
}

TEST_F(BoardIoTest, ProbingADoorLineLeavesBothLocksOff) {
  // Both locks and an unrelated LED are switched on first, to show that the probe clears the two
  // lock bits and leaves other bits of the same register alone.
  SetDoorLockOutput(0, 1);
  SetDoorLockOutput(1, 1);
  SetLed(2, 1);
  plat::board_set_adc(950);
  EXPECT_EQ(ProbeDoorLine(1), 1);
  EXPECT_EQ(plat::board_shift_register() & ((1 << SR_LOCK_DOOR1) | (1 << SR_LOCK_DOOR2)), 0);
  EXPECT_NE(plat::board_shift_register() & (1 << SR_LED2), 0);
  EXPECT_EQ(plat::board_gpio_level(52), 1);
}

// Lock outputs switched by several threads while others blink LEDs: the register always
// ends as the last writer of each bit left it, so a lock is never left on.
TEST_F(BoardIoTest, ConcurrentOutputsNeverLeaveALockOn) {
  std::vector<std::thread> threads;
  // Each door has a single thread whose last write is off. All the outputs share one register, so
  // an update lost between threads could bring back another thread's old lock bit, and the final
  // check would see it.
  for (int door = 0; door < 2; ++door)
    threads.emplace_back([door] {
      for (int i = 0; i < 300; ++i) {
        SetDoorLockOutput(door, 1);
        SetDoorLockOutput(door, 0);
      }
    });
  for (int led = 0; led < 3; ++led)
    threads.emplace_back([led] {
      for (int i = 0; i < 300; ++i) SetLed(led, 255);
    });
  threads.emplace_back([] {
    for (int i = 0; i < 300; ++i) SetDoorVideoPower(i % 2, i % 3 == 0);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Get74HC595Shadow() & ((1 << SR_LOCK_DOOR1) | (1 << SR_LOCK_DOOR2)), 0);
  // Equality here also shows that the register received the last state of the software copy, not
  // an older one sent late.
  EXPECT_EQ(plat::board_shift_register(), Get74HC595Shadow());
  EXPECT_EQ(Get74HC595Shadow() & 0x07, 0);  // 300 toggles each: back to off
}

TEST_F(BoardIoTest, ClockChipBcdAndTheNineteenHundreds) {
  // Each hex digit holds one decimal digit: 0x59 is 5 * 10 + 9 = 59.
  EXPECT_EQ(BcdToDec(0x59), 59);
  EXPECT_EQ(DecToBcd(59), 0x59);
  for (int n = 0; n < 100; ++n) EXPECT_EQ(BcdToDec(DecToBcd(n)), n);
  RTC_TIME_S t{1999, 12, 31, 23, 59, 58, 5};
  ASSERT_EQ(PCF8563_SetTime(t), 0);
  uint8_t regs[16];
  plat::board_rtc_get_regs(regs);
  // The year register holds two digits only, so the top bit of the month register tells the
  // centuries apart. 1999 is stored as 0x99 with the bit set, and 2026 has it clear.
  EXPECT_NE(regs[7] & 0x80, 0);
  EXPECT_EQ(regs[8], 0x99);
  RTC_TIME_S back{};
  ASSERT_EQ(PCF8563_GetTime(&back), 0);
  EXPECT_EQ(back.year, 1999);
  EXPECT_EQ(back.month, 12);
  EXPECT_EQ(back.day, 31);
  RTC_TIME_S later{2026, 3, 4, 5, 6, 7, 3};
  ASSERT_EQ(PCF8563_SetTime(later), 0);
  plat::board_rtc_get_regs(regs);
  EXPECT_EQ(regs[7] & 0x80, 0);
  ASSERT_EQ(PCF8563_GetTime(&back), 0);
  EXPECT_EQ(back.year, 2026);
  EXPECT_EQ(back.hour, 5);
}

// The chip's kept lead is the board's own file; one it cannot hold is no kept time.
TEST_F(BoardIoTest, AnImpossibleKeptClockLeadIsIgnored) {
  const std::string kept = plat::device_path("/.board/rtc_lead");
  std::filesystem::create_directories(std::filesystem::path(kept).parent_path());
  // This number is 807 below the largest signed 64-bit value, so adding it to a present-day count
  // of seconds would overflow.
  std::ofstream(kept) << "9223372036854775000\n";
  // The fixture's own reset ran before the file existed, so the board needs another one to start
  // with it.
  plat::board_reset();
  RTC_TIME_S now{};
  ASSERT_EQ(PCF8563_GetTime(&now), 0);
  EXPECT_GE(now.year, 2026);
  EXPECT_LE(now.year, 2099);
  std::filesystem::remove(kept);
  plat::board_reset();
}

TEST_F(BoardIoTest, FailedI2cTransferIsAnErrorAndLeavesTheClockAlone) {
  uint8_t v = 0x5A;
  plat::board_set_i2c_fail(1, 0x51, true);
  EXPECT_EQ(I2cReadReg(1, 0x51, 2, &v), -1);
  EXPECT_EQ(I2cWriteReg(1, 0x51, 2, 0), -1);
  RTC_TIME_S t{};
  EXPECT_EQ(PCF8563_GetTime(&t), -1);
  // A recognisable wall time shows whether a failed sync wrote anything to the system clock.
  test_env::g_wall.store(12345);
  EXPECT_EQ(SyncTimeFromRtc(), -1);
  EXPECT_EQ(test_env::g_wall.load(), 12345);
  plat::board_set_i2c_fail(1, 0x51, false);
  // The second way to fail is a missing bus device rather than a refused transfer. Once both are
  // undone, the sync must work and move the wall time.
  plat::board_set_device_present("/dev/i2c-1", false);
  EXPECT_EQ(I2cReadReg(1, 0x51, 2, &v), -1);
  plat::board_set_device_present("/dev/i2c-1", true);
  EXPECT_EQ(SyncTimeFromRtc(), 0);
  EXPECT_NE(test_env::g_wall.load(), 12345);
}

TEST_F(BoardIoTest, GarbageClockTimeIsNotTakenAsSystemTime) {
  uint8_t regs[16] = {};
  regs[2] = 0x00;
  regs[5] = 0x01;
  regs[7] = 0x01;
  plat::board_rtc_set_regs(regs);
  // Month 0x1F and hour 0x3F are BCD garbage.
  ASSERT_EQ(I2cWriteReg(1, 0x51, 7, 0x1F), 0);
  ASSERT_EQ(I2cWriteReg(1, 0x51, 4, 0x3F), 0);
  test_env::g_wall.store(777);
  // Month 13 and hour 45 are out of range, so the call must return -1 and leave the wall time at
  // 777.
  RTC_TIME_S t{2026, 13, 1, 45, 0, 0, 0};
  EXPECT_EQ(SetClockFromTime(t), -1);
  EXPECT_EQ(test_env::g_wall.load(), 777);
}

TEST_F(BoardIoTest, DoorVideoSelectionPowersOnlyTheChosenDoor) {
  Per_SelectDoorVideo(0, 1);
  uint8_t sr = plat::board_shift_register();
  EXPECT_NE(sr & (1 << SR_VIDEO_POWER_DOOR1), 0);
  EXPECT_EQ(sr & (1 << SR_VIDEO_POWER_DOOR2), 0);
  EXPECT_NE(sr & (1 << SR_CAMERA_DOOR1), 0);
  EXPECT_EQ(plat::board_gpio_level(46), 1);
  EXPECT_EQ(plat::board_receiver_reg(0, 0x14) & 0x03, 1);
  // Nothing switches door 0 off in between, so selecting door 1 must itself take the power from
  // door 0. The low two bits of the receiver's register 0x14 go from 1 to 3 with the change.
  Per_SelectDoorVideo(1, 1);
  sr = plat::board_shift_register();
  EXPECT_EQ(sr & (1 << SR_VIDEO_POWER_DOOR1), 0);
  EXPECT_NE(sr & (1 << SR_VIDEO_POWER_DOOR2), 0);
  EXPECT_EQ(sr & (1 << SR_CAMERA_DOOR1), 0);
  EXPECT_EQ(plat::board_gpio_level(46), 0);
  EXPECT_EQ(plat::board_receiver_reg(0, 0x14) & 0x03, 3);
}
