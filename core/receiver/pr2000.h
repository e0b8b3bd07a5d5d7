// The video receiver chip on I2C bus 1: paged registers, set-up by standard and resolution, lock,
// reset, input select.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
typedef struct {
  uint8_t unused0;
  uint8_t unused1;
  uint8_t interface;    // 0 parallel; 2 or 4 MIPI lanes
  uint8_t format;       // output format selector
  uint8_t mux;          // 1 = multiplexed output
  uint8_t e2_bits;      // register 0xE2 bits 0-1
  uint8_t e1_bit7;      // register 0xE1 bit 7 and page 1 register 0x4F bit 5
  uint8_t clock_class;  // 0 148.5 MHz, 1 74.25 MHz, 2 36 MHz, 3 27 MHz
  uint8_t phase[5];     // multiplexed, 148.5, 74.25, 36, 27 MHz
} PR2000_OUTPUT_S;
#pragma pack(pop)
static_assert(sizeof(PR2000_OUTPUT_S) == 13);

typedef struct {
  int32_t standard;
  int32_t unused;
  int32_t resolution;
} PR2000_MODE_S;

extern const PR2000_OUTPUT_S gPr2000Output1080p;
extern const PR2000_OUTPUT_S gPr2000Output720p;
extern const PR2000_OUTPUT_S gPr2000OutputSd;

// A read from a missing device gives PR2000_READ_ERROR, never a value that looks like data.
constexpr int PR2000_READ_ERROR = -1;

int Pr2000I2cRead(uint8_t reg, uint8_t* out);
int Pr2000I2cWrite(uint8_t reg, uint8_t value);
int Pr2000WriteByte(uint8_t reg, uint8_t value);
int Pr2000ReadByte(uint8_t reg);  // the byte, or PR2000_READ_ERROR
int ReadPr2000Reg(int page, uint8_t reg, uint8_t* out);
int WritePr2000Reg(int page, uint8_t reg, uint8_t value);
int WritePr2000RegMask(int page, uint8_t reg, uint8_t mask, uint8_t value);
int ReadPr2000RegMask(int page, uint8_t reg, uint8_t mask, uint8_t* out);
int Pr2000SelectPage(int page);
// A register of the page selected last, with no page write before it.
int Pr2000ReadCurrentPage(uint8_t reg, uint8_t* out);
int Pr2000WriteCurrentPage(uint8_t reg, uint8_t value);

int LoadPr2000InitTable(void);
int InitPr2000(void);
int SetPr2000Vdec(int standard, int resolution);
int SetPr2000Output(int interface, int start, int standard, int resolution);
int SetPr2000OutputClock(const PR2000_OUTPUT_S* out);
int SetPr2000ClockPhase(int clock_class, int phase);
int SetPr2000Mode(const PR2000_MODE_S* format);
int CheckPr2000Lock(void);
int ResetPr2000(void);
void SelectPr2000Input(int door);
