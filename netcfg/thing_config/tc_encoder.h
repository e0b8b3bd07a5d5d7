// The EZ multicast coding that thing configuration sends: header entries and item entries
// (b1, b2, b3), each one datagram to 226.b1.b2.b3.
#pragma once

#include <cstdint>
#include <vector>

namespace netcfg {

enum { TC_ITEM_ENTRIES = 32, TC_ITEM_DATA_MAX = 58 };

// Item types: the b1 of an entry is type * 32 | index.
enum { TC_ITEM_PASSWD = 0, TC_ITEM_TOKEN = 1, TC_ITEM_SSID = 2 };

struct TcItem {
  uint8_t count = 0;
  uint8_t e[TC_ITEM_ENTRIES][3] = {};
};

// (120,'Z','Q'), (121,'T','S'), (122,'1','0').
extern const uint8_t kTcHeader[3][3];

// One item: ceil(len / 2) + 3 entries. 0; -2 for a bad type, NULL data with a length, or more
// than 58 bytes (an item holds 32 entries; it never spills into the next one).
int tc_encode_item(int type, const uint8_t* data, uint32_t len, uint32_t crc, TcItem* out);

// The password's cipher text: AES-128-CBC, EZ key, zero IV, over the password zero-padded to
// (len & ~15) + 16 bytes. 0, or the cipher's code.
int tc_password_cipher(const char* passwd, std::vector<uint8_t>* out);

// The sending order, one entry a tick: the header entries for 60 ticks, then the SSID,
// password and token items five times over, then the header again.
struct TcSchedule {
  uint8_t state = 0;  // 0 header, 1 SSID, 2 password, 3 token
  uint16_t pos = 0;
  // The entry of this tick (head: the three header entries; items: SSID, password, token);
  // the schedule moves on and *round counts the item rounds of this run.
  const uint8_t* next(const uint8_t head[9], const TcItem items[3], uint8_t* round);
};

// The wait after tick number `ticks` (counted from 1): 10 ms, 1000 ms after every 500th, 0 when
// the run is over (more than max(timeout_s, 30) x 100 ticks).
uint32_t tc_next_delay(uint32_t ticks, uint32_t timeout_s);

}  // namespace netcfg
