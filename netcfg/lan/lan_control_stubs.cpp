// The LAN control protocol is not built yet: no LAN client ever connects.
#include "base/log/not_built.h"
#include "netcfg/lan/lan_control.h"

// Nothing listens; the start succeeds so that the cloud side, which stops at a failed start,
// still comes up on this host.
int lan_pro_cntl_init(int) {
  PR_NOT_BUILT();
  return 0;
}
// No LAN client: the report reference stays the caller's, as the protocol gives it.
int lan_dp_sata_report(RFC_DATA_S*, int) {
  PR_NOT_BUILT();
  return LAN_NO_CLIENT;
}
