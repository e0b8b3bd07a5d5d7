/*
 * Produces a by-value snapshot of the device identity, keys, versions and broker addresses.
 * gw_view_get copies them from the gateway control record unless gw_view_set has stored a
 * replacement, and both routes end in fill_defaults, so blank versions and zero ports are filled
 * in. g_mu guards the replacement and its flag, and is released before the control record is
 * touched.
 */
#include "cloud/records/gw_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cloud/records/gw_cntl.h"

namespace {
std::mutex g_mu;
bool g_overridden = false;
GW_VIEW_S g_view{};

// The whole text has to be a number from 1 to 65535: "8884" gives 8884, while "8884x", "0" and
// "70000" give dflt.
uint16_t port_setting(const char* name, uint16_t dflt) {
  const char* e = getenv(name);
  if (!e || !*e) return dflt;
  char* end = nullptr;
  long p = strtol(e, &end, 10);
  return (*end == '\0' && p > 0 && p <= 65535) ? (uint16_t)p : dflt;
}

void fill_defaults(GW_VIEW_S& v) {
  if (!v.pv[0]) snprintf(v.pv, sizeof v.pv, "2.2");
  if (!v.lpv[0]) snprintf(v.lpv, sizeof v.lpv, "3.3");
  // The broker ports are settings (GW_CLOUD_MQTTS_PORT, GW_CLOUD_MQTT_PORT) with the cloud's
  // defaults.
  if (!v.mqs_port) v.mqs_port = port_setting("GW_CLOUD_MQTTS_PORT", 8883);
  if (!v.mq_port) v.mq_port = port_setting("GW_CLOUD_MQTT_PORT", 1883);
}
}  // namespace

// A null v drops the replacement, and later reads go back to the control record.
void gw_view_set(const GW_VIEW_S* v) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_overridden = v != nullptr;
  g_view = v ? *v : GW_VIEW_S{};
  fill_defaults(g_view);
}

GW_VIEW_S gw_view_get(void) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_overridden) return g_view;
  }
  // The gateway control record: copies taken under its record lock.
  GW_VIEW_S v{};
  GW_ACTV_IF_S a{};
  gw_get_actv_copy(&a);
  char id[26] = "";
  gw_get_dev_id_copy(id);
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  snprintf(v.pv, sizeof v.pv, "%s", g->gw_if.pv);
  snprintf(v.lpv, sizeof v.lpv, "%s", g->gw_if.lpv);
  v.wsm_stat = g->gw_wsm.stat;
  gw_cntl_rec_unlock();
  // From here on only local copies are read, so the record lock is no longer needed.
  snprintf(v.dev_id, sizeof v.dev_id, "%s", id);
  snprintf(v.local_key, sizeof v.local_key, "%s", a.lckey);
  snprintf(v.sec_key, sizeof v.sec_key, "%s", a.key);
  snprintf(v.mqs_url, sizeof v.mqs_url, "%s", a.mqs_url);
  snprintf(v.mq_url, sizeof v.mq_url, "%s", a.mq_url);
  snprintf(v.mqm_url, sizeof v.mqm_url, "%s", a.mqm_url);
  fill_defaults(v);
  return v;
}
