// The network status of the gateway: none, local (station up) or cloud (MQTT up), and the
// finer Wi-Fi status behind it.
#pragma once
#include <cstdint>

typedef enum {
  STAT_LOW_POWER = 0,
  STAT_UNPROVISION = 1,
  STAT_AP_STA_UNCFG = 2,
  STAT_AP_STA_DISC = 3,
  STAT_AP_STA_CONN = 4,
  STAT_STA_DISC = 5,
  STAT_STA_CONN = 6,
  STAT_CLOUD_CONN = 7,
  STAT_AP_CLOUD_CONN = 8,
  STAT_REG_FAIL = 9,
  STAT_P2P_PASSWD_FAIL = 10,
  STAT_MQTT_ONLINE = 11,
  STAT_MQTT_OFFLINE = 12,
  STAT_ACTV_REFUSED = 13,
} GW_WIFI_NW_STAT_E;

typedef enum { GW_NW_NONE = 0, GW_NW_LOCAL = 1, GW_NW_CLOUD = 2 } GW_NW_STAT_E;

int get_wf_gw_nw_status(uint8_t* stat);
int get_gw_nw_status(void);
// One pass of the status poll now: the callback hears of a change at once, not at the next tick.
void gw_nw_status_poll_now(void);
// Pure mapping from the extended state, work mode, provisioning type, station state and MQTT
// link to the network status.
uint8_t gw_nw_status_compute(uint8_t ext_stat, int wk_mode, uint8_t nc_tp, int sta_stat,
                             int mqtt_conn);
// 0 no network, 1 local network (also after a failed or refused activation), 2 cloud.
int gw_nw_status_reduce(uint8_t stat);
// Host/test hook: get_gw_nw_status answers this reduced status (0..2); -1 computes it again.
void gw_nw_status_override(int reduced);
// The MQTT link went up (1) or down (0): the callback hears of it now, not at the next poll.
int gw_report_mqtt_stat(int connected);
