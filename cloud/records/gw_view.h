// What the MQTT, data-point, schedule and upload code read of the gateway control record: a
// copy taken under the record's lock, or an identity a test sets in its place.
#pragma once
#include <cstdint>

typedef struct {
  char dev_id[64];
  char local_key[64];  // "localKey" of the activation (envelope and wake-up packets)
  char sec_key[64];    // "secKey" of the activation (MQTT password)
  char pv[24];         // own MQTT envelope version, "2.2"
  char lpv[24];        // own LAN envelope version, "3.3"
  char mqs_url[130];   // TLS broker host
  char mq_url[130];    // plain broker host
  char mqm_url[130];   // media broker host
  int wsm_stat;        // activation state: 2 activated
  uint16_t mqs_port;   // 8883 unless a test points it elsewhere
  uint16_t mq_port;    // 1883 unless a test points it elsewhere
} GW_VIEW_S;

// Copies the identity the cloud side works with (secrets are never logged).
void gw_view_set(const GW_VIEW_S* v);
GW_VIEW_S gw_view_get(void);
