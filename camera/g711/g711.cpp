// G.711 A-law and mu-law conversion between 16-bit linear PCM and one-byte codes.
#include "camera/g711/g711.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// ---- Tables, computed once at compile time from the G.711 rules ----

// A-law code of a non-negative 16-bit sample: 13-bit magnitude, 3-bit segment, 4-bit step,
// sign bit set for positive values, even bits inverted (XOR 0x55).
constexpr uint8_t alaw_code_of_positive(int sample) {
  int v = sample >> 3;  // 13-bit
  int seg = 0;
  while (seg < 7 && v >= (32 << seg)) ++seg;
  int step = seg == 0 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
  return static_cast<uint8_t>((0x80 | (seg << 4) | step) ^ 0x55);
}

// mu-law code of a non-negative 16-bit sample: 14-bit magnitude clipped at 8159, bias 33,
// 3-bit segment, 4-bit step, all bits inverted (sign bit 1 after inversion for positive).
constexpr uint8_t ulaw_code_of_positive(int sample) {
  int v = sample >> 2;  // 14-bit
  if (v > 8159) v = 8159;
  v += 33;
  int seg = 0;
  while (seg < 8 && v > ((64 << seg) - 1)) ++seg;
  if (seg >= 8) return 0x80;  // 0x7F ^ 0xFF: the largest positive code
  return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ 0xFF);
}

constexpr int16_t alaw_decode_rule(uint8_t code) {
  int c = code ^ 0x55;
  int seg = (c >> 4) & 7;
  int step = c & 0x0F;
  int t = seg == 0 ? (step << 4) + 8 : ((step << 4) + 0x108) << (seg - 1);
  return static_cast<int16_t>((c & 0x80) ? t : -t);
}

constexpr int16_t ulaw_decode_rule(uint8_t code) {
  // The two zero codes decode to +2 (0xFF) and -2 (0x7F), not to 0.
  if (code == 0xFF) return 2;
  if (code == 0x7F) return -2;
  int c = ~code & 0xFF;
  int seg = (c >> 4) & 7;
  int t = (((c & 0x0F) << 3) + 0x84) << seg;
  return static_cast<int16_t>((c & 0x80) ? 0x84 - t : t - 0x84);
}

// Entry i: the code of the positive sample 16 x i.
constexpr auto kAlawEncode = [] {
  std::array<uint8_t, 2048> t{};
  for (int i = 0; i < 2048; ++i) t[i] = alaw_code_of_positive(16 * i);
  return t;
}();

// Entry i: the code of the positive sample 4 + 8 x i.
constexpr auto kUlawEncode = [] {
  std::array<uint8_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = ulaw_code_of_positive(4 + 8 * i);
  return t;
}();

constexpr auto kAlawDecode = [] {
  std::array<int16_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = alaw_decode_rule(static_cast<uint8_t>(c));
  return t;
}();

constexpr auto kUlawDecode = [] {
  std::array<int16_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = ulaw_decode_rule(static_cast<uint8_t>(c));
  return t;
}();

static_assert(kAlawEncode[0] == 0xD5 && kUlawEncode[0] == 0xFE);
static_assert(kUlawDecode[0xFF] == 2 && kUlawDecode[0x7F] == -2);

// ---- One sample ----

uint8_t encode_sample(unsigned char type, int16_t sample) {
  int x = sample == -32768 ? -32767 : sample;  // the most negative value codes as -32767
  uint8_t mask = x >= 0 ? 0xFF : 0x7F;
  int mag = x >= 0 ? x : -x;
  if (type == G711_TYPE_ALAW) return mask & kAlawEncode[mag >> 4];
  if (mag <= 3) return mask;
  return mask & kUlawEncode[(mag - 4) >> 3];
}

int16_t load_sample(const unsigned char* p) {
  int16_t s;
  std::memcpy(&s, p, sizeof s);  // native byte order, any alignment
  return s;
}

int encode_every(const char* fn, int line, unsigned char type, const unsigned char* in,
                 unsigned int in_len, unsigned char* out, unsigned int* out_len,
                 unsigned int stride) {
  if (!in || !out || !out_len) {
    std::printf("%s %d error\n", fn, line);
    return -1;
  }
  unsigned int n = in_len / stride;
  for (unsigned int i = 0; i < n; ++i) out[i] = encode_sample(type, load_sample(in + i * stride));
  *out_len = n;
  return 0;
}

}  // namespace

extern "C" int vexo_g711_encode(unsigned char type, const unsigned char* in, unsigned int in_len,
                                unsigned char* out, unsigned int* out_len) {
  return encode_every(__func__, __LINE__, type, in, in_len, out, out_len, 2);
}

// Halves the rate by taking every other sample, without filtering.
extern "C" int vexo_g711_encode_16K(unsigned char type, const unsigned char* in,
                                    unsigned int in_len, unsigned char* out,
                                    unsigned int* out_len) {
  return encode_every(__func__, __LINE__, type, in, in_len, out, out_len, 4);
}

extern "C" int vexo_g711_decode(unsigned char type, const unsigned char* in, unsigned int in_len,
                                unsigned char* out, unsigned int* out_len) {
  if (!in || !out || !out_len) return -1;
  const auto& table = type == G711_TYPE_ALAW ? kAlawDecode : kUlawDecode;
  for (unsigned int i = 0; i < in_len; ++i) std::memcpy(out + 2 * i, &table[in[i]], 2);
  *out_len = 2 * in_len;
  return 0;
}

extern "C" void vexo_g711_mono_to_stereo(const short* in, unsigned int samples, short* out,
                                         unsigned int* out_len) {
  if (!in || !out) return;
  for (unsigned int i = 0; i < samples; ++i) out[2 * i] = out[2 * i + 1] = in[i];
  if (out_len) *out_len = 4 * samples;
}
