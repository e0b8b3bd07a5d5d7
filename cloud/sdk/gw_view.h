// What the MQTT, data-point, schedule and upload code read of the gateway control record and
// the calls it makes into activation, network status and reset. Until the record lands these
// read an identity a test or the run script sets; the calls resolve to stand-ins.
#pragma once
#include <cstdint>

typedef struct {
    char dev_id[64];
    char local_key[64];   // "localKey" of the activation (envelope and wake-up packets)
    char sec_key[64];     // "secKey" of the activation (MQTT password)
    char pv[8];           // own MQTT envelope version, "2.2"
    char lpv[8];          // own LAN envelope version, "3.3"
    char mqs_url[128];    // TLS broker host
    char mq_url[128];     // plain broker host
    char mqm_url[128];    // media broker host
    int wsm_stat;         // activation state: 2 activated
    uint16_t mqs_port;    // 8883 unless a test points it elsewhere
    uint16_t mq_port;     // 1883 unless a test points it elsewhere
} GW_VIEW_S;

// Copies the identity the cloud side works with (secrets are never logged).
void gw_view_set(const GW_VIEW_S* v);
GW_VIEW_S gw_view_get(void);

// Calls into the gateway control record, network status and reset (other area).
int get_gw_nw_status(void);          // 0 none, 1 local network, 2 cloud connected
int get_gw_ext_stat(void);           // 3 gateway upgrading, 4 sub-device upgrading
int set_gw_ext_stat(int stat);
int gw_report_mqtt_stat(int connected);
int gw_unregister(int src);
int gw_unactive(int src);
int gw_get_rssi(int8_t* rssi);
int gw_upload_log(const char* uuid);
int http_gw_get_delete_status(int* status);
int iot_permit_mqtt_connect_cb(void);
