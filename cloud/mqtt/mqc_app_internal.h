// Pieces of the MQTT application layer shared between its own files.
#pragma once
#include <string>

#include "cloud/mqtt/mqtt_client.h"

MQTT_CLIENT_S* mqc_app_client(void);
std::string mqc_app_dev_id(void);
std::string mqc_app_pub_topic(void);
void mqc_app_release(void);
