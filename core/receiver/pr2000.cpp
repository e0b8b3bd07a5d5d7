/*
 * Drives the video receiver chip over I2C: loads register tables, picks the decoder and output
 * set-up for a standard and resolution, programs the output clock and samples signal state. The
 * registers are paged, so an access normally writes a page number first and the register second;
 * the selected page is state held in the chip and shared by all callers. SetPr2000Mode runs
 * SetPr2000Vdec before SetPr2000OutputClock, and InitPr2000 puts the init table before both and
 * the lock check after them. Multi-step methods that return a code stop at the first error,
 * leaving earlier writes in place.
 */
#include "core/receiver/pr2000.h"

#include <cstdio>

#include "core/board/door_io.h"
#include "core/board/i2c_bus.h"
#include "core/clock/app_clock.h"
#include "core/receiver/pr2000_tables.h"

namespace {

constexpr int kBus = 1;
constexpr uint8_t kAddress = 0x5C;
constexpr uint8_t kPageRegister = 0xFF;
constexpr uint16_t kEnd = 0xFFFF;

int page_of(uint16_t key) {
  return key >> 8;
}
uint8_t reg_of(uint16_t key) {
  return static_cast<uint8_t>(key & 0xFF);
}

// Rows go out in table order until the 0xFFFF key, so a table must have that end row. A key of
// 0x0154 means page 1, register 0x54.
int write_table(const PR2000_REG_S* t, bool log) {
  for (int i = 0; t[i].key != kEnd; ++i) {
    if (log)
      std::printf("inx:%d, page:%d, reg:0x%02x, data:0x%02x\n", i, page_of(t[i].key),
                  reg_of(t[i].key), t[i].value);
    int rc = WritePr2000Reg(page_of(t[i].key), reg_of(t[i].key), t[i].value);
    if (rc != 0) {
      std::printf("invalid page write\n");
      return rc;
    }
  }
  return 0;
}

// As write_table, but column picks one value from each row. The column is not checked here:
// callers subtract the group's first resolution, so resolution 12 in a table that starts at 10 is
// column 2.
int write_cols(const PR2000_REG_COLS_S* t, int column) {
  for (int i = 0; t[i].key != kEnd; ++i) {
    int rc = WritePr2000Reg(page_of(t[i].key), reg_of(t[i].key), t[i].value[column]);
    if (rc != 0) {
      std::printf("invalid page write\n");
      return rc;
    }
  }
  return 0;
}

// Checks the two ranges separately. Whether they fit together is decided later: standard 0 goes
// with resolutions 0..3, standards 1..5 with 4..13.
bool check_args(int standard, int resolution) {
  if (standard < 0 || standard >= 6) {
    std::printf("Invalid standard:%d\n", standard);
    return false;
  }
  if (resolution < 0 || resolution >= 14) {
    std::printf("Invalid video resolution:%d\n", resolution);
    return false;
  }
  return true;
}

struct PhaseRow {
  uint8_t first, second, third;
};

// Turns a phase number into register fields; false means the class or phase is out of range and
// row is untouched. Classes 0 and 1 take phases 0..15: class 0, phase 13 gives 8, 0, 5, and class
// 1, phase 6 gives 0x10, 0x20, 5. Classes 2 and 3 take 0..3 and use only the first field, so phase
// 2 gives 0x36.
bool phase_row(int cls, int phase, PhaseRow& row) {
  if (cls == 0 || cls == 1) {
    if (phase < 0 || phase > 15) return false;
    if (cls == 0) {
      row = {static_cast<uint8_t>(phase < 8 ? 0 : 8),
             static_cast<uint8_t>(phase % 8 < 4 ? 0x10 : 0), static_cast<uint8_t>(phase % 8)};
    } else {
      static const uint8_t first[4] = {0x19, 0x10, 0x18, 0x11};
      static const uint8_t third[4] = {1, 3, 5, 7};
      row = {first[phase / 4], static_cast<uint8_t>(phase % 4 < 2 ? 0x30 : 0x20), third[phase % 4]};
    }
    return true;
  }
  if (cls == 2 || cls == 3) {
    if (phase < 0 || phase > 3) return false;
    row = {static_cast<uint8_t>(0x34 + phase), 0, 0};
    return true;
  }
  return false;
}

}  // namespace

