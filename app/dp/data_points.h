// The device's data points: the handler table, command and query dispatch, and the reports the
// rest of the application makes.
#pragma once
#include <cstdint>

#include "cloud/records/dp_types.h"

// One row of the handler table. A handler gets the command's data point, or nullptr for a
// query: a query only reports state, it never acts.
typedef struct {
  uint8_t dp_id;
  void (*handler)(const OBJ_DP_S* dp);
} DP_HANDLER_S;

constexpr int DP_HANDLER_COUNT = 45;
extern const DP_HANDLER_S gDpHandlerTable[DP_HANDLER_COUNT];

// Runs the first row of each data point in the record, in record order; unknown ids are ignored.
void dp_cmd_dispatch(const RECV_OBJ_DP_S* dp);
// Answers each queried id from its row (count 0, "all", gets no answer).
void dp_query_dispatch(const DP_QRY_S* query);

// Reports of one data point, each only while the cloud connection is online (0 otherwise):
// type 1 value, 0 bool, 3 enum as decimal text, 2 string.
int respond_dp_value(uint8_t dp_id, int32_t value);
int respond_dp_bool(uint8_t dp_id, int32_t value);
int respond_dp_enum(uint8_t dp_id, const char* value);
int respond_dp_str(uint8_t dp_id, const char* value);
// The bool of a command: -1 no data point, -2 not a bool or neither 0 nor 1.
int check_dp_bool(const OBJ_DP_S* dp);

void ResponedDoorbell(int door, int state);  // state 0 ringing, 1 normal
void ReportDoorLockState(int door, int value);
// Data point 231: the door names and the selected door (cc), as escaped JSON text.
void ReportChannelInfo(int cc);
// The text ReportChannelInfo reports (the JSON with every quote and backslash escaped).
int ChannelInfoText(int cc, char* out, int size);
// A channel command of data point 231: {"cmd":1,"cc":1|2} selects a door, {"cmd":2,"chs":[..]}
// renames both.
void HandleChannelControl(const char* text);
void report_sd_format_status(int percent);
void report_sd_storage(void);
void IPC_APP_report_sd_status_changed(int state);
void report_power_status(void);
// The reports sent once the cloud connection is up, in their fixed order.
void ReportInitialDpStatus(void);
void handle_DP_SOUND_VOLUME(const OBJ_DP_S* dp);

// Where the reports go: the camera SDK's report by default; a test installs its own (nullptr
// restores).
typedef int (*DP_REPORT_FN)(const char* dev_id, uint8_t dp_id, int type, void* value, uint32_t cnt);
void DpSetReporter(DP_REPORT_FN fn);
