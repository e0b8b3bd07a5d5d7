// The MQTT-online flag: written once (0 to 1) by the status callback, polled by many threads.
// Apart from the cloud main thread so that door and card code link without the cloud side.
#include "app/cloud/cloud_main.h"

std::atomic<int32_t> gMqttOnline{0};

int IsMqttOnline(void) { return gMqttOnline.load() == 1 ? 1 : 0; }
