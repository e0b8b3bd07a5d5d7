/*
 * Reads the LAN, AirKiss and thing-configuration settings from the environment at every call, with
 * nothing cached, so a changed variable counts from the next call; an unset or empty one gives the
 * default.
 */
#include "netcfg/lan/lan_settings.h"

#include <cstdlib>

namespace netcfg {
namespace {

uint16_t port_setting(const char* name, uint16_t dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  const long p = std::strtol(v, &end, 10);
  // The whole text has to be a number from 0 to 65535: "7000" is taken, "7000x" and "70000" give
  // the default.
  return (*end == '\0' && p >= 0 && p <= 65535) ? static_cast<uint16_t>(p) : dflt;
}

std::string text_setting(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

}  // namespace

uint16_t lan_tcp_port() {
  return port_setting("GW_LAN_TCP_PORT", 6668);
}
uint16_t lan_ap_port() {
  return port_setting("GW_LAN_AP_PORT", 6669);
}
uint16_t lan_disc_port() {
  return port_setting("GW_LAN_DISC_PORT", 6667);
}
uint16_t airkiss_lan_port() {
  return port_setting("GW_AIRKISS_LAN_PORT", 12476);
}
uint16_t airkiss_notice_port() {
  return port_setting("GW_AIRKISS_NOTICE_PORT", 10000);
}
uint16_t thing_config_port() {
  return port_setting("GW_THING_CONFIG_PORT", 30012);
}
std::string lan_broadcast_addr() {
  return text_setting("GW_LAN_BROADCAST_ADDR", "255.255.255.255");
}
std::string thing_config_if() {
  return text_setting("GW_THING_CONFIG_IF", "");
}

}  // namespace netcfg
