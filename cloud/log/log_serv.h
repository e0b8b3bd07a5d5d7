// Online log service: log sequences over MQTT with an offline spool, run status, remote logging.
#pragma once
#include <cstdint>
#include "cloud/log/log_seq.h"

typedef struct cJSON cJSON;

int log_serv_init(const char* env, const char* log_dir);
uint16_t log_serv_get_msgid(void);
void log_serv_handle_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
void log_serv_handle_mqtt_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
void log_serv_handle_netcfg_err_log_seq_cb(LOG_SEQ_S* seq);
// The low-power mode's sequence: every error is posted, not one in five.
void lowpower_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
int log_serv_upload_custom_seq_log(const char* text);
int log_serv_upload_custom_runstat_log(const char* text);
int log_serv_upload_custom_realtime_log(const char* text);
int log_serv_handle_mqtt_req(cJSON* root);
// Where the LAN log ("lanLog") is broadcast: 255.255.255.255 unless set (a setting, so a test
// host keeps it on loopback). 0; -2 not a dotted IPv4 address.
int log_serv_set_lan_log_addr(const char* ipv4);
