// Device-table lookups of the test binary: they serve the fixture's device. Weak, so the real
// table wins once it is linked in.
#include <strings.h>

#include "dp_fixture.h"

#define WEAK __attribute__((weak))

WEAK DEV_CNTL_S* get_dev_cntl_unlock(const char* id) {
    DEV_CNTL_S* d = dpfix::current();
    return d && id && !strcasecmp(d->dev_if.id, id) ? d : nullptr;
}
WEAK DEV_CNTL_S* get_dev_cntl(const char* id) {
    gw_dev_lock();
    DEV_CNTL_S* d = get_dev_cntl_unlock(id);
    gw_dev_unlock();
    return d;
}
WEAK DEV_CNTL_S* get_gw_dev_cntl(void) { return get_dev_cntl(gw_view_get().dev_id); }
WEAK DP_CNTL_S* get_dev_dp_cntl(const char* id, uint8_t dpid) {
    gw_dev_lock();
    DEV_CNTL_S* d = get_dev_cntl_unlock(id ? id : gw_view_get().dev_id);
    DP_CNTL_S* r = nullptr;
    for (uint8_t i = 0; d && i < d->dp_num; i++)
        if (d->dp[i].dp_desc.dp_id == dpid) r = &d->dp[i];
    gw_dev_unlock();
    return r;
}