// Initialised by position, so the order must follow PR2000_OUTPUT_S. The three presets differ only
// in clock_class (0, 1, 2); all are parallel, not multiplexed, with phase 0.
const PR2000_OUTPUT_S gPr2000Output1080p = {0xBE, 1, 0, 0, 0, 1, 1, 0, {0, 0, 0, 0, 0}};
const PR2000_OUTPUT_S gPr2000Output720p = {0xBE, 1, 0, 0, 0, 1, 1, 1, {0, 0, 0, 0, 0}};
const PR2000_OUTPUT_S gPr2000OutputSd = {0xBE, 1, 0, 0, 0, 1, 1, 2, {0, 0, 0, 0, 0}};

int Pr2000I2cRead(uint8_t reg, uint8_t* out) {
  return I2cReadReg(kBus, kAddress, reg, out);
}
int Pr2000I2cWrite(uint8_t reg, uint8_t value) {
  return I2cWriteReg(kBus, kAddress, reg, value);
}
int Pr2000WriteByte(uint8_t reg, uint8_t value) {
  return Pr2000I2cWrite(reg, value);
}

// The int return keeps a register value of 0xFF (255) distinct from the error value -1.
int Pr2000ReadByte(uint8_t reg) {
  uint8_t v = 0;
  if (Pr2000I2cRead(reg, &v) != 0) return PR2000_READ_ERROR;
  return v;
}

// The page stays selected until the next page write, which is what lets a later access pass -1 as
// its page.
int Pr2000SelectPage(int page) {
  return Pr2000I2cWrite(kPageRegister, static_cast<uint8_t>(page));
}

int Pr2000ReadCurrentPage(uint8_t reg, uint8_t* out) {
  return ReadPr2000Reg(-1, reg, out);
}

int Pr2000WriteCurrentPage(uint8_t reg, uint8_t value) {
  return WritePr2000Reg(-1, reg, value);
}

int ReadPr2000Reg(int page, uint8_t reg, uint8_t* out) {
  if (!out) return -1;
  if (page >= 0) {
    int rc = Pr2000SelectPage(page);
    if (rc != 0) return rc;
  }
  return Pr2000I2cRead(reg, out);
}

// A negative page skips the selection. If selecting fails, the register is not written, since the
// value could land on the page that was active before.
int WritePr2000Reg(int page, uint8_t reg, uint8_t value) {
  if (page >= 0) {
    int rc = Pr2000SelectPage(page);
    if (rc != 0) return rc;
  }
  return Pr2000I2cWrite(reg, value);
}

// Read, modify, write: bits outside mask keep their value. Old 0xC5 with mask 0x30 and value 0x10
// gives 0xD5. The write needs no page of its own because the read has just selected it.
int WritePr2000RegMask(int page, uint8_t reg, uint8_t mask, uint8_t value) {
  uint8_t old = 0;
  int rc = ReadPr2000Reg(page, reg, &old);
  if (rc != 0) return rc;
  return Pr2000I2cWrite(reg, static_cast<uint8_t>((old & ~mask) | (value & mask)));
}

// The masked bits stay in their position rather than being shifted down, and *out is left alone
// when the read fails.
int ReadPr2000RegMask(int page, uint8_t reg, uint8_t mask, uint8_t* out) {
  if (!out) return -1;
  uint8_t v = 0;
  int rc = ReadPr2000Reg(page, reg, &v);
  if (rc == 0) *out = static_cast<uint8_t>(v & mask);
  return rc;
}

int LoadPr2000InitTable(void) {
  return write_table(kPr2000InitTable, false);
}

int InitPr2000(void) {
  int rc = LoadPr2000InitTable();
  if (rc == 0) rc = SetPr2000Vdec(3, 9);
  if (rc == 0) rc = SetPr2000OutputClock(&gPr2000Output1080p);
  if (rc == 0) rc = CheckPr2000Lock();
  return rc;
}

