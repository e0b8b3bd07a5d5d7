// The data-point table and its reports are not built yet: each call says so once.
#include "app/core/log/app_log.h"
#include "app/dp/data_points.h"

void dp_cmd_dispatch(const RECV_OBJ_DP_S*) {
  ALOG_NOT_BUILT();
}
void dp_query_dispatch(const DP_QRY_S*) {
  ALOG_NOT_BUILT();
}
void ReportInitialDpStatus(void) {
  ALOG_NOT_BUILT();
}
void ReportDoorLockState(int, int) {
  ALOG_NOT_BUILT();
}
void ResponedDoorbell(int, int) {
  ALOG_NOT_BUILT();
}
void report_sd_format_status(int) {
  ALOG_NOT_BUILT();
}
void report_sd_storage(void) {
  ALOG_NOT_BUILT();
}
void IPC_APP_report_sd_status_changed(int) {
  ALOG_NOT_BUILT();
}
