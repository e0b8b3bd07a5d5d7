// Fuzz target: a signed cloud API reply as the device decodes it (signature, Base64, AES, JSON).
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "cloud/api/signed_post.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char key[] = "0123456789abcdef";
  cJSON* result = nullptr;
  uint32_t t = 0;
  int has_t = 0;
  cloud_decode_reply(text, size, key, 1, &result, &t, &has_t);
  cJSON_Delete(result);
  result = nullptr;
  cloud_decode_reply(text, size, key, 0, &result, &t, &has_t);
  cJSON_Delete(result);
  // The input as the inner object of a correctly signed reply reaches the error mapping.
  std::string inner(text, size);
  std::string reply;
  if (cloud_encode_reply(inner.c_str(), 1700000000, key, &reply) == 0) {
    result = nullptr;
    cloud_decode_reply(reply.data(), reply.size(), key, 0, &result, &t, &has_t);
    cJSON_Delete(result);
  }
  return 0;
}
