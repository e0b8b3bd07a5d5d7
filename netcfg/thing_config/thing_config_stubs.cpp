// Multicast thing configuration is not built yet: the command is refused once said so.
#include "base/log/not_built.h"
#include "netcfg/thing_config/thing_config.h"

int thing_config_mqc_handle(cJSON*) {
  PR_NOT_BUILT();
  return -1;
}
