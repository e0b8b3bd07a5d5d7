// The steps of the gateway control record: init (stored records checked, messages registered,
// first network-configuration step started), the versions upload and a restart.
#pragma once
#include <cstdint>

#include "cloud/records/gw_cntl.h"

int gw_cntl_init(const GW_INIT_CFG_S* cfg, const char* product_key, const char* sw_ver,
                 const char* dev_sw_ver, uint8_t tp, const GW_ATTACH_ATTR_T* attr,
                 uint32_t attr_num);
int gw_cntl_success_proc(void);
int gw_set_versions_sync(void);

// Host/test hook: forget everything so gw_cntl_init can run again (a device restart).
void gw_cntl_reset_for_restart(void);
