// The network manager is not built yet: each call says so once.
#include "app/core/log/app_log.h"
#include "app/core/net/net_manager.h"

int hwl_bnw_station_conn(void) {
  ALOG_NOT_BUILT();
  return -1;
}
// The flag has no error value: this host's only network is its wired port.
uint8_t IsWiredNetwork(void) {
  ALOG_NOT_BUILT();
  return 1;
}
