// The LAN control protocol on TCP port 6668: frame layout, start-up and data-point reports.
#pragma once

#include <cstdint>

#include "base/workq/rfc_data.h"
#include "cloud/hooks/netcfg_hooks.h"  // LAN_NO_CLIENT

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
// n + 12 device to phone, n + 8 phone to device. The codec serialises it.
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
  LAN_TCP_PORT = 6668,
};

// Starts LAN control (mode 1: AirKiss LAN); a second start logs "lan is inited before", 0.
int lan_pro_cntl_init(int mode);
// Clients whose fault flag is not set; 0 when not started.
int lan_get_valid_socket_num(void);
// Posts a data-point report (serial number, text length, JSON text) to every LAN client.
// Takes the reference only on success; with no client returns -940 and the caller keeps it.
int lan_dp_sata_report(RFC_DATA_S* report, int len);

}  // extern "C"
