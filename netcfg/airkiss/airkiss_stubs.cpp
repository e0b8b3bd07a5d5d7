// The AirKiss decoder is not built yet: it never finishes.
#include "base/log/not_built.h"
#include "netcfg/airkiss/airkiss.h"

int ak_bc_get_random(void) {
  PR_NOT_BUILT();
  return -1;  // not decoded yet
}
