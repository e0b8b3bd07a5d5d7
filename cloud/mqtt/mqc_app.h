// MQTT application layer: the control channel to the cloud (protocols, handlers, publishes).
#pragma once
#include <cstdint>
#include "cloud/records/dp_types.h"

typedef struct cJSON cJSON;

// Protocol numbers carried as "protocol" in the envelope JSON.
typedef enum : int32_t {
  PRO_DATA_PUSH = 4,      // data-point report (device -> cloud)
  PRO_CMD = 5,            // data-point command
  PRO_GW_RESET = 11,      // remote reset or unactivate
  PRO_TIMER_UG_INF = 13,  // cloud schedules changed
  PRO_UPGD_REQ = 15,      // firmware upgrade request
  PRO_UPGE_PUSH = 16,     // upgrade progress (device -> cloud)
  PRO_MQ_DATA_REQ = 22,   // "sigQry", "logQry"
  PRO_MQ_DATA_RESP = 23,  // signal reply
  PRO_MQ_ACK = 26,        // acknowledgement of an "ackId"
  PRO_DEV_QUERY = 31,     // data-point query
  PRO_SUMMER_TABLE = 41,  // daylight-saving table
  PRO_DOOR_BELL = 43,     // doorbell event
  PRO_LOG_NOTIFY = 45,    // log-upload notice
  PRO_THING_CONFIG = 51,  // multicast thing configuration
  PRO_LOG_REQ = 55,       // online log requests
  PRO_IPC_CLOUD_STORAGE = 300,
  PRO_IPC_EXT_STREAM = 301,
  PRO_IPC_P2P_SIGNAL = 302,
  PRO_IPC_AI_SYNC = 304,
  PRO_IPC_CLOUD_EVENT = 307,
  PRO_IPC_DOORBELL = 308,
  PRO_IPC_MOTO = 312,
} MQ_PRO_E;

// A protocol handler gets the whole decoded message; it does not own it. 0 is success.
typedef int (*MQ_PRO_HANDLE_CB)(cJSON* root_json);

// Completion of a QoS 1 publish: 0 acknowledged, -926 timed out or link lost.
typedef void (*MQ_PUB_CB)(int op_ret, void* prv_data);

#define MQC_MAX_HANDLERS 20
#define OPRT_MQ_OFFLINE (-916)
#define OPRT_MQ_QOS1_TIMEOUT (-926)

// One protocol handler of the control channel's table.
typedef struct MQ_PRO_HANDLE_S {
  int32_t pro;
  MQ_PRO_HANDLE_CB cb;
} MQ_PRO_HANDLE_S;

// What the control channel calls in the layers above it (data points, activation, resets,
// upgrades), registered once before mqc_app_init. Until a slot is registered, its call logs once
// and does nothing: no handler of the layers above is in the table.
typedef struct {
  // Registers their protocol handlers with mqc_app_register_cb, in their order, after the
  // camera's own, each time mqc_app_init starts the channel.
  void (*register_handlers)(void);
  void (*connected)(void);             // the link is up; before the status is reported
  void (*conn_denied)(uint8_t times);  // the broker refused the connection again
} MQC_APP_UPPER_S;
// Copies the table; NULL brings every default back.
void mqc_app_set_upper(const MQC_APP_UPPER_S* upper);

int mqc_app_init(uint32_t enable_time_check);
int mqc_app_register_cb(int32_t mq_pro, MQ_PRO_HANDLE_CB handle);
// Drops the control link (it connects again on its own).
void mqc_app_disconnect(void);
// Serial number of the next message to the cloud (reports and publishes share it).
uint32_t sf_get_serial_no(void);
int mqc_get_conn_stat(void);
int mqc_get_mqtt_socket_fd(void);

int __mqc_prot_data_rept(int32_t pro, uint32_t serial, const char* data, uint8_t qos, uint32_t to_s,
                         MQ_PUB_CB cb, void* prv_data);
int mqc_prot_data_rept_async(int32_t pro, const char* data, uint8_t qos, uint32_t to_s,
                             MQ_PUB_CB cb, void* prv_data);
int mqc_prot_data_rept_seq(int32_t pro, const char* data);
int mqc_dp_report_async(SF_MSG_DATA_S* msg, uint32_t to_s, MQ_PUB_CB cb, void* prv_data);
int mqc_dp_report(SF_MSG_DATA_S* msg);
int mqc_p2p_data_rept_v41(void* ctx, const char* data);
int mqc_send_mqtt_msg_with_topic(const char* topic, int32_t pro, const char* data);
int mqc_custom_pub_async(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos,
                         uint32_t to_s, MQ_PUB_CB cb, void* prv_data);
int mqc_custom_pub_sync(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos,
                        uint32_t to_s);
int mqc_upgd_progress_rept_v41(uint32_t percent, const char* cid, uint8_t fw_tp);
int mqc_door_bell_press_generic(const char* etype, uint32_t timestamp, const char* suffix);
int mqc_door_bell_press(uint32_t timestamp, const char* suffix);
int mqc_door_bell_answer(const char* data);
int mqc_log_notify(const char* uuid, const char* bucket, const char* path, const char* file_name,
                   const char* suffix);
int mqc_get_wakeup_data(uint8_t* buf, uint32_t* len);
int mqc_get_heartbeat_data(uint8_t* buf, uint32_t* len);
int mqc_book_wakeup_topic(void);
int mqc_book_additional_topic(const char* topic);
int mqc_add_topic_without_subcribe(const char* topic);

// Replay check used by the CRC envelope; inert unless the time check is on.
int mqc_check_pcmcd_seq(uint32_t from, uint32_t seq);
// Switches the replay window on or off and empties it (a setting, off by default).
void mqc_replay_enable(bool on);
