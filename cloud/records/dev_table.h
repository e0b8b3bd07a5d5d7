// Device table: device records with their data-point model, found by device id.
#pragma once
#include <cstdint>

#include "base/workq/msg_queue.h"
#include "cloud/records/dp_types.h"
#include "cloud/records/gw_records.h"

typedef struct DEV_CNTL_S {
  struct DEV_CNTL_S* next;
  DEV_DESC_IF_S dev_if;
  uint32_t attach_dp;
  uint32_t dev_passive;
  uint32_t bind_time;
  uint8_t deleted;
  uint8_t dp_num;
  DP_CNTL_S dp[];
} DEV_CNTL_S;

int __gw_lc_bind_device(const DEV_DESC_IF_S* ddi, const char* schema);
int gw_lc_bind_device_pk(const DEV_DESC_IF_S* ddi, int with_dp);
DEV_CNTL_S* get_dev_cntl_unlock(const char* id);
DEV_CNTL_S* get_dev_cntl(const char* id);
DEV_CNTL_S* get_gw_dev_cntl(void);
DP_CNTL_S* get_dev_dp_cntl(const char* id, uint8_t dpid);

// Binding without a data-point model, unbinding (deferred free) and the gateway's own record.
int __gw_lc_bind_dev_not_attach_dp(const DEV_DESC_IF_S* ddi);
int __gw_single_dev_bind(void);
int __gw_lc_unbind_device_unlock(const char* id);
int gw_lc_unbind_device(const char* id);
DEV_CNTL_S* __get_dev_cntl_unlock(const char* id);
// Frees every unbound record (the tm_dev_delete timer message runs it on "cmmod").
void __tmm_dev_delete(TM_MSG_S* tm);
// Test hook: the table serves only this record (owned by the caller; never freed here).
void gw_dev_table_use_only(DEV_CNTL_S* dev);
