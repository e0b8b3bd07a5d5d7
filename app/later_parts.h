// Calls into parts of the application that land later (system control, data points,
// cloud glue, SD card, network); until then weak stand-ins answer them.
#pragma once
#include <cstdint>

// System control.
int IPC_APP_Sync_Utc_Time(void);
void IPC_APP_Reset_System(int type);
// Data-point reports.
void ReportDoorLockState(int door, int value);
void ResponedDoorbell(int door, int state);
void report_sd_format_status(int percent);
void report_sd_storage(void);
void IPC_APP_report_sd_status_changed(int state);
// Cloud glue.
int IsMqttOnline(void);
void StartCloudMainThread(void);
// SD card.
int InitSDCard(void);
void StartCardDetThread(void);
int CheckSDCardState(void);
void IPC_APP_do_sd_format(void);
// Network.
int hwl_bnw_station_conn(void);
int IsWiredNetwork(void);
