// Access-point provisioning is not built yet: its listener never starts.
#include "base/log/not_built.h"
#include "netcfg/lan/lan_ap_cfg.h"

int lan_ap_nw_cfg_start(LAN_AP_NW_CFG_FIN_CB) {
  PR_NOT_BUILT();
  return -1;
}
void lan_ap_nw_cfg_stop(void) {
  PR_NOT_BUILT();
}
int lan_set_disc_skip(int) {
  PR_NOT_BUILT();
  return -1;
}
