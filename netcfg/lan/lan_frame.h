// The LAN frame (TCP 6668, UDP 6667 and 6669): layout, building, scanning a byte stream for
// checked frames, and the payload cipher.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Commands (fr_type).
typedef enum {
  FRM_AP_CFG_PLAIN = 1,  // access-point provisioning, plain JSON (UDP 6669)
  FRM_CMD_CONTROL = 7,   // data-point command in the LAN envelope
  FRM_STAT_REPORT = 8,   // data-point status report
  FRM_HEART_BEAT = 9,
  FRM_QUERY_STAT = 10,  // query all data points
  FRM_BIND_TOKEN = 12,
  FRM_CMD_CONTROL_NEW = 13,
  FRM_PERMIT_JOIN = 14,
  FRM_CHANGE_ROUTER = 15,
  FRM_QUERY_STAT_NEW = 16,
  FRM_QUERY_DP = 18,       // query listed data points
  FRM_LAN_BROADCAST = 19,  // discovery broadcast (UDP 6667)
  FRM_AP_CFG_ENC = 20,     // access-point provisioning, encrypted JSON (UDP 6669)
  FRM_IPC_FRAME = 32,      // peer-to-peer signaling text
} LAN_FR_TYPE_E;

// One frame, field by field, in host order. On the wire every integer is big-endian:
// prefix 00 00 55 AA, fr_num, fr_type, len, [ret_code, device to phone only], payload,
// CRC-32 of everything before it, suffix 00 00 AA 55. len counts the bytes after itself:
// n + 12 device to phone, n + 8 phone to device.
typedef struct LAN_FRAME_S {
  uint32_t head;     // 0x000055AA
  uint32_t fr_num;   // the request's number in a reply, else 0
  uint32_t fr_type;  // LAN_FR_TYPE_E
  uint32_t len;
  uint32_t ret_code;    // device to phone: 0 success, 1 failure
  const uint8_t* data;  // payload, plain or AES-128-ECB
  uint32_t data_len;
  uint32_t crc;
  uint32_t tail;  // 0x0000AA55
} LAN_FRAME_S;

enum {
  LAN_FRAME_HEAD = 0x000055AA,
  LAN_FRAME_TAIL = 0x0000AA55,
  LAN_FRAME_MIN_LEN = 24,        // phone to device, no payload
  LAN_FRAME_DEV_OVERHEAD = 28,   // device to phone: 24 + ret_code
  LAN_FRAME_TCP_MAX_LEN = 4095,  // len + 16
  LAN_FRAME_LEN_MIN = 8,         // len of a phone frame without payload
};

// A device-to-phone frame of n + 28 bytes (from Malloc; the caller frees it with Free), or
// NULL ("Malloc Fails %d"); *frame_len is its length.
uint8_t* __mlp_gw_send_da(uint32_t fr_num, uint32_t fr_type, uint32_t ret_code, const void* data,
                          uint32_t n, int* frame_len);

// The payload cipher, AES-128-ECB with PKCS#7 padding. encrpt_lan_msg: *out from Malloc.
// __lan_parse_data: decrypts and hands back a new NUL-terminated text cut after its last "}"
// (from Malloc); -1 "find last } fails %d" when there is none; the cipher's code on failure.
int encrpt_lan_msg(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                   const uint8_t key[16]);
int __lan_parse_data(const uint8_t* data, uint32_t len, const uint8_t key[16], char** out);

}  // extern "C"

namespace netcfg {

typedef void (*LAN_FRAME_CB)(const LAN_FRAME_S* frame, void* arg);

// Scans len bytes of a phone's stream (phone layout) from its start: skips bytes until a prefix,
// refuses a len below 8 or above 4079 (the rest of the buffer is dropped), drops frames whose
// CRC does not match, resumes 7 bytes before the end of a frame with a bad suffix, and calls
// on_frame for every checked frame (data points into buf). Returns how many bytes are done
// with; the bytes after them begin an incomplete frame to be completed by the next receive.
size_t lan_frame_scan(const uint8_t* buf, size_t len, LAN_FRAME_CB on_frame, void* arg);

// One datagram holding exactly one phone-layout frame of at most max bytes: 8 <= len,
// len + 16 == n <= max, CRC and suffix checked, the prefix not examined. 0 with *frame;
// -1 refused (logged).
int lan_frame_open_datagram(const uint8_t* buf, size_t n, size_t max, LAN_FRAME_S* frame);

}  // namespace netcfg
