// The emulated board: door buttons, key, GPIO lines, shift register, ADC, I2C chips and
// the intercom bus, with state that tests and the control socket read and drive.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Creates the board's device files and folders under the device root, the intercom
// pseudo-terminal ("/dev/ttyS2") with its bus hub, and the control socket. Idempotent.
int board_start();
// Stops the hub and the control socket and forgets all board state (tests).
void board_stop();
// Forgets pressed inputs, outputs, I2C registers and the event log; keeps threads.
void board_reset();

// ---- Inputs ---------------------------------------------------------------------
// Door buttons 0 and 1 read through the ADC; the key on GPIO 66 (0 = pressed).
void board_press_door(int door, bool pressed);
void board_press_key(bool pressed);
// Forces the ADC reading (-1 returns to the buttons' levels).
void board_set_adc(int value);
int board_adc_value();
// Makes a device file absent ("/dev/sar", "/dev/74HC595", "/dev/i2c-1", ...).
void board_set_device_present(const std::string& dev, bool present);
// Makes every transfer to an I2C chip fail, as with a chip that does not answer.
void board_set_i2c_fail(int bus, int address, bool fail);

// ---- Outputs --------------------------------------------------------------------
uint8_t board_shift_register();
int board_gpio_level(int pin);  // -1 when not exported
struct BOARD_EVENT_S {
  uint64_t ms;       // monotonic milliseconds
  std::string what;  // "gpio 78 1", "595 0x20", "i2c 1 0x5c w ff 00"
};
std::vector<BOARD_EVENT_S> board_events();
void board_clear_events();

// ---- Device file access (what the application uses in place of open/ioctl/close) --
int dev_open(const char* path);
int dev_ioctl(int handle, unsigned long request, void* arg);
void dev_close(int handle);

// ---- GPIO through the kernel's sysfs interface under the device root --------------
int gpio_export(int pin);
int gpio_set_direction(int pin, bool out);
int gpio_write(int pin, int value);
int gpio_read(int pin);  // -1 on failure

// ---- The video receiver's status (page 0 registers 0x00 and 0x99) ----------------
// res: 0 720x240, 1 720x288, 2 1280x720, 3 1920x1080; rate 25/30/50/60; sub 0..3.
void board_receiver_set_format(int res, int rate, int sub);
void board_receiver_set_lock(bool locked);
uint8_t board_receiver_reg(int page, int reg);
// Register writes (page, register, value) in order, since the last clear.
struct REG_WRITE_S {
  int page;
  int reg;
  int value;
};
std::vector<REG_WRITE_S> board_receiver_writes();
void board_receiver_clear_writes();

// ---- Real-time clock chip -------------------------------------------------------
void board_rtc_set_regs(const uint8_t regs[16]);
void board_rtc_get_regs(uint8_t regs[16]);

// ---- Intercom bus ----------------------------------------------------------------
// Path of the bus socket bus peers connect to ("/dev/intercom-bus.sock" under the root).
std::string board_bus_socket_path();
// Puts bytes on the bus as another unit would (the gateway receives them).
void board_bus_inject(const std::vector<uint8_t>& bytes);
// Frames the gateway wrote, each as 12 bytes (gathered between 0x02 and 0x03).
std::vector<std::vector<uint8_t>> board_bus_sent();
void board_bus_clear_sent();

// ---- Control socket --------------------------------------------------------------
std::string board_control_socket_path();
// The words of a control line: blanks part them; double quotes keep blanks, and inside them a
// backslash escapes a quote, a backslash or a byte in hex (xNN). False for a quote left open.
bool board_control_words(const std::string& line, std::vector<std::string>& out);
// A whole word as a decimal number from lo to hi ("12abc", "" and "+1" are none).
bool board_control_number(const std::string& word, int lo, int hi, int* out);
// The application answers "state" and similar queries that only it can answer.
void board_set_app_query(std::function<std::string(const std::string& what)> fn);

// ---- How the gateway process ends on this board ------------------------------------
// Each way the device leaves the running program has its own exit code, so that the run script
// (and tests) know what happened; scripts/run starts the gateway again after each of them, as
// the device would boot again.
constexpr int kRebootExitCode = 42;         // "reboot"
constexpr int kUpgradeScriptExitCode = 43;  // "/dev/upgrade.sh" ran: it installs and reboots
constexpr int kSdUpgradeExitCode = 44;      // handed over to the SD-card updater

}  // namespace plat
