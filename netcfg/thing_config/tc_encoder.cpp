/*
 * Packs a byte string with its length and CRC into three-byte entries, and tells a sender which
 * entry comes next and how long to wait after it. The encoder and the delay keep no state;
 * TcSchedule does, and moves on by one entry a call. A password goes through the cipher first, and
 * its cipher text is then encoded like other data.
 */
#include "netcfg/thing_config/tc_encoder.h"

#include <cstring>

#include "base/crypto/aes_helpers.h"
#include "netcfg/keys/netcfg_keys.h"

namespace netcfg {

const uint8_t kTcHeader[3][3] = {{120, 'Z', 'Q'}, {121, 'T', 'S'}, {122, '1', '0'}};

int tc_encode_item(int type, const uint8_t* data, uint32_t len, uint32_t crc, TcItem* out) {
  if (type < TC_ITEM_PASSWD || type > TC_ITEM_SSID || !out || (len && !data) ||
      len > TC_ITEM_DATA_MAX)
    return -2;
  const uint8_t b1 = static_cast<uint8_t>(type * 32);
  auto put = [&](int i, uint8_t hi, uint8_t lo) {
    // The index stays below 32, so it never touches the type bits: type 2, index 3 gives 64 | 3 =
    // 67.
    out->e[i][0] = static_cast<uint8_t>(b1 | i);
    out->e[i][1] = hi;
    out->e[i][2] = lo;
  };
  put(0, static_cast<uint8_t>(len), static_cast<uint8_t>(len));
  put(1, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc));
  put(2, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16));
  int i = 3;
  // The later byte of a pair goes first: "he" becomes 101, 104, and the odd last byte of "hello"
  // becomes 0, 111.
  for (uint32_t k = 0; k < len; k += 2, ++i) put(i, k + 1 < len ? data[k + 1] : 0, data[k]);
  out->count = static_cast<uint8_t>(i);
  return 0;
}

int tc_password_cipher(const char* passwd, std::vector<uint8_t>* out) {
  const size_t len = std::strlen(passwd);
  // At least one zero byte always follows the password: 8 characters make 16 bytes, 16 make 32.
  out->assign((len & ~static_cast<size_t>(15)) + 16, 0);
  std::memcpy(out->data(), passwd, len);
  uint8_t key[16];
  ez_password_key(key);
  const uint8_t iv[16] = {};
  return aes128_cbc_encode_raw(out->data(), static_cast<uint32_t>(out->size()), key, iv,
                               out->data());
}

namespace {
constexpr uint16_t kHeaderTicks = 60;
constexpr uint8_t kRounds = 5;
constexpr uint32_t kMinTimeoutS = 30, kTickMs = 10, kPauseMs = 1000, kPauseEvery = 500;
}  // namespace

const uint8_t* TcSchedule::next(const uint8_t head[9], const TcItem items[3], uint8_t* round) {
  if (state == 0) {
    const uint8_t* e = head + 3 * (pos % 3);
    if (++pos >= kHeaderTicks) {
      pos = 0;
      *round = 0;
      state = 1;
    }
    return e;
  }
  const TcItem& item = items[state - 1];
  // A run that stopped inside a longer item of an earlier run goes on at this item's end.
  const uint8_t* e = item.e[pos < item.count ? pos : item.count - 1];
  if (++pos >= item.count) {
    pos = 0;
    if (state == 3) {
      ++*round;
      // The count is zeroed when a header phase ends, so the fifth round leads back to the header.
      state = *round < kRounds ? 1 : 0;
    } else {
      ++state;
    }
  }
  return e;
}

uint32_t tc_next_delay(uint32_t ticks, uint32_t timeout_s) {
  if (ticks > (timeout_s < kMinTimeoutS ? kMinTimeoutS : timeout_s) * 1000 / kTickMs) return 0;
  return ticks % kPauseEvery == 0 ? kPauseMs : kTickMs;
}

}  // namespace netcfg
