// Data-point records shared by the engine, the application and the LAN side.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct cJSON cJSON;

// Value type of an object data point ("property"."type" in the schema).
typedef enum : uint8_t {
  PROP_BOOL = 0,
  PROP_VALUE = 1,
  PROP_STR = 2,
  PROP_ENUM = 3,
  PROP_BITMAP = 4,
} DP_PROP_TP_E;

// Source of a data-point command.
typedef enum : uint8_t {
  DP_CMD_LAN = 0,
  DP_CMD_MQ = 1,
  DP_CMD_TIMER = 2,
} DP_CMD_TP_E;

// Report state of a data point.
typedef enum : uint8_t {
  PV_STAT_INVALID = 0,  // no value yet
  PV_STAT_LOCAL = 1,    // last report failed, resend
  PV_STAT_ULING = 2,    // stored by a report, acknowledgement pending
  PV_STAT_CLOUD = 3,    // reported and acknowledged
} DP_PV_STAT_E;

// Kind of a report.
typedef enum : uint8_t {
  DP_FILTER_OBJ = 0,
  DP_FILTER_RAW = 1,
  DP_FILTER_STAT = 2,
} DP_FILTER_TP_E;

typedef union {
  int32_t dp_value;
  uint32_t dp_enum;
  char* dp_str;
  int32_t dp_bool;
  uint32_t dp_bitmap;
} TY_OBJ_DP_VALUE_U;

// One data-point value, in commands given to the application and in its reports.
typedef struct OBJ_DP_S {
  uint8_t dpid;
  uint8_t type;  // DP_PROP_TP_E
  TY_OBJ_DP_VALUE_U value;
  uint32_t time_stamp;  // in a report 0 means "no time"
} OBJ_DP_S;

// An object-DP command for dev_obj_dp_cb; one heap block freed by the engine.
typedef struct RECV_OBJ_DP_S {
  uint8_t cmd_tp;  // DP_CMD_TP_E
  uint8_t dtt_tp;  // "ctype" 0..3
  char* cid;       // NULL for the gateway itself
  uint32_t dps_cnt;
  OBJ_DP_S dps[];
} RECV_OBJ_DP_S;

// A raw-DP command for dev_raw_dp_cb.
typedef struct RECV_RAW_DP_S {
  uint8_t cmd_tp;
  uint8_t dtt_tp;
  char* cid;
  uint8_t dpid;
  uint32_t len;
  uint8_t data[];
} RECV_RAW_DP_S;

// A query for dev_dp_query_cb; cnt 0 means all.
typedef struct DP_QRY_S {
  char* cid;
  uint32_t cnt;
  uint8_t dpid[];
} DP_QRY_S;

// Description of one DP from the schema.
typedef struct DP_DESC_IF_S {
  uint8_t dp_id;
  uint8_t mode;     // 0 rw, 1 wr (write-only), 2 ro
  uint8_t passive;  // 0 not passive, 1 waiting for a command, 2 commanded
  uint8_t type;     // 0 obj, 1 raw, 2 file
  uint8_t prop_tp;  // DP_PROP_TP_E
  uint8_t trig_t;   // 1: every report is sent even when unchanged
  uint8_t stat;     // 0 none, 1 other, 2 "total"
} DP_DESC_IF_S;

enum { DP_MODE_RW = 0, DP_MODE_WR = 1, DP_MODE_RO = 2 };
enum { DP_TYPE_OBJ = 0, DP_TYPE_RAW = 1, DP_TYPE_FILE = 2 };

typedef struct {
  int32_t value;
} DP_BOOL_S;
typedef struct {
  int32_t min;
  int32_t max;
  int16_t scale;
  int32_t value;
} DP_VALUE_S;
typedef struct {
  int32_t max_len;
  char* value;
} DP_STR_S;
typedef struct {
  int32_t cnt;
  char** pp_enum;
  int32_t value;
} DP_ENUM_S;
typedef struct {
  int32_t max_len;
  uint32_t value;
} DP_BITMAP_S;

typedef union {
  DP_BOOL_S prop_bool;
  DP_VALUE_S prop_value;
  DP_STR_S prop_str;
  DP_ENUM_S prop_enum;
  DP_BITMAP_S prop_bitmap;
} DP_PROP_VALUE_U;

// Model and state of one data point, held in the device record's array.
typedef struct DP_CNTL_S {
  DP_DESC_IF_S dp_desc;
  DP_PROP_VALUE_U prop;
  uint8_t pv_stat;  // DP_PV_STAT_E
  // flow control: at most lmt acknowledged reports inside a window of fw seconds
  uint16_t fw;
  uint16_t lmt;
  uint16_t send;
  uint32_t first_t;
} DP_CNTL_S;

// A data-point command posted to the engine; the engine owns and deletes root.
typedef struct SF_GW_DEV_CMD_S {
  uint8_t tp;  // DP_CMD_TP_E
  cJSON* cmd_js;
} SF_GW_DEV_CMD_S;

// Report message shared by the LAN sender and MQTT through its reference count.
typedef struct SF_MSG_DATA_S {
  uint32_t serial;
  uint32_t len;
  char data[];  // report JSON text and its NUL
} SF_MSG_DATA_S;
