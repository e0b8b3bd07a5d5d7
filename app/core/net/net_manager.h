// The network manager: wired link or Wi-Fi module at start, and the network supervision.
#pragma once
#include <cstdint>

// Network bring-up at start; the thread-creation result.
int hwl_bnw_station_conn(void);
// 1 while the device runs on its wired port.
uint8_t IsWiredNetwork(void);
