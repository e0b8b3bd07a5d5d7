// Weak stand-ins for the base services' reference-counted data until they land; these count
// for real, since the data-point reports share one record between LAN and MQTT.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/workq/rfc_data.h"

#define WEAK extern "C" __attribute__((weak))

namespace {
std::mutex g_rfc_mu;
}

WEAK RFC_DATA_S* cr_rfc_data(void* data, uint32_t len, int32_t copy, int32_t count) {
  if (!data || !len) return nullptr;
  auto* r = (RFC_DATA_S*)calloc(1, sizeof(RFC_DATA_S) + (copy == 1 ? len : 0));
  if (!r) return nullptr;
  r->copied = copy == 1;
  r->count = count;
  r->len = len;
  if (copy == 1) {
    r->data = r + 1;
    memcpy(r->data, data, len);
  } else {
    r->data = data;
  }
  return r;
}
WEAK void get_rfc_data(RFC_DATA_S* r) {
  if (!r) return;
  std::lock_guard<std::mutex> lk(g_rfc_mu);
  r->count++;
}
WEAK void put_rfc_data(RFC_DATA_S* r) {
  if (!r) return;
  bool last;
  {
    std::lock_guard<std::mutex> lk(g_rfc_mu);
    last = --r->count <= 0;
  }
  if (!last) return;
  if (!r->copied) free(r->data);
  free(r);
}
WEAK void del_rfc_data(RFC_DATA_S* r) {
  if (!r) return;
  if (!r->copied) free(r->data);
  free(r);
}
