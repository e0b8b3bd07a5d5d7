/*
 * Keeps three stored records in step with the cloud: the configuration as JSON text, the password,
 * and a type marker that tells whether the configuration must be fetched again. Readers parse the
 * stored text afresh on each call. A missing password is made on demand, reported to the cloud and
 * stored only once accepted, either by a caller that waits through retries or by the MQTT permit
 * hook, which tries once per call. Both cloud calls go through one replaceable pointer. Emptying
 * the records makes the readers behave as on a device that was never set up.
 */
#include "p2p/transfer/p2p_credentials.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/os/random.h"
#include "cloud/api/camera_api.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"

namespace {

constexpr const char* kAuthKey = "p2p_auth_info";
constexpr const char* kPwdKey = "p2p_pwd";
constexpr const char* kTypeKey = "p2p_type";
constexpr const char* kCurrentType = "4";
constexpr int kErrNotJson = -802;
constexpr int kPwdTries = 20;
constexpr uint32_t kPwdRetryMs = 500;
constexpr uint32_t kCfgRetryMs = 1000;
constexpr int kPermitFailsBeforeAlarm = 20;

const gw::p2p::CredentialCloud kRealCloud = {http_ipc_p2p_cfg_get, http_ipc_p2p_passwd_update};
// Only the address is kept, so a table installed here must outlive its use. Each cloud call loads
// the pointer afresh, and a swap takes effect from the next call on.
std::atomic<const gw::p2p::CredentialCloud*> g_cloud{&kRealCloud};

// The permit hook's state, touched from the MQTT connect path.
std::atomic<int> g_pwd_known{0};
// Failed registrations by the permit hook since its last successful one or since
// reset_permit_state.
std::atomic<int> g_permit_fails{0};

// A stored value as text; "" when absent or empty (a single NUL).
bool read_text(const char* key, char* out, size_t cap) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  out[0] = '\0';
  if (wd_common_read(key, &data, &len) != 0 || !data) return false;
  // The record may lack a NUL, so the search stays within len, and the cut to cap - 1 leaves room
  // for the terminator. A nine-byte password record gives n = 8.
  size_t n = strnlen(reinterpret_cast<const char*>(data), len);
  if (n >= cap) n = cap - 1;
  memcpy(out, data, n);
  out[n] = '\0';
  wd_common_free_data(data);
  return n > 0;
}

// The stored configuration text, or nullptr (caller frees with wd_common_free_data).
char* read_auth_text(uint32_t* len) {
  uint8_t* data = nullptr;
  if (wd_common_read(kAuthKey, &data, len) != 0 || !data) return nullptr;
  // A reset leaves a single NUL in the record, which counts as nothing stored. The buffer is
  // released here because the caller gets only nullptr.
  if (*len == 0 || data[0] == '\0') {
    wd_common_free_data(data);
    return nullptr;
  }
  return reinterpret_cast<char*>(data);
}

int write_text(const char* key, const char* text, uint32_t len) {
  return wd_common_write(key, reinterpret_cast<const uint8_t*>(text), len);
}

// A member that is missing or not a string leaves out as it was, which is empty after the memset
// in parse_auth; a longer value is cut to cap - 1 characters.
void copy_member(cJSON* root, const char* name, char* out, size_t cap) {
  cJSON* v = cJSON_GetObjectItem(root, name);
  if (cJSON_IsString(v)) snprintf(out, cap, "%s", v->valuestring);
}

// Parses the stored configuration into info (zeroed first).
int parse_auth(P2P_AUTH_INFO_S* info) {
  memset(info, 0, sizeof(*info));
  uint32_t len = 0;
  char* text = read_auth_text(&len);
  if (!text) {
    PR_ERR("read p2p_auth_info fails ..%d", -1);
    return -1;
  }
  PR_DEBUG("load str: %u bytes", len);
  // The length stops at the first NUL or at the end of the record, whichever comes first. The tree
  // holds its own copies of the strings, so the text can be freed before the members are read.
  cJSON* root = cJSON_ParseWithLength(text, strnlen(text, len));
  wd_common_free_data(reinterpret_cast<uint8_t*>(text));
  if (!root) {
    PR_ERR("parse json fails");
    return kErrNotJson;
  }
  copy_member(root, "initStr", info->initStr, sizeof info->initStr);
  copy_member(root, "crcKey", info->crcKey, sizeof info->crcKey);
  copy_member(root, "p2pKey", info->p2pKey, sizeof info->p2pKey);
  copy_member(root, "p2pId", info->p2pId, sizeof info->p2pId);
  copy_member(root, "wakeupServerKey", info->wakeupServerKey, sizeof info->wakeupServerKey);
  cJSON* list = cJSON_GetObjectItem(root, "wakeupServerList");
  // Entries past the third are ignored, and one that is not a string leaves its own place empty
  // without moving later ones up.
  for (int i = 0; i < 3 && cJSON_IsArray(list) && i < cJSON_GetArraySize(list); ++i) {
    cJSON* e = cJSON_GetArrayItem(list, i);
    if (cJSON_IsString(e))
      snprintf(info->wakeupServerList[i], sizeof info->wakeupServerList[i], "%s", e->valuestring);
  }
  cJSON* type = cJSON_GetObjectItem(root, "type");
  info->type = cJSON_IsNumber(type) ? static_cast<uint32_t>(type->valueint) : 2;
  cJSON_Delete(root);
  return 0;
}

