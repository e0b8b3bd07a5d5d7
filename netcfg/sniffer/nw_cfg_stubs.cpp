// Sniffer provisioning is not built yet: it never starts.
#include "base/log/not_built.h"
#include "netcfg/sniffer/nw_cfg.h"

int wf_nw_cfg_start(WF_NW_CFG_FIN_CB) {
  PR_NOT_BUILT();
  return -1;
}
void wf_nw_cfg_stop(void) {
  PR_NOT_BUILT();
}
