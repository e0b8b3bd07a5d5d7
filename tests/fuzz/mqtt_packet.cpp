// Fuzzes the readers of received MQTT packets: remaining length, ids, topic and payload.
#include <cstddef>
#include <cstdint>

#include "cloud/mqtt/mqtt_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t n = (uint32_t)size;
  int64_t total = mqtt_packet_total_len(data, n);
  (void)mqtt_rem_len_size(data, n);
  (void)mqtt_rem_len_decode(data, n);
  (void)mqtt_packet_msg_id(data, n);
  const uint8_t* t = nullptr;
  const uint8_t* p = nullptr;
  uint16_t tl = mqtt_publish_topic_ptr(data, n, &t);
  uint32_t pl = mqtt_publish_payload_ptr(data, n, &p);
  uint8_t sink = 0;
  for (uint16_t i = 0; t && i < tl; i++) sink = (uint8_t)(sink ^ t[i]);
  for (uint32_t i = 0; p && i < pl; i++) sink = (uint8_t)(sink ^ p[i]);
  (void)sink;  // every byte above was read
  char topic[64];
  uint8_t payload[256];
  mqtt_publish_topic_copy(data, n, topic, sizeof topic);
  mqtt_publish_payload_copy(data, n, payload, sizeof payload);
  (void)total;
  return 0;
}
