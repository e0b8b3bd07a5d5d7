// Data-point reports: verification, change filter, flow control, acknowledgement and resend.
#pragma once
#include <cstdint>
#include "cloud/records/dp_types.h"

int sf_obj_dp_report_async(const char* dev_id, const char* dps, uint8_t force_send);
int sf_raw_dp_report_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                          uint32_t timeout, uint8_t retrans);
int sf_raw_dp_report_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data,
                                    uint32_t len, uint32_t timeout, uint8_t retrans,
                                    const char* time_str);
int sf_stat_dp_report_sync(const char* dev_id, const char* dps, const char* time_str,
                           uint32_t timeout, uint8_t retrans);
