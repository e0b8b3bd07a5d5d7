// MQTT 3.1 packet codec: builds the packets the device sends and reads fields of received ones.
#pragma once
#include <cstddef>
#include <cstdint>

typedef int (*MQTT_SEND_FN)(void* socket_info, const void* buf, unsigned int count);

typedef struct {
  void* socket_info;
  MQTT_SEND_FN send;
  char clientid[50];
  char username[41];
  char password[17];
  uint8_t clean_session;
  uint16_t seq;
  uint16_t alive;
} MQTT_BROKER_S;

enum {
  MQTT_MSG_CONNECT = 1 << 4,
  MQTT_MSG_CONNACK = 2 << 4,
  MQTT_MSG_PUBLISH = 3 << 4,
  MQTT_MSG_PUBACK = 4 << 4,
  MQTT_MSG_PUBREC = 5 << 4,
  MQTT_MSG_PUBREL = 6 << 4,
  MQTT_MSG_PUBCOMP = 7 << 4,
  MQTT_MSG_SUBSCRIBE = 8 << 4,
  MQTT_MSG_SUBACK = 9 << 4,
  MQTT_MSG_UNSUBSCRIBE = 10 << 4,
  MQTT_MSG_UNSUBACK = 11 << 4,
  MQTT_MSG_PINGREQ = 12 << 4,
  MQTT_MSG_PINGRESP = 13 << 4,
  MQTT_MSG_DISCONNECT = 14 << 4,
};

#define MQTTParseMessageType(buf) (*(buf)&0xF0)
#define MQTTParseMessageQos(buf) ((*(buf)&0x06) >> 1)

// Largest PUBLISH the device builds (remaining length), and the largest packet it accepts.
#define MQTT_MAX_PUBLISH_REMLEN (64u * 1024u)
#define MQTT_MAX_RECV_PACKET 16384u

void mqtt_broker_init(MQTT_BROKER_S* broker, const char* clientid);
void mqtt_broker_set_auth(MQTT_BROKER_S* broker, const char* username, const char* password);
void mqtt_broker_set_keepalive(MQTT_BROKER_S* broker, uint16_t alive);
int mqtt_packet_connect(MQTT_BROKER_S* broker);
void mqtt_next_msg_id(MQTT_BROKER_S* broker, uint8_t qos, uint16_t* id);
int mqtt_packet_publish(MQTT_BROKER_S* broker, const char* topic, const uint8_t* msg,
                        uint32_t msg_len, uint8_t retain, uint8_t qos, uint16_t msg_id);
int mqtt_packet_puback(MQTT_BROKER_S* broker, uint16_t msg_id);
int mqtt_packet_pubrel(MQTT_BROKER_S* broker, uint16_t msg_id);
int mqtt_packet_subscribe(MQTT_BROKER_S* broker, const char* topic, uint16_t* msg_id);
int mqtt_multi_topics_subscribe(MQTT_BROKER_S* broker, int cnt, const char* const* topics,
                                uint16_t* msg_id);
int mqtt_packet_unsubscribe(MQTT_BROKER_S* broker, const char* topic, uint16_t* msg_id);
int mqtt_packet_pingreq(MQTT_BROKER_S* broker);
int mqtt_packet_disconnect(MQTT_BROKER_S* broker);

// Readers of received packets. Every reader takes the packet's length and refuses (0 / NULL)
// whatever would read past it.
uint8_t mqtt_rem_len_size(const uint8_t* buf, uint32_t len);
uint32_t mqtt_rem_len_decode(const uint8_t* buf, uint32_t len);
uint16_t mqtt_packet_msg_id(const uint8_t* buf, uint32_t len);
uint16_t mqtt_publish_topic_ptr(const uint8_t* buf, uint32_t len, const uint8_t** topic);
uint32_t mqtt_publish_payload_ptr(const uint8_t* buf, uint32_t len, const uint8_t** payload);
uint16_t mqtt_publish_topic_copy(const uint8_t* buf, uint32_t len, char* out, uint32_t out_size);
uint32_t mqtt_publish_payload_copy(const uint8_t* buf, uint32_t len, uint8_t* out,
                                   uint32_t out_size);
// Whole length of the packet at buf (1 + length bytes + remaining length), 0 while the fixed
// header is not complete, -1 for a malformed remaining length.
int64_t mqtt_packet_total_len(const uint8_t* buf, uint32_t len);
// The message id of a QoS 1 PUBLISH from its first len bytes (the rest may not have arrived).
// 1 with *id set, 0 while the id has not arrived, -1 when there is none (not a QoS 1 PUBLISH,
// or its topic runs past the packet).
int mqtt_publish_head_msg_id(const uint8_t* buf, uint32_t len, uint16_t* id);
