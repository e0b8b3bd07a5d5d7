// Multicast thing configuration: a configured device sends its router's SSID and password and
// a binding token, in the EZ multicast coding, for unconfigured devices nearby. MQTT protocol 51
// starts and stops it.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <mutex>

#include "cloud/port/cmmod.h"
#include "netcfg/thing_config/tc_encoder.h"

// The sender's context: one while a transmission runs.
struct THING_CONFIG_S {
  int fd;                   // the UDP socket, -1 when none
  TM_MSG_S* tc_tm;          // the tick's timer message
  uint8_t head[9];          // the three header entries
  netcfg::TcItem items[3];  // SSID, password, token
  uint32_t timeout_s;       // the time limit, at least 30 s
  uint32_t ticks;
  uint8_t round;  // item rounds since the header
};

extern "C" {

// The running transmission's context, NULL while stopped; set and read under the module's lock.
extern THING_CONFIG_S* thing_config;

// -2 NULL ssid or token, or an item longer than 58 bytes; 0 without change while running; -3 no
// memory; the cipher's or the timer message's code. The first entry goes out 10 ms later.
int thing_config_start(const char* ssid, const char* passwd, const char* token, uint32_t timeout_s);
void thing_config_stop(void);
// Applied to the UDP socket right after it is made; a non-zero result skips that send.
void thing_config_reg_socket_cb(int (*cb)(int fd));
// "data"."stat" "start" (with "token", "timeout") or "stop"; returns 0.
int thing_config_mqc_handle(cJSON* root_json);
// Sends one entry: one byte (0x32) to 226.b1.b2.b3, UDP 30012.
void thing_config_multicast_senddata(uint8_t b1, uint8_t b2, uint8_t b3);

}  // extern "C"

namespace netcfg {
// 1 while a transmission runs.
int thing_config_running();
// The lock under which thing_config changes (and the ticks use it).
std::recursive_mutex& thing_config_lock();
}  // namespace netcfg
