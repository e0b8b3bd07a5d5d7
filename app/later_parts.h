// Calls into parts of the application that land later (system control, data points,
// cloud glue, SD card, network); until then weak stand-ins answer them.
#pragma once
#include <cstdint>

#include "cloud/gw/upgrade.h"
#include "p2p/transfer/media_desc.h"

struct RECV_OBJ_DP_S;
struct DP_QRY_S;

// System control.
int IPC_APP_Sync_Utc_Time(void);
void IPC_APP_Reset_System(int type);
void IPC_APP_Restart_Request(void);
void IPC_APP_Upgrade_Info(const FW_UG_S* fw);
// LED pattern for an event: 0 start-up, 1/3/5 provisioning or reset, 4 cloud connected.
void SetLedByEvent(int event);
// Talk-back audio from the phone: G.711 mu-law bytes, played through the speaker.
void PlayTalkAudio(const uint8_t* data, uint32_t size);
// The motion-alarm upload thread.
void* thread_md_proc(void* arg);
// Data-point commands and queries from the cloud, and the reports once online.
void dp_cmd_dispatch(const RECV_OBJ_DP_S* dp);
void dp_query_dispatch(const DP_QRY_S* query);
void ReportInitialDpStatus(void);
// The transfer module's session events.
int __VEXO_APP_p2p_event_cb(P2P_TRANS_EVENT_E event, void* args);
// Data-point reports.
void ReportDoorLockState(int door, int value);
void ResponedDoorbell(int door, int state);
void report_sd_format_status(int percent);
void report_sd_storage(void);
void IPC_APP_report_sd_status_changed(int state);
// SD card.
int InitSDCard(void);
void StartCardDetThread(void);
int CheckSDCardState(void);
void IPC_APP_do_sd_format(void);
// Network.
int hwl_bnw_station_conn(void);
int IsWiredNetwork(void);
