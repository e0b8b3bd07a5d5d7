// Apart from the rest of the seam: the base log header defines the same PR_* names as the cloud's.
#include "base/log/log.h"

void sdk_base_log_set_level(int level) {
  if (level >= LOG_LEVEL_ERR && level <= LOG_LEVEL_TRACE) log_set_level(static_cast<LOG_LEVEL_E>(level));
}