// Order matters: common tables, then the table for the standard, then the output table, then
// register 0x54. Standard 3 with resolution 9 uses column 9 of the common tables and column 5 of
// kPr2000VdecHd.
int SetPr2000Vdec(int standard, int resolution) {
  std::printf("Set VDEC Standard:%d, videoResolution:%d\n", standard, resolution);
  if (!check_args(standard, resolution)) return -1;
  int rc;
  if (resolution <= 9) {
    if ((rc = write_cols(kPr2000VdecCommonA, resolution)) != 0) return rc;
    if ((rc = write_cols(kPr2000VdecCommonB, resolution)) != 0) return rc;
  } else {
    if ((rc = write_cols(kPr2000VdecCommonHdA, resolution - 10)) != 0) return rc;
    if ((rc = write_cols(kPr2000VdecCommonHdB, resolution - 10)) != 0) return rc;
  }
  // A pair such as standard 0 with resolution 6 passes check_args and is refused here, after the
  // common tables have been written.
  if (standard == 0 && resolution <= 3)
    rc = write_cols(kPr2000VdecSd, resolution);
  else if (standard >= 1 && resolution >= 4 && resolution <= 9)
    rc = write_cols(kPr2000VdecHd, resolution - 4);
  else if (standard >= 1 && resolution >= 10)
    rc = write_cols(kPr2000VdecHdHigh, resolution - 10);
  else {
    std::printf("Invalid camera Standard(%d)\n", standard);
    return -1;
  }
  if (rc != 0) return rc;
  if ((rc = SetPr2000Output(gPr2000Output1080p.interface, 1, standard, resolution)) != 0) return rc;
  // Two writes to one register on purpose: bit 0 goes low and then high, and 0x0F is what remains.
  // Merging them would lose that transition.
  if ((rc = WritePr2000Reg(1, 0x54, 0x0E)) != 0 || (rc = WritePr2000Reg(1, 0x54, 0x0F)) != 0) {
    std::printf("invalid page write\n");
    return rc;
  }
  return 0;
}

// With start 0 it only logs and returns 0, before the arguments are checked. The interface value
// is used just for the log line; standard and resolution choose the table.
int SetPr2000Output(int interface, int start, int standard, int resolution) {
  std::printf("[Mipi(2|4)|Parallel(0)](%d) %s Standard:%d, videoResolution:%d\n", interface,
              start ? "Start" : "Stop", standard, resolution);
  if (!start) return 0;
  if (!check_args(standard, resolution)) return -1;
  if (standard == 0 && resolution <= 3) return write_table(kPr2000OutputSd, true);
  if (standard >= 1 && resolution >= 4 && resolution <= 9)
    return write_table(kPr2000OutputHd, true);
  if (standard >= 1 && resolution >= 10) return write_table(kPr2000OutputHdHigh, true);
  std::printf("Invalid camera Standard(%d)\n", standard);
  return -1;
}

int SetPr2000OutputClock(const PR2000_OUTPUT_S* out) {
  if (!out) return -1;
  int rc;
  uint8_t e0 = out->interface != 0 ? 0x10 : (out->format == 1 ? 0x20 : 0x30);
  if ((rc = WritePr2000RegMask(0, 0xE0, 0x30, e0)) != 0) return rc;
  if (out->mux == 1) {
    if ((rc = WritePr2000RegMask(0, 0xE1, 0x07, 6)) != 0) return rc;
    if ((rc = WritePr2000RegMask(0, 0xE2, 0x80, out->clock_class == 0 ? 0x80 : 0)) != 0) return rc;
  } else {
    if ((rc = WritePr2000RegMask(0, 0xE1, 0x07, 0)) != 0) return rc;
    if ((rc = WritePr2000RegMask(0, 0xE2, 0x80, 0)) != 0) return rc;
  }
  if ((rc = WritePr2000RegMask(0, 0xE2, 0x03, out->e2_bits)) != 0) return rc;
  // In parallel mode the class goes into bits 4-5, so class 2 gives 0x20; MIPI uses a fixed value
  // per lane count.
  uint8_t e1 = out->interface == 4   ? 0
               : out->interface == 2 ? 0x10
                                     : static_cast<uint8_t>(out->clock_class * 0x10);
  if ((rc = WritePr2000RegMask(0, 0xE1, 0x30, e1)) != 0) return rc;
  if ((rc = WritePr2000RegMask(0, 0xE1, 0x80, out->e1_bit7 ? 0x80 : 0)) != 0) return rc;
  if ((rc = WritePr2000RegMask(1, 0x4F, 0x20, out->e1_bit7 ? 0x20 : 0)) != 0) return rc;
  // The clock phase steps below apply to parallel output only.
  if (out->interface != 0) return 0;
  static const uint8_t da[4] = {0x21, 0x21, 0x20, 0x18};
  // The mask keeps the indexes into da and names in range. SetPr2000ClockPhase still gets the full
  // clock_class and rejects values above 3.
  const int cls = out->clock_class & 3;
  if ((rc = WritePr2000RegMask(0, 0xDA, 0x3F, da[cls])) != 0) return rc;
  static const char* names[5] = {"clkphase_Mux:%d\n", "clkphase_148Mhz:%d\n", "clkphase_74Mhz:%d\n",
                                 "clkphase_36Mhz:%d\n", "clkphase_27Mhz:%d\n"};
  const int idx = out->mux == 1 ? 0 : cls + 1;
  std::printf(names[idx], out->phase[idx]);
  return SetPr2000ClockPhase(out->clock_class, out->phase[idx]);
}

