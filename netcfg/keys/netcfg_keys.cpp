/*
 * Supplies the 16-byte keys of provisioning and LAN control. The three LAN keys share one path: a
 * seed is taken from its environment setting or the built-in default, then hashed with MD5. The
 * setting is read again on each call, as nothing is cached. The EZ key is copied as it stands and
 * has no setting.
 */
#include "netcfg/keys/netcfg_keys.h"

#include <cstdlib>
#include <cstring>

#include "base/crypto/md5.h"
#include "base/log/log.h"

namespace {

// Built-in seeds. The same values, with their digests, are in sim/phone/netcfg_vectors.json,
// which the phone's stand-in reads.
constexpr uint8_t kLanSeed[16] = {0x40, 0xa9, 0x83, 0x62, 0xe5, 0xbc, 0x7e, 0x8e,
                                  0x1e, 0xe8, 0xc9, 0xcb, 0x14, 0x53, 0x89, 0x5a};
constexpr uint8_t kDiscSeed[16] = {0x75, 0x9e, 0xcc, 0x55, 0xe1, 0x8f, 0x6b, 0x80,
                                   0x93, 0x41, 0xa0, 0x39, 0x0f, 0xfb, 0x03, 0x5c};
constexpr uint8_t kApSeed[16] = {0x17, 0xb0, 0xaa, 0x9d, 0x6d, 0x25, 0x3d, 0x7b,
                                 0x7d, 0x17, 0x52, 0x91, 0x93, 0xef, 0x0b, 0xee};
// "k8d2m5qx7wz3np6h", kept apart from any text table.
constexpr uint8_t kEzKey[16] = {0x6b, 0x38, 0x64, 0x32, 0x6d, 0x35, 0x71, 0x78,
                                0x37, 0x77, 0x7a, 0x33, 0x6e, 0x70, 0x36, 0x68};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The seed of the setting when it holds exactly 32 hexadecimal digits, else the built-in one.
void seed_of(const char* setting, const uint8_t dflt[16], uint8_t out[16]) {
  // The default goes in first, so each early return below leaves a usable seed.
  std::memcpy(out, dflt, 16);
  const char* v = std::getenv(setting);
  if (!v || !*v) return;
  // Digits are gathered apart from out, so a bad digit halfway cannot leave a mix of two seeds.
  uint8_t s[16];
  // The length check also keeps the loop's reads, up to v[31], inside the string.
  if (std::strlen(v) != 32) {
    PR_ERR("%s: 32 hexadecimal digits expected, built-in seed kept", setting);
    return;
  }
  for (int i = 0; i < 16; ++i) {
    const int hi = hex_digit(v[2 * i]), lo = hex_digit(v[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      PR_ERR("%s: 32 hexadecimal digits expected, built-in seed kept", setting);
      return;
    }
    // The first digit of a pair is the high half: "a9" gives 10 << 4 | 9, or 0xa9.
    s[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, s, 16);
}

void md5_key(const char* setting, const uint8_t dflt[16], uint8_t key[16]) {
  uint8_t seed[16];
  seed_of(setting, dflt, seed);
  MD5_CTX_S ctx;
  md5_init(&ctx);
  md5_update(&ctx, seed, sizeof seed);
  md5_final(&ctx, key);
}

}  // namespace

void lan_key_default(uint8_t key[16]) {
  md5_key("GW_LAN_KEY_SEED", kLanSeed, key);
}

void lan_key_discovery(uint8_t key[16]) {
  md5_key("GW_LAN_DISC_KEY_SEED", kDiscSeed, key);
}

void lan_key_ap(uint8_t key[16]) {
  md5_key("GW_LAN_AP_KEY_SEED", kApSeed, key);
}

void ez_password_key(uint8_t key[16]) {
  std::memcpy(key, kEzKey, 16);
}
