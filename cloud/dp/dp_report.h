// Data-point reports: verification, change filter, flow control, acknowledgement and resend.
#pragma once
#include <cstdint>
#include "cloud/records/dp_types.h"

typedef void (*MQ_PUB_CB)(int op_ret, void* prv_data);

// One report of any kind; with a wait record the completion goes to cb, else the report's
// own acknowledgement marks its DPs. sent (may be NULL) tells whether anything went out.
int __sf_dp_report_aysnc(const char* dev_id, int lan, uint8_t filter, const char* dps,
                         const char* time_str, uint8_t force, uint32_t timeout, MQ_PUB_CB cb,
                         void* wait, int* sent);
int sf_obj_dp_report_async(const char* dev_id, const char* dps, uint8_t force_send);
int sf_raw_dp_report_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                          uint32_t timeout, uint8_t retrans);
int sf_raw_dp_report_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data,
                                    uint32_t len, uint32_t timeout, uint8_t retrans,
                                    const char* time_str);
int sf_stat_dp_report_sync(const char* dev_id, const char* dps, const char* time_str,
                           uint32_t timeout, uint8_t retrans);
