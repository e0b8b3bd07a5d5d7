// What a phone sends for smart provisioning, written for the decoder tests from the air format:
// AirKiss and packet-length values (v = frame length - base), and EZ symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/crc.h"

namespace air {

using Values = std::vector<int>;

inline uint8_t crc8(const std::vector<uint8_t>& d) {
  return hash_crc8(d.data(), d.size());
}

// Sequences of 2 header values and the data values of each 4-byte slice.
inline Values sequences(const std::vector<uint8_t>& payload, bool pad_to_4) {
  Values out;
  for (size_t i = 0; i < payload.size(); i += 4) {
    std::vector<uint8_t> chunk(payload.begin() + i,
                               payload.begin() + std::min(payload.size(), i + 4));
    if (pad_to_4) chunk.resize(4, 0);
    std::vector<uint8_t> c = {static_cast<uint8_t>(i / 4)};
    c.insert(c.end(), chunk.begin(), chunk.end());
    out.push_back(0x80 | (crc8(c) & 0x7F));
    out.push_back(static_cast<int>(0x80 | (i / 4)));
    for (uint8_t b : chunk) out.push_back(0x100 | b);
  }
  return out;
}

struct AirKiss {
  Values guide = {1, 2, 3, 4};
  Values magic, prefix, seqs;
  AirKiss(const std::string& ssid, const std::string& pw, uint8_t random) {
    std::vector<uint8_t> payload(pw.begin(), pw.end());
    payload.push_back(random);
    payload.insert(payload.end(), ssid.begin(), ssid.end());
    const int t = static_cast<int>(payload.size());
    const uint8_t sc = crc8(std::vector<uint8_t>(ssid.begin(), ssid.end()));
    magic = {t < 16 ? 0x08 : t >> 4, 0x10 | (t & 0xF), 0x20 | (sc >> 4), 0x30 | (sc & 0xF)};
    const uint8_t p = static_cast<uint8_t>(pw.size()), pc = crc8({p});
    prefix = {0x40 | (p >> 4), 0x50 | (p & 0xF), 0x60 | (pc >> 4), 0x70 | (pc & 0xF)};
    seqs = sequences(payload, false);
    // A short last sequence is read from the window of six values once the phone's next round
    // begins: add that round's first values.
    if (const int k = t % 4) seqs.insert(seqs.end(), seqs.begin(), seqs.begin() + (4 - k));
  }
  // guide x2, magic x2, prefix, sequences.
  Values all() const {
    Values v;
    for (const Values* g : {&guide, &guide, &magic, &magic, &prefix, &seqs})
      v.insert(v.end(), g->begin(), g->end());
    return v;
  }
};

struct Plen {
  Values guide = {1, 3, 6, 10};
  Values head, seqs;
  Plen(const std::string& ssid, const std::string& pw, const std::string& token) {
    std::vector<uint8_t> payload = {static_cast<uint8_t>(pw.size())};
    payload.insert(payload.end(), pw.begin(), pw.end());
    payload.push_back(static_cast<uint8_t>(token.size()));
    payload.insert(payload.end(), token.begin(), token.end());
    payload.insert(payload.end(), ssid.begin(), ssid.end());
    build(payload);
  }
  explicit Plen(const std::vector<uint8_t>& payload) { build(payload); }
  void build(const std::vector<uint8_t>& payload) {
    const int t = static_cast<int>(payload.size());
    const uint8_t tc = crc8({static_cast<uint8_t>(t)}), dc = crc8(payload);
    head = {0x10 | (t >> 4),   0x20 | (t & 0xF), 0x30 | (tc >> 4),
            0x40 | (tc & 0xF), 0x50 | (dc >> 4), 0x60 | (dc & 0xF)};
    seqs = sequences(payload, true);
  }
  Values all() const {
    Values v;
    for (const Values* g : {&guide, &guide, &head, &head, &seqs})
      v.insert(v.end(), g->begin(), g->end());
    return v;
  }
};

}  // namespace air
