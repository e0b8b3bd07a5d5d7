// Region discovery: the region's API endpoint, the configuration fetch and the fixed defaults.
#pragma once

typedef enum {
  REGION_CN = 0,
  REGION_US,
  REGION_EU,
  REGION_UE,
  REGION_WE,
  REGION_CNT
} CLOUD_REGION_E;

int http_gw_get_cloud_url(void);
int http_gw_use_default_url_cfg(void);
// Endpoint table: settings with built-in defaults (a test configuration points them at the double).
CLOUD_REGION_E cloud_region_of(const char* code);
const char* cloud_region_api_url(CLOUD_REGION_E r);
const char* cloud_region_default_api_url(CLOUD_REGION_E r);  // for the -948 fallback
const char* cloud_region_default_mqtt_host(CLOUD_REGION_E r);
int cloud_region_set_api_url(CLOUD_REGION_E r, const char* url);
int cloud_region_set_mqtt_host(CLOUD_REGION_E r, const char* host);
void cloud_region_set_all(const char* api_url, const char* mqtt_host);
