// Pieces of the MQTT application layer shared between its own files.
#pragma once
#include <cstdint>
#include <string>

#include "cloud/mqtt/mqtt_client.h"

MQTT_CLIENT_S* mqc_app_client(void);
// One use of the control client: the client is not freed (mqc_app_release) while a use holds it.
// get() is NULL when there is no client.
class MqcClientUse {
 public:
  MqcClientUse();
  ~MqcClientUse();
  MqcClientUse(const MqcClientUse&) = delete;
  MqcClientUse& operator=(const MqcClientUse&) = delete;
  MQTT_CLIENT_S* get() const { return c_; }

 private:
  MQTT_CLIENT_S* c_;
};
std::string mqc_app_dev_id(void);
std::string mqc_app_pub_topic(void);
void mqc_app_release(void);
// The "lowpower" log sequence once the wake-up topic was booked, else NULL.
struct LOG_SEQ_S* mqc_lowpower_log_seq(void);

typedef struct cJSON cJSON;
// Opens an enveloped message and checks "protocol", "t" and "data"; NULL (logged) otherwise.
// The caller deletes the object and frees *text.
cJSON* mqc_decode_message(const uint8_t* data, uint32_t len, char** text);
