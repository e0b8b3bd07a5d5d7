// Register tables of the video receiver: (page << 8 | register, value) rows ended by 0xFFFF.
#pragma once
#include <cstdint>

struct PR2000_REG_S {
  uint16_t key;  // page in the high byte, register in the low byte; 0xFFFF ends a table
  uint8_t value;
};

struct PR2000_REG_COLS_S {
  uint16_t key;
  uint8_t value[10];  // one column per resolution of the group
};

extern const PR2000_REG_S kPr2000InitTable[];
extern const PR2000_REG_S kPr2000LockTable[];
// Common decoder tables: resolutions 0..9 (ten columns), 10..13 (four columns).
extern const PR2000_REG_COLS_S kPr2000VdecCommonA[];
extern const PR2000_REG_COLS_S kPr2000VdecCommonB[];
extern const PR2000_REG_COLS_S kPr2000VdecCommonHdA[];
extern const PR2000_REG_COLS_S kPr2000VdecCommonHdB[];
// Standard tables: standard 0 by resolution 0..3; standards 1..5 by resolution 4..9 or 10..13.
extern const PR2000_REG_COLS_S kPr2000VdecSd[];
extern const PR2000_REG_COLS_S kPr2000VdecHd[];
extern const PR2000_REG_COLS_S kPr2000VdecHdHigh[];
// Output tables: every column holds the same values.
extern const PR2000_REG_S kPr2000OutputSd[];
extern const PR2000_REG_S kPr2000OutputHd[];
extern const PR2000_REG_S kPr2000OutputHdHigh[];
