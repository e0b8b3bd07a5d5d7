/*
 * Models a board's hardware in memory so that device code can run without it: an ADC, a shift
 * register, GPIO pins, and an I2C bus with a video receiver and a clock chip. Device code enters
 * through dev_open, dev_ioctl and the gpio functions, while the board functions act as the outside
 * world, pressing keys, injecting faults and reading back what was done. Both sides meet in one
 * BoardState under its mutex, and the static helpers that take the state or a model expect the
 * caller to hold it. board_start prepares folders and the clock before use.
 */
#include "platform/board/board.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/board/board_state.h"
#include "platform/board/radio.h"
#include "platform/board/sd_card.h"
#include "platform/device_root.h"

namespace plat {
namespace board_internal {

constexpr unsigned long kSarInit = 0x6100;
constexpr unsigned long kSarRead = 0x6101;
constexpr unsigned long k595Config = 0xC0034801;
constexpr unsigned long k595Write = 0xC0014802;
constexpr int kRxAddress = 0x5C;
constexpr int kRtcAddress = 0x51;
constexpr size_t kMaxEvents = 8192;
constexpr int kKeyPin = 66;

// Never destroyed: device threads may still drive the board while the process exits.
BoardState& state() {
  static BoardState& s = *new BoardState;
  return s;
}

uint64_t now_ms() {
  using namespace std::chrono;
  // The steady clock keeps event times and the clock model even when the machine's wall time is
  // changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Keeps the latest 8192 events, dropping the oldest first. The caller holds the lock.
void note(BoardState& s, std::string what) {
  if (s.events.size() >= kMaxEvents) s.events.pop_front();
  s.events.push_back({now_ms(), std::move(what)});
}

// Packs 0 to 99 as two decimal digits: 59 becomes 5 * 16 + 9 = 0x59. unbcd turns it back, once the
// caller has masked off any flag bits.
static uint8_t bcd(int n) {
  return static_cast<uint8_t>((n / 10) * 16 + n % 10);
}
static int unbcd(uint8_t b) {
  return (b >> 4) * 10 + (b & 0x0F);
}

// The chip keeps its time on its battery across a power cut: its lead over the machine's clock
// is kept in the board's own folder under the device root (not a file of the device).
static std::string rtc_keep_path() {
  return device_path("/.board/rtc_lead");
}

// Resets the model and sets its time to the machine's clock plus the kept lead. With a lead of
// 7200 the chip runs two hours ahead of UTC, and time that passed while the process was down is
// included.
void rtc_init(Pcf8563Model& m) {
  m = Pcf8563Model{};
  time_t now = time(nullptr);
  long long lead = 0;
  std::ifstream kept(rtc_keep_path());
  // A lead the chip's registers cannot hold (they count years 2000-2099) is no kept time.
  constexpr long long kMaxLead = 100LL * 366 * 86400;
  if (!(kept >> lead) || lead < -kMaxLead || lead > kMaxLead) {
    struct tm lt {};
    localtime_r(&now, &lt);
    lead = lt.tm_gmtoff;  // a new chip: the machine's local wall time
  }
  m.base = static_cast<int64_t>(now) + lead;  // the chip holds local wall time
  m.base_ms = now_ms();
}

// Works out the time registers at the moment of reading instead of ticking. A stopped chip is left
// alone, so reads return the values last held or written.
static void rtc_fill(Pcf8563Model& m) {
  if (m.stopped) return;
  time_t t = static_cast<time_t>(m.base + static_cast<int64_t>((now_ms() - m.base_ms) / 1000));
  struct tm g {};
  // base already holds local wall time, so gmtime_r is right here; localtime_r would add the zone
  // offset a second time.
  gmtime_r(&t, &g);
  m.regs[2] = bcd(g.tm_sec);
  m.regs[3] = bcd(g.tm_min);
  m.regs[4] = bcd(g.tm_hour);
  m.regs[5] = bcd(g.tm_mday);
  m.regs[6] = static_cast<uint8_t>(g.tm_wday);
  // Bit 0x80 of the month register marks a year before 2000. March 2024 has tm_year 124, so
  // register 7 is 0x03 and register 8 is 0x24.
  m.regs[7] = static_cast<uint8_t>(bcd(g.tm_mon + 1) | (g.tm_year < 100 ? 0x80 : 0));
  m.regs[8] = bcd(g.tm_year % 100);
}

// Starts the clock from the registers as they stand and saves the new lead for later runs. The
// masks drop bits that are not part of the digits. The weekday register is not read; rtc_fill
// derives it from the date.
static void rtc_restart(Pcf8563Model& m) {
  struct tm g {};
  g.tm_sec = unbcd(m.regs[2] & 0x7F);
  g.tm_min = unbcd(m.regs[3] & 0x7F);
  g.tm_hour = unbcd(m.regs[4] & 0x3F);
  g.tm_mday = unbcd(m.regs[5] & 0x3F);
  g.tm_mon = unbcd(m.regs[7] & 0x1F) - 1;
  g.tm_year = unbcd(m.regs[8]) + ((m.regs[7] & 0x80) ? 0 : 100);
  m.base = timegm(&g);
  m.base_ms = now_ms();
  std::error_code ec;
  // Errors are ignored: if the lead cannot be saved, the clock still runs but the setting is lost
  // with the process.
  std::filesystem::create_directories(device_path("/.board"), ec);
  std::ofstream(rtc_keep_path(), std::ios::trunc)
      << static_cast<long long>(m.base) - static_cast<long long>(time(nullptr)) << "\n";
}

// A set override wins over the doors. With both doors pressed door 1 wins and gives 1000; with
// none the idle reading is 100.
static int adc_value(BoardState& s) {
  if (s.adc_override >= 0) return s.adc_override;
  if (s.door[1]) return 1000;
  if (s.door[0]) return 500;
  return 100;
}

static std::string gpio_dir(int pin) {
  return device_path("/sys/class/gpio/gpio" + std::to_string(pin));
}

static void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

// Carries out the messages in order and returns their count, as the kernel call does. If one
// fails, those before it have already taken effect.
static int i2c_transfer(BoardState& s, int bus, i2c_rdwr_ioctl_data* data) {
  if (!data || !data->msgs || data->nmsgs == 0 || data->nmsgs > 42) {
    errno = EINVAL;
    return -1;
  }
  for (unsigned i = 0; i < data->nmsgs; ++i) {
    i2c_msg& m = data->msgs[i];
    // The chips sit on bus 1 only. Bus 0, an unknown address and an injected fault all look like a
    // device that does not answer.
    if (s.i2c_fail.count({bus, m.addr}) || bus != 1 ||
        (m.addr != kRxAddress && m.addr != kRtcAddress)) {
      errno = EREMOTEIO;
      return -1;
    }
    if (m.len > 0 && !m.buf) {
      errno = EINVAL;
      return -1;
    }
    const bool rd = (m.flags & I2C_M_RD) != 0;
    if (m.addr == kRxAddress) {
      Pr2000Model& r = s.rx;
      if (rd) {
        for (unsigned k = 0; k < m.len; ++k) {
          // The pointer outlives the message, so a register read is a one-byte write of the
          // register number followed by a read. It advances with each byte, which lets one message
          // cover a run of registers.
          uint8_t reg = r.pointer++;
          uint8_t v = r.regs[r.page][reg];
          // Three registers are live instead of stored: the status at page 0 register 0x00, the
          // lock bit 0x10 in page 0 register 0x99, and the page number at 0xFF on either page.
          if (r.page == 0 && reg == 0x00) v = r.status;
          if (r.page == 0 && reg == 0x99)
            v = static_cast<uint8_t>((v & ~0x10) | (r.locked ? 0x10 : 0));
          if (reg == 0xFF) v = r.page;
          m.buf[k] = v;
        }
      } else if (m.len >= 1) {
        r.pointer = m.buf[0];
        for (unsigned k = 1; k < m.len; ++k) {
          uint8_t reg = r.pointer++;
          // Register 0xFF selects the page for what follows. Writing ff 01 and then 10 ab records
          // {1, 0x10, 0xab}; the page switch itself appears in the events but not in the write
          // list.
          if (reg == 0xFF) {
            r.page = m.buf[k] & 1;
          } else {
            r.regs[r.page][reg] = m.buf[k];
            r.writes.push_back({r.page, reg, m.buf[k]});
          }
          char line[48];
          std::snprintf(line, sizeof line, "i2c 1 0x5c w %02x %02x", reg, m.buf[k]);
          note(s, line);
        }
      }
    } else {
      Pcf8563Model& c = s.rtc;
      if (rd) {
        // Filled once before the loop, so all bytes of one read belong to the same second.
        rtc_fill(c);
        for (unsigned k = 0; k < m.len; ++k) m.buf[k] = c.regs[c.pointer++ & 0x0F];
      } else if (m.len >= 1) {
        c.pointer = m.buf[0] & 0x0F;
        for (unsigned k = 1; k < m.len; ++k) {
          uint8_t reg = c.pointer++ & 0x0F;
          c.regs[reg] = m.buf[k];
          // Bit 0x20 of register 0 stops the clock, and clearing it restarts from the registers.
          // To set the time, stop, write the time registers, then clear the bit; time written
          // while running is overwritten by the next read.
          if (reg == 0) {
            bool stop = (m.buf[k] & 0x20) != 0;
            if (!stop && c.stopped) rtc_restart(c);
            c.stopped = stop;
          }
        }
      }
    }
  }
  return static_cast<int>(data->nmsgs);
}

}  // namespace board_internal

using namespace board_internal;

int board_start() {
  std::error_code ec;
  for (const char* d : {"/dev", "/DeviceInfo", "/DeviceInfo/vexo", "/etc", "/mnt/sdcard",
                        "/customer/res", "/sys/class/gpio", "/run"})
    std::filesystem::create_directories(device_path(d), ec);
  board_sd_start();
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // A base of zero means the clock was not set up yet, so starting again does not disturb a
    // running clock.
    if (s.rtc.base == 0) rtc_init(s.rtc);
  }
  for (const char* d : {"/dev/sar", "/dev/74HC595", "/dev/i2c-0", "/dev/i2c-1"}) {
    std::string p = device_path(d);
    // Placeholders under the device root, created only if missing. dev_open goes by path name
    // alone and does not read them.
    if (!std::filesystem::exists(p, ec)) write_text(p, "");
  }
  // The firmware's upgrade script; run from "/dev/upgrade.sh", it ends the process here.
  const std::string script = device_path("/customer/upgrade.sh");
  if (!std::filesystem::exists(script, ec))
    write_text(script, "#!/bin/sh\n# Installs the downloaded image and reboots.\n");
  if (bus_start() != 0) return -1;
  radio_start();
  return control_start();
}

void board_stop() {
  control_stop();
  bus_stop();
  board_reset();
}

// Returns inputs, injected faults and events to their defaults. GPIO pins have to be exported
// again, while open device handles stay valid. The clock is rebuilt from the saved lead, so a time
// set earlier survives.
void board_reset() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.door[0] = s.door[1] = false;
  s.key = false;
  s.adc_override = -1;
  s.shadow = 0;
  s.gpio.clear();
  s.absent.clear();
  s.i2c_fail.clear();
  s.events.clear();
  s.rx = Pr2000Model{};
  rtc_init(s.rtc);
}