// Only the return code counts; the answer's body is dropped. cJSON_Delete accepts the nullptr that
// remains when the call gives no body.
int report_pw(const char* pwd) {
  cJSON* result = nullptr;
  const int rc = g_cloud.load()->passwd_update(pwd, &result);
  cJSON_Delete(result);
  return rc;
}

}  // namespace

namespace gw::p2p {

void set_credential_cloud(const CredentialCloud* cloud) {
  g_cloud = cloud ? cloud : &kRealCloud;
}

// The mask keeps 24 bits and %06x pads with zeros, so the length is fixed at 8: a draw of
// 0x1200ABCD gives "ad00abcd", which fills the nine bytes with its NUL.
void make_p2p_password(char out[9]) {
  // The cloud and the phones know the "ad" + six hex digits shape; the digits are random so the
  // password cannot be guessed from the time it was made.
  snprintf(out, 9, "ad%06x", uni_random_u32() & 0xFFFFFFu);
}

void reset_permit_state() {
  g_pwd_known = 0;
  g_permit_fails = 0;
}

}  // namespace gw::p2p

int vexo_ipc_p2p_get_auth_param(P2P_AUTH_INFO_S* info) {
  if (!info) {
    PR_ERR("invalid param");
    return -2;
  }
  return parse_auth(info);
}

int vexo_ipc_p2p_get_id(char id[30]) {
  if (!id) {
    PR_ERR("input error");
    return -2;
  }
  P2P_AUTH_INFO_S info;
  const int rc = parse_auth(&info);
  // On failure the caller's buffer keeps its old content.
  if (rc == 0) snprintf(id, 30, "%s", info.p2pId);
  return rc;
}

int vexo_ipc_p2p_update_pw(const char* pwd) {
  const int rc = report_pw(pwd);
  if (rc != 0) PR_ERR("passwd update failed");
  return rc;
}

// A stored password is returned without asking the cloud. Otherwise each try draws a new one and
// sleeps 500 ms after a refusal, so twenty refusals hold the caller for at least 10 seconds and
// leave pwd untouched.
int vexo_ipc_p2p_get_pw(char pwd[9]) {
  char stored[16];
  if (read_text(kPwdKey, stored, sizeof stored)) {
    PR_DEBUG("get p2p passwd: %zu characters", strlen(stored));
    snprintf(pwd, 9, "%.8s", stored);
    return 0;
  }
  for (int i = 0; i < kPwdTries; ++i) {
    char fresh[9];
    gw::p2p::make_p2p_password(fresh);
    PR_NOTICE("p2p passwd change: %zu characters", strlen(fresh));
    // The cloud must accept the password before it is stored; in the other order a later call
    // could return one the cloud does not know.
    if (report_pw(fresh) == 0) {
      memcpy(pwd, fresh, 9);
      write_text(kPwdKey, fresh, 9);
      return 0;
    }
    PR_ERR("passwd update failed [%d]", i);
    uni_sleep_ms(kPwdRetryMs);
  }
  PR_ERR("p2p passwd update failed");
  return -1;
}

int vexo_ipc_get_p2p_auth(P2P_LOGIN_S* login) {
  if (!login) {
    PR_ERR("Invalid Param");
    return -2;
  }
  memset(login, 0, sizeof(*login));
  snprintf(login->user, sizeof login->user, "admin");
  vexo_ipc_p2p_get_pw(login->passwd);
  GW_ACTV_IF_S actv;
  gw_get_actv_copy(&actv);
  snprintf(login->localKey, sizeof login->localKey, "%s", actv.lckey);
  return 0;
}

