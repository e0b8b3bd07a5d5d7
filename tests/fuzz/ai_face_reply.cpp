// Fuzz target: the cloud's replies to face storage: the "FaceDetect" store configuration and the
// acquaintance list's items (URL, id, key), each as the face module reads them.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "camera/ai_face/ai_face.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* reply = cJSON_Parse(text.c_str());
  CLOUD_STORAGE_CFG_S cfg{};
  if (ai_face_parse_storage_config(reply, &cfg) == 0 &&
      (strnlen(cfg.token, sizeof cfg.token) == sizeof cfg.token ||
       strnlen(cfg.face_path, sizeof cfg.face_path) == sizeof cfg.face_path))
    __builtin_trap();  // every text ends inside its field
  const cJSON* item;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(reply, "acquaintance")) {
    AI_FACE_DOWNLOAD_PARA_S p{};
    if (ai_face_parse_acquaintance(item, &p) == 0 &&
        (strnlen(p.url, sizeof p.url) == sizeof p.url || (p.encrypt && strlen(p.key) != 16)))
      __builtin_trap();
  }
  cJSON_Delete(reply);
  return 0;
}