void board_press_door(int door, bool pressed) {
  if (door < 0 || door > 1) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.door[door] = pressed;
  note(s, std::string("door ") + std::to_string(door) + (pressed ? " pressed" : " released"));
}

void board_press_key(bool pressed) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.key = pressed;
  note(s, pressed ? "key pressed" : "key released");
  // The pin is active low: 0 while pressed. If it is not exported yet, gpio_export later takes its
  // level from the key state.
  if (s.gpio.count(kKeyPin)) {
    s.gpio[kKeyPin] = pressed ? 0 : 1;
    write_text(gpio_dir(kKeyPin) + "/value", pressed ? "0\n" : "1\n");
  }
}

// A value of zero or more replaces the door-based reading; a negative one brings it back.
void board_set_adc(int value) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.adc_override = value;
}

int board_adc_value() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return adc_value(s);
}

// Affects later dev_open calls only; handles already open keep working.
void board_set_device_present(const std::string& dev, bool present) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (present)
    s.absent.erase(dev);
  else
    s.absent.insert(dev);
}

void board_set_i2c_fail(int bus, int address, bool fail) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (fail)
    s.i2c_fail.insert({bus, address});
  else
    s.i2c_fail.erase({bus, address});
}

uint8_t board_shift_register() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.shadow;
}

