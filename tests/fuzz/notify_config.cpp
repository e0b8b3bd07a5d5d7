// Fuzz target: the notification store's configuration as the cloud hands it out, and the presigned
// download URLs built from what it holds (every provider, a long token, odd paths).
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "camera/notify/notify_upload.h"
#include "cloud/upload/cloud_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* reply = cJSON_Parse(text.c_str());
  CLOUD_STORAGE_CFG_S cfg{};
  int r = cloud_parse_detect_storage_config(reply, &cfg);
  cJSON_Delete(reply);
  if (r != 0) return 0;
  std::snprintf(cfg.obj_key, sizeof cfg.obj_key, "%s/1700000000.jpeg", cfg.detect_path);
  for (const char* provider : {"s3", "azure", "oss"}) {
    std::snprintf(cfg.provider, sizeof cfg.provider, "%s", provider);
    std::string url = notify_presigned_url(&cfg, 1700000000);
    if (url.empty()) __builtin_trap();
  }
  std::string enc(3 * std::strlen(cfg.token) + 1, '\0');
  __url_encode(enc.data(), cfg.token, sizeof cfg.token);
  return 0;
}