// The result tree is printed as compact text and stored with its NUL. A zero code without a tree
// becomes -1, and a nonzero code with a tree is passed on with nothing stored.
int vexo_ipc_get_p2p_auth_proc(void) {
  cJSON* result = nullptr;
  const int rc = g_cloud.load()->cfg_get(P2P_TYPE_MQTT, &result);
  char* text = result ? cJSON_PrintUnformatted(result) : nullptr;
  cJSON_Delete(result);
  if (!text) {
    PR_ERR("get p2p auth failed");
    return rc ? rc : -1;
  }
  if (rc == 0) {
    // The configuration holds the service keys: only its size goes to the log.
    PR_NOTICE("SY P2P AUTH: %zu bytes", strlen(text));
    write_text(kAuthKey, text, static_cast<uint32_t>(strlen(text) + 1));
  }
  cJSON_free(text);
  return rc;
}

int vexo_ipc_check_p2p_auth_update(void) {
  PR_DEBUG("check p2p auth update or not");
  char type[16];
  uint32_t len = 0;
  char* auth = read_auth_text(&len);
  const bool have_auth = auth != nullptr;
  if (auth) wd_common_free_data(reinterpret_cast<uint8_t*>(auth));
  // read_text leaves "" when the record is absent, so the comparison below needs no check of its
  // result and simply fails, which leads to a fetch.
  read_text(kTypeKey, type, sizeof type);
  if (have_auth && strcmp(type, kCurrentType) == 0) {
    PR_DEBUG("no need update p2p_auth_info from service");
    return 0;
  }
  PR_NOTICE("update p2p_auth_info from service, type %d", P2P_TYPE_MQTT);
  // Waits for the cloud for as long as it takes: start-up cannot go on without the
  // configuration (this blocks the caller's thread while the cloud is unreachable).
  for (int fails = 0; vexo_ipc_get_p2p_auth_proc() != 0;) {
    if (++fails % 5 == 0) PR_WARN("get p2p auth retry cnt[%d]", fails);
    uni_sleep_ms(kCfgRetryMs);
  }
  PR_NOTICE("get p2p auth info from service");
  // The marker is written last, after the fetch has succeeded. If the device stops before this
  // point, the next check fetches again.
  write_text(kTypeKey, kCurrentType, 2);
  return 0;
}

int iot_gw_reset_cb(void) {
  PR_DEBUG("__begin");
  const uint8_t empty = 0;
  int rc = 0;
  const struct {
    const char* key;
    const char* fail;
  } keys[] = {{kAuthKey, "reset  p2p_auth_info failed"},
              {kPwdKey, "reset  p2p_pwd failed"},
              {kTypeKey, "reset  p2p_type failed"}};
  // A failed write is logged and the loop goes on, so one bad record does not keep the others from
  // being emptied.
  for (const auto& k : keys) {
    rc = wd_common_write(k.key, &empty, 1);
    if (rc != 0) PR_ERR("%s", k.fail);
  }
  return rc;
}

// Makes one registration try per call and does not sleep, unlike vexo_ipc_p2p_get_pw: the next
// connection step serves as the retry.
int iot_permit_mqtt_connect_cb(void) {
  if (g_pwd_known) return 0;
  char stored[16];
  if (read_text(kPwdKey, stored, sizeof stored)) {
    PR_DEBUG("get p2p passwd: %zu characters", strlen(stored));
    g_pwd_known = 1;
    return 0;
  }
  char fresh[9];
  gw::p2p::make_p2p_password(fresh);
  PR_NOTICE("p2p passwd change: %zu characters", strlen(fresh));
  if (report_pw(fresh) == 0) {
    write_text(kPwdKey, fresh, 9);
    g_pwd_known = 1;
    g_permit_fails = 0;
    set_gw_ext_stat(EXT_STAT_NORMAL);
    return 0;
  }
  const int before = g_permit_fails.fetch_add(1);
  PR_ERR("passwd update failed %d\n", before);
  g_pwd_known = 0;
  // The value is the count before this failure, so with a limit of 20 the 22nd failure is the
  // first to see 21 and set the status.
  if (before > kPermitFailsBeforeAlarm) set_gw_ext_stat(EXT_STAT_P2P_PASSWD_FAILED);
  return -1;
}

int vexo_ipc_p2p_reboot(void) {
  PR_ERR("p2p unlike error ,reboot system");
  iot_gw_reset_cb();
  GW_CNTL_S* g = get_gw_cntl();
  // The records are emptied before the gateway is asked to reset. Without a control record or
  // hook, emptying them is all that happens.
  if (g && g->cbs.gw_reset_cb) g->cbs.gw_reset_cb(2);
  return 0;
}