int board_gpio_level(int pin) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.gpio.find(pin);
  return it == s.gpio.end() ? -1 : it->second;
}

std::vector<BOARD_EVENT_S> board_events() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return {s.events.begin(), s.events.end()};
}

void board_clear_events() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.events.clear();
}

// Takes the device's own path, without the device root. The result is a number of this model and
// not a file descriptor, so it is good only for dev_ioctl and dev_close.
int dev_open(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  std::string p(path);
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.absent.count(p) ||
      (p != "/dev/sar" && p != "/dev/74HC595" && p != "/dev/i2c-0" && p != "/dev/i2c-1")) {
    errno = ENOENT;
    return -1;
  }
  int h = s.next_handle++;
  s.handles[h] = p;
  return h;
}

void dev_close(int handle) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.handles.erase(handle);
}

// The lock is held for the whole request, so an I2C transfer of several messages cannot be split
// by another thread. An unknown request, or a null argument to a request that needs one, ends in
// ENOTTY; for I2C_RDWR a null gives EINVAL.
int dev_ioctl(int handle, unsigned long request, void* arg) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.handles.find(handle);
  if (it == s.handles.end()) {
    errno = EBADF;
    return -1;
  }
  const std::string& dev = it->second;
  if (dev == "/dev/sar") {
    if (request == kSarInit) return 0;
    if (request == kSarRead && arg) {
      auto* rec = static_cast<int32_t*>(arg);
      // The reading goes into the second 32-bit word, so the argument must have room for two; the
      // first is left untouched.
      rec[1] = adc_value(s);
      return 0;
    }
  } else if (dev == "/dev/74HC595") {
    if (request == k595Config && arg) {
      std::memcpy(s.config.data(), arg, 3);
      return 0;
    }
    if (request == k595Write && arg) {
      s.shadow = *static_cast<uint8_t*>(arg);
      char line[16];
      std::snprintf(line, sizeof line, "595 0x%02x", s.shadow);
      note(s, line);
      return 0;
    }
  } else if (request == I2C_RDWR) {
    return i2c_transfer(s, dev == "/dev/i2c-1" ? 1 : 0, static_cast<i2c_rdwr_ioctl_data*>(arg));
  }
  errno = ENOTTY;
  return -1;
}