int SetPr2000ClockPhase(int clock_class, int phase) {
  std::printf("-Set Clock phase num(%d)\n", phase);
  PhaseRow row{};
  if (!phase_row(clock_class, phase, row)) {
    std::printf("Invalid clkphase:%d\n", phase);
    return -1;
  }
  int rc;
  std::printf("page:%d, reg:0x%02x, data:0x%02x\n", 0, 0xE3, row.first);
  if ((rc = WritePr2000RegMask(0, 0xE3, 0x3F, row.first)) != 0) return rc;
  if ((rc = WritePr2000RegMask(0, 0xE4, 0x3F, row.first)) != 0) return rc;
  // Registers 0xE2 and 0xD8 are left as they are for classes 2 and 3, whose rows carry no second
  // or third field.
  if (clock_class <= 1) {
    if ((rc = WritePr2000RegMask(0, 0xE2, 0x30, row.second)) != 0) return rc;
    if ((rc = WritePr2000RegMask(0, 0xD8, 0x07, row.third)) != 0) return rc;
  }
  return 0;
}

// Handles resolutions 0, 1 and 6..9; any other value returns 0 without touching the chip.
int SetPr2000Mode(const PR2000_MODE_S* format) {
  if (!format) return -1;
  const int res = format->resolution;
  std::printf("[%s]vidOutResolution is %d\n", "SetPr2000Mode", res);
  int rc;
  if (res == 0 || res == 1) {
    if ((rc = SetPr2000Vdec(format->standard, res)) != 0) return rc;
    return SetPr2000OutputClock(&gPr2000OutputSd);
  }
  if (res == 6 || res == 7) {
    if ((rc = SetPr2000Vdec(format->standard, res)) != 0) return rc;
    if ((rc = SetPr2000OutputClock(&gPr2000Output720p)) != 0) return rc;
    if (format->standard == 2) {
      if ((rc = WritePr2000RegMask(0, 0x11, 0x04, 0x04)) != 0) return rc;
      if ((rc = WritePr2000Reg(1, 0x54, 0x0E)) != 0) return rc;
      return WritePr2000Reg(1, 0x54, 0x0F);
    }
    return 0;
  }
  if (res == 8 || res == 9) {
    if ((rc = SetPr2000Vdec(format->standard, res)) != 0) return rc;
    if ((rc = SetPr2000OutputClock(&gPr2000Output1080p)) != 0) return rc;
    if (format->standard == 2) return WritePr2000RegMask(0, 0x11, 0x04, 0x04);
    return 0;
  }
  return 0;
}

// Returns 0 when the register accesses worked, whatever signal state was found. Sampling sleeps 20
// ms per attempt, at most 80 ms in all.
int CheckPr2000Lock(void) {
  int rc;
  bool set = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint8_t s[3];
    for (int i = 0; i < 3; ++i) {
      if ((rc = ReadPr2000Reg(0, 0x99, &s[i])) != 0) return rc;
      if (i < 2) AppSleepMs(10);
    }
    set = (s[0] & 0x10) != 0;
    // Bit 4 must agree in all three samples to end the loop early; after four unsteady rounds the
    // first sample of the last round counts.
    if (((s[0] ^ s[1]) & 0x10) == 0 && ((s[1] ^ s[2]) & 0x10) == 0) break;
  }
  uint8_t r91 = 0;
  if ((rc = ReadPr2000Reg(0, 0x91, &r91)) != 0) return rc;
  // A clear bit 4 in 0x91 overrides the samples, so 0x30 is written only when 0x99 has the bit
  // clear and 0x91 has it set.
  if ((r91 & 0x10) == 0) set = true;
  if ((rc = WritePr2000Reg(0, 0x86, set ? 0x20 : 0x30)) != 0) return rc;
  return write_table(kPr2000LockTable, false);
}

// Blocks the caller for 150 ms between the two writes. No table is reloaded here.
int ResetPr2000(void) {
  int rc = WritePr2000Reg(0, 0xF8, 0x7F);
  if (rc != 0) return rc;
  AppSleepMs(150);
  return WritePr2000Reg(0, 0xF8, 0x00);
}

// Door 0 is one input and every other value the other. The data line control and the low two bits
// of register 0x14 are switched together.
void SelectPr2000Input(int door) {
  if (door == 0) {
    Per_CtrComData(1);
    WritePr2000RegMask(0, 0x14, 0x03, 1);
  } else {
    Per_CtrComData(0);
    WritePr2000RegMask(0, 0x14, 0x03, 3);
  }
}
