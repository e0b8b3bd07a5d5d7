// Wi-Fi records shared by the SDK's Wi-Fi adapter, the cloud connection and the application's
// Wi-Fi layer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum {
  WWM_LOWPOWER = 0,
  WWM_SNIFFER = 1,  // monitor mode
  WWM_STATION = 2,
  WWM_SOFTAP = 3,
  WWM_STATIONAP = 4,
} WF_WK_MODE_E;

// Station status: callers treat 6 as connected and every other value as not connected.
typedef enum {
  WSS_PASSWD_WRONG = 2,  // the router refused the passphrase; the supplicant scans on
  WSS_CONNECTING = 4,    // scanning or connecting
  WSS_GOT_IP = 6,        // connected with an address (also on a wired link, and before any attempt)
} WF_STATION_STAT_E;

// Results of a station connect beside 0.
enum {
  WF_ERR_AP_NOT_FOUND = -1006,  // the router is not in reach
  WF_ERR_PASSWD_WRONG = -1007,  // the router refused the passphrase
};

// Interface selector of wf_get_ip, wf_get_mac and wf_set_mac.
typedef enum {
  WF_STATION = 0,
  WF_AP = 1,
} WF_IF_E;

// One access point of a scan result (43 bytes, packed).
typedef struct __attribute__((packed)) WF_AP_INFO_S {
  uint8_t channel;
  int8_t rssi;  // link quality in percent
  uint8_t bssid[6];
  char ssid[33];  // NUL-terminated
  uint8_t s_len;
  uint8_t resv1;
} WF_AP_INFO_S;
static_assert(sizeof(WF_AP_INFO_S) == 43);
static_assert(offsetof(WF_AP_INFO_S, ssid) == 8);
static_assert(offsetof(WF_AP_INFO_S, s_len) == 41);

typedef struct WF_IP_INFO_S {
  char ip[16];  // dotted IPv4 texts
  char mask[16];
  char gw[16];
} WF_IP_INFO_S;

// Soft access point settings.
typedef struct WF_AP_CFG_S {
  char ssid[33];
  uint8_t s_len;
  char passwd[65];
  uint8_t p_len;
  uint8_t chan;
  uint32_t md;  // security: 0 open, 3 with a password
} WF_AP_CFG_S;
static_assert(offsetof(WF_AP_CFG_S, passwd) == 34);
static_assert(offsetof(WF_AP_CFG_S, chan) == 100);
static_assert(offsetof(WF_AP_CFG_S, md) == 104);

enum { WF_AP_SECURITY_OPEN = 0, WF_AP_SECURITY_WPA2 = 3 };

// Frame callback of monitor mode: the frame from its 802.11 MAC header; a first byte 0xFF marks
// a pseudo frame carrying a MIMO record. The third argument is ignored.
typedef void (*WF_SNIFFER_CB)(const uint8_t* buf, uint16_t len, uint16_t unused);

}  // extern "C"
