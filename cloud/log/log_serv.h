// Online log service: log sequences over MQTT with an offline spool, run status, remote logging.
#pragma once
#include <cstdint>
#include "cloud/log/log_seq.h"

typedef struct cJSON cJSON;

// How the log service reaches the cloud, registered once by the layers above it before
// log_serv_init: the MQTT control link, the property upload and the network. Until a slot is
// registered, its call logs once and reads as offline: the link down (publishes answer
// LOG_SERV_MQ_OFFLINE), the property not saved (-1), the cloud not reachable (0), no RSSI (-1).
typedef struct {
  int (*mq_conn_stat)(void);  // 1 while the control link is up
  int (*mq_pub_sync)(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos,
                     uint32_t to_s);
  int (*mq_pub_async)(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos,
                      uint32_t to_s, void (*cb)(int op_ret, void* prv_data), void* prv_data);
  int (*mq_log_req_reply)(const char* data);  // a reply to an online log request
  int (*property_save)(const char* text);     // the "sys_env" property, over HTTP
  int (*nw_status)(void);                     // 2 when the cloud is reachable
  int (*rssi)(int8_t* rssi);
} LOG_SERV_OUTLETS_S;
// The MQTT layer's "offline" status, returned when the link is down.
#define LOG_SERV_MQ_OFFLINE (-916)
// Copies the outlets; NULL brings every default back.
void log_serv_set_outlets(const LOG_SERV_OUTLETS_S* outlets);
// The registered outlets, every slot callable.
const LOG_SERV_OUTLETS_S& log_serv_outlets(void);

int log_serv_init(const char* env, const char* log_dir);
uint16_t log_serv_get_msgid(void);
void log_serv_handle_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
void log_serv_handle_mqtt_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
void log_serv_handle_netcfg_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
// The low-power mode's sequence: every error is posted, not one in five.
void lowpower_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
int log_serv_upload_custom_seq_log(const char* text);
int log_serv_upload_custom_runstat_log(const char* text);
int log_serv_upload_custom_realtime_log(const char* text);
int log_serv_handle_mqtt_req(cJSON* root);
// Where the LAN log ("lanLog") is broadcast: 255.255.255.255 unless set (a setting, so a test
// host keeps it on loopback). 0; -2 not a dotted IPv4 address.
int log_serv_set_lan_log_addr(const char* ipv4);
