// The one gw_cntl record and its small accessors (external status, copies of keys and URLs).
#include <cstring>
#include <string>

#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"

namespace {
GW_CNTL_S g_gw_cntl;
// Guards the text fields of gw_base, gw_wsm, gw_if and gw_actv against torn reads by the MQTT,
// LAN and camera threads while "cmmod" rewrites them.
std::mutex g_rec_mutex;
std::atomic<uint32_t> g_pending_fk{0};
}  // namespace

GW_CNTL_S* get_gw_cntl(void) {
  return &g_gw_cntl;
}

// Not recursive: gw_get_actv_copy, gw_get_dev_id_copy and gw_get_local_key_crc take the same
// mutex, so calling them between lock and unlock deadlocks.
void gw_cntl_rec_lock(void) {
  g_rec_mutex.lock();
}

void gw_cntl_rec_unlock(void) {
  g_rec_mutex.unlock();
}

void gw_get_actv_copy(GW_ACTV_IF_S* out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(g_rec_mutex);
  *out = g_gw_cntl.gw_actv;
}

void gw_get_dev_id_copy(char out[26]) {
  std::lock_guard<std::mutex> g(g_rec_mutex);
  std::memcpy(out, g_gw_cntl.gw_if.id, 26);
  // Terminates the copy even when the 26 bytes read hold no NUL.
  out[25] = '\0';
}

int set_gw_ext_stat(int stat) {
  std::lock_guard<std::mutex> g(g_gw_cntl.lock);
  g_gw_cntl.ext_stat = static_cast<uint8_t>(stat);
  PR_NOTICE("set gw ext_stat:%d", stat);
  return 0;
}

int get_gw_ext_stat(void) {
  std::lock_guard<std::mutex> g(g_gw_cntl.lock);
  int s = g_gw_cntl.ext_stat;
  PR_TRACE("get gw ext_stat:%d", s);
  return s;
}

uint8_t get_gw_abi(void) {
  return g_gw_cntl.gw_if.abi;
}

void gw_dev_lock(void) {
  g_gw_cntl.dev_lock.lock();
}

void gw_dev_unlock(void) {
  g_gw_cntl.dev_lock.unlock();
}

// Leaves the record alone: gw_get_fk_flag keeps returning the old value until something carries
// the pending one over.
void gw_set_fk_flag(uint32_t flag) {
  g_pending_fk = flag;
}

uint32_t gw_get_fk_flag(void) {
  return g_gw_cntl.fk_flag;
}

uint32_t gw_pending_fk_flag(void) {
  return g_pending_fk.load();
}

int gw_get_local_key_crc(uint32_t* crc) {
  if (!crc) return -2;
  // Working on a copy releases the lock before the CRC and keeps strlen and CRC on the same key
  // text.
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  *crc = sdk_crc32(reinterpret_cast<const uint8_t*>(a.lckey), std::strlen(a.lckey));
  return 0;
}

namespace {
// Guards the variables below together, so a reader can't see a half-replaced string.
std::mutex g_ap_mutex;
std::string g_ap_ssid, g_ap_passwd;
bool g_ap_set = false;
}  // namespace

int gw_set_ap_ssid_passwd(const char* ssid, const char* passwd) {
  if (!ssid) return -2;
  std::lock_guard<std::mutex> g(g_ap_mutex);
  g_ap_ssid = ssid;
  // A null or empty password keeps the earlier one: ("a", "x") followed by ("b", "") leaves "b"
  // with "x".
  if (passwd && *passwd) g_ap_passwd = passwd;
  g_ap_set = true;
  return 0;
}

// Returns false, with both outputs untouched, until gw_set_ap_ssid_passwd has stored a name. The
// outputs must not be null.
bool gw_get_ap_override(std::string* ssid, std::string* passwd) {
  std::lock_guard<std::mutex> g(g_ap_mutex);
  if (!g_ap_set) return false;
  *ssid = g_ap_ssid;
  *passwd = g_ap_passwd;
  return true;
}