int gpio_export(int pin) {
  std::error_code ec;
  std::filesystem::create_directories(gpio_dir(pin), ec);
  if (ec) return -1;
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Exporting a pin again keeps its level. The key pin starts from the key's present state, other
  // pins at 0.
  if (!s.gpio.count(pin)) s.gpio[pin] = (pin == kKeyPin) ? (s.key ? 0 : 1) : 0;
  write_text(gpio_dir(pin) + "/value", std::to_string(s.gpio[pin]) + "\n");
  return 0;
}

// Updates only the direction file; gpio_read and gpio_write do not depend on it.
int gpio_set_direction(int pin, bool out) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.gpio.count(pin)) return -1;
  write_text(gpio_dir(pin) + "/direction", out ? "out\n" : "in\n");
  return 0;
}

int gpio_write(int pin, int value) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.gpio.count(pin)) {
    errno = ENOENT;
    return -1;
  }
  if (pin == kKeyPin) return 0;  // an input: the key drives it
  s.gpio[pin] = value ? 1 : 0;
  write_text(gpio_dir(pin) + "/value", value ? "1\n" : "0\n");
  note(s, "gpio " + std::to_string(pin) + (value ? " 1" : " 0"));
  return 0;
}

int gpio_read(int pin) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.gpio.find(pin);
  if (it == s.gpio.end()) {
    errno = ENOENT;
    return -1;
  }
  // Read from the key itself rather than the stored level, though the pin still has to be exported
  // first.
  if (pin == kKeyPin) return s.key ? 0 : 1;
  return it->second;
}

void board_receiver_set_format(int res, int rate, int sub) {
  int r = rate >= 60 ? 3 : rate >= 50 ? 2 : rate >= 30 ? 1 : 0;
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Packs the format into one byte around the current lock bit. Sub 1, rate 30 (code 1) and res 2
  // give 0x40 | 0x10 | 0x02 = 0x52, or 0x5a when locked. Rates between steps round down, so 59
  // counts as 50.
  s.rx.status =
      static_cast<uint8_t>(((sub & 3) << 6) | (r << 4) | (s.rx.locked ? 0x08 : 0) | (res & 7));
  note(s, "receiver format " + std::to_string(res) + " " + std::to_string(rate) + " " +
              std::to_string(sub));
}

// The flag is stored as well as the status bit, because set_format rebuilds the status from it and
// reads of register 0x99 use it.
void board_receiver_set_lock(bool locked) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.rx.locked = locked;
  s.rx.status = static_cast<uint8_t>((s.rx.status & ~0x08) | (locked ? 0x08 : 0));
  note(s, locked ? "receiver locked" : "receiver unlocked");
}

// Returns stored values except for the status, so the lock bit of 0x99 and the page at 0xFF are
// not merged in as they are on an I2C read.
uint8_t board_receiver_reg(int page, int reg) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (page == 0 && reg == 0) return s.rx.status;
  return s.rx.regs[page & 1][reg & 0xFF];
}

std::vector<REG_WRITE_S> board_receiver_writes() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.rx.writes;
}

void board_receiver_clear_writes() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.rx.writes.clear();
}

// Loads all registers and runs the clock from them at once, whatever the stop bit in register 0
// says. The new lead is saved too.
void board_rtc_set_regs(const uint8_t regs[16]) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::copy(regs, regs + 16, s.rtc.regs.begin());
  rtc_restart(s.rtc);
  s.rtc.stopped = false;
}

void board_rtc_get_regs(uint8_t regs[16]) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  rtc_fill(s.rtc);
  std::copy(s.rtc.regs.begin(), s.rtc.regs.end(), regs);
}

}  // namespace plat
