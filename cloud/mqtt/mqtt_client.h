// MQTT connection task: one handle per broker connection with its own thread, keep-alive,
// QoS 1 tracking and reconnection with a randomised back-off.
#pragma once
#include <cstdint>
#include "base/workq/msg_queue.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqtt_packet.h"

typedef void (*MQ_DATA_RECV_CB)(const uint8_t* data, uint32_t len);
typedef void (*MQ_CONNED_CB)(void);
typedef void (*MQ_DISCONN_CB)(void);
typedef void (*MQ_CONN_DENY_CB)(uint8_t deny_times);
typedef int (*MQ_PERMIT_CONN_CB)(void);
typedef void (*MQ_BEFORE_CONN_CB)(void);

typedef struct {
  const char* subcribe_topic;
  const char* client_id;
  const char* user_name;
  const char* passwd;
} MQ_CLIENT_IF_S;

typedef enum : uint32_t {
  MQTT_GET_SERVER_ADDR = 0,
  MQTT_SOCK_CONN = 1,
  MQTT_CONNECT = 2,
  MQTT_CONNECT_ACK = 3,
  MQTT_SUBSCRIBE = 4,
  MQTT_SUBSCRIBE_ACK = 6,
  MQTT_PUB_RECV = 7,
  MQTT_QUIT = 8,
  MQTT_QUIT_FINISH = 9,
} MQ_CLIENT_STAT_E;

typedef struct mqtt_client_s MQTT_CLIENT_S;

// Name resolution hook: maps a broker host name to an IPv4 address (network order).
// The default uses the system resolver; tests map their names to 127.0.0.1.
typedef int (*MQ_RESOLVE_FN)(const char* host, uint32_t* addr);
void mqtt_set_resolver(MQ_RESOLVE_FN fn);

// Random source of the back-off (returns a value in [0, bound)); tests pin it.
typedef uint32_t (*MQ_RANDOM_FN)(uint32_t bound);
void mqtt_set_backoff_random(MQ_RANDOM_FN fn);
// Back-off sleep for a failure count: rand % (1000*fail + 5000) + 1000 ms, at most 300 000 ms.
uint32_t mqtt_backoff_ms(uint32_t fail_cnt);
// Response time-out of CONNACK, SUBACK and ping (42 000 ms; tests shorten it).
void mqtt_set_response_timeout_ms(uint32_t ms);
// Longest wait of a QoS 1 publish for one of the eight slots (5000 ms; tests shorten it).
void mqtt_set_slot_wait_ms(uint32_t ms);
// Socket send buffer of new links in bytes (0: the system's) and the longest a write may block
// (0: 10 000 ms). Tests shrink both to stall writes on a stopped broker.
void mqtt_set_send_limits(uint32_t sndbuf, uint32_t timeout_ms);
// Starts the keep-alive timer message (cmmod_start_tm_msg when NULL); tests make it fail.
typedef int (*MQ_ALIVE_START_FN)(TM_MSG_S* tm, uint32_t interval_ms, int type);
void mqtt_set_alive_starter(MQ_ALIVE_START_FN fn);

int create_mqtt_hand(const char* const* hosts, uint8_t host_cnt, uint16_t port, uint32_t enable_tls,
                     const MQ_CLIENT_IF_S* mqc_if, uint16_t keepalive, MQ_DATA_RECV_CB recv_cb,
                     MQTT_CLIENT_S** out);
int mqtt_register_cb(MQTT_CLIENT_S* hand, MQ_CONNED_CB conn_cb, MQ_DISCONN_CB dis_conn_cb,
                     MQ_CONN_DENY_CB conn_deny_cb, MQ_PERMIT_CONN_CB permit_conn_cb,
                     MQ_BEFORE_CONN_CB before_conn_cb);
int mqtt_update_auth(MQTT_CLIENT_S* hand, const char* user, const char* passwd);
int mqtt_client_start(MQTT_CLIENT_S* hand, const char* name);
int get_mqtt_conn_stat(MQTT_CLIENT_S* hand);
// With a callback: 0 when the callback runs (or ran) once with the outcome; an error when it
// never runs.
int mqtt_publish_async(MQTT_CLIENT_S* hand, const char* topic, uint8_t qos, const uint8_t* data,
                       uint32_t len, uint32_t to_s, MQ_PUB_CB cb, void* prv_data);
int mq_disconnect(MQTT_CLIENT_S* hand);
int mqtt_get_socket_fd(MQTT_CLIENT_S* hand);
int mqtt_book_wakeup_topic(MQTT_CLIENT_S* hand, const char* topic);
int mqtt_book_additional_topic(MQTT_CLIENT_S* hand, const char* topic);
int mqtt_add_topic_without_subcribe(MQTT_CLIENT_S* hand, const char* topic);
// Sends PINGREQ at once; closes the link. Nothing in the gateway calls these two.
int mqtt_send_ping_now(MQTT_CLIENT_S* hand);
int mqtt_close_link(MQTT_CLIENT_S* hand);
// Stops the task, waits for it, and frees the handle. Safe from any thread but the task's own.
int mqtt_client_quit(MQTT_CLIENT_S* hand);
int mqtt_client_release(MQTT_CLIENT_S* hand);
// Current state (MQ_CLIENT_STAT_E) and failure count, for status lines and tests.
uint32_t mqtt_client_state(MQTT_CLIENT_S* hand);
uint32_t mqtt_client_fail_cnt(MQTT_CLIENT_S* hand);
