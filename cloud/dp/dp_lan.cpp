// Hands a report to the LAN sender. Kept apart: the LAN header names the reference-counted
// record by its own forward declaration.
#include "cloud/hooks/netcfg_hooks.h"

int sf_lan_report(void* rfc, int len) {
  return iot_netcfg().lan_dp_sata_report(static_cast<RFC_DATA_S*>(rfc), len);
}
