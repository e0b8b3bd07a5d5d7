// Ports and addresses of LAN control, discovery, access-point provisioning, the AirKiss LAN
// messages and thing configuration. Each is a setting (environment) whose default is the
// device's value; tests and scripts/run point them at free ports and safe addresses.
#pragma once

#include <cstdint>
#include <string>

namespace netcfg {

uint16_t lan_tcp_port();         // GW_LAN_TCP_PORT, 6668 (0: any free port)
uint16_t lan_ap_port();          // GW_LAN_AP_PORT, 6669 (0: any free port)
uint16_t lan_disc_port();        // GW_LAN_DISC_PORT, 6667
uint16_t airkiss_lan_port();     // GW_AIRKISS_LAN_PORT, 12476
uint16_t airkiss_notice_port();  // GW_AIRKISS_NOTICE_PORT, 10000
uint16_t thing_config_port();    // GW_THING_CONFIG_PORT, 30012
// Where the discovery and AirKiss LAN datagrams go: GW_LAN_BROADCAST_ADDR, 255.255.255.255.
std::string lan_broadcast_addr();
// The interface address thing-configuration multicasts leave from: GW_THING_CONFIG_IF, empty
// for the kernel's route.
std::string thing_config_if();

}  // namespace netcfg
