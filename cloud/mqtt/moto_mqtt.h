// Moto path: routes protocol-312 messages to named modules and publishes moto answers.
#pragma once
#include <cstdint>

typedef struct cJSON cJSON;
typedef void (*MOTO_MSG_HANDLER)(cJSON* msg);

typedef struct {
  // Holds at most 15 characters when read as a C string, since the terminator takes the last byte.
  char name[16];
  MOTO_MSG_HANDLER handler;
} MOTO_MODULE_S;

// Declared ahead of the struct so that Ready can take a pointer to it.
typedef struct MOTO_MQTT_S MOTO_MQTT_S;
struct MOTO_MQTT_S {
  uint32_t inited;
  uint32_t topic_booked;
  char dev_id[64];
  char topic[96];
  MOTO_MODULE_S modules[2];
  int (*Ready)(MOTO_MQTT_S* self);
  int (*BookTopicForce)(void);
  // No self argument here, unlike Ready, so the function has to find its state by itself.
  int (*Publish)(const char* moto_id, int32_t pro, const char* data);
  int (*ModuleRegist)(const char* name, MOTO_MSG_HANDLER handler);
};

MOTO_MQTT_S* GetMotoMqttInstance(void);
int MotoMqttBookTopicForce(void);
int MotoPublishMqttMsg(const char* moto_id, int32_t pro, const char* data);
int MotoModuleRegist(const char* name, MOTO_MSG_HANDLER handler);
void MotoMqttMessage(cJSON* data);
