// The device's data points: command and query dispatch, and the reports the rest of the
// application makes.
#pragma once

struct RECV_OBJ_DP_S;
struct DP_QRY_S;

void dp_cmd_dispatch(const RECV_OBJ_DP_S* dp);
void dp_query_dispatch(const DP_QRY_S* query);
// The reports sent once the cloud connection is up.
void ReportInitialDpStatus(void);
void ReportDoorLockState(int door, int value);
void ResponedDoorbell(int door, int state);  // state 0 ringing, 1 normal
void report_sd_format_status(int percent);
void report_sd_storage(void);
void IPC_APP_report_sd_status_changed(int state);
