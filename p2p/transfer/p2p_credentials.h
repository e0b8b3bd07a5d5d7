// The peer-to-peer configuration and password: fetched from the cloud, stored, reported, and
// the calls the cloud connection reaches through its hooks (reset and MQTT permit).
#pragma once

#include <cstdint>

struct cJSON;

extern "C" {

enum { P2P_PWD_LEN = 8, P2P_TYPE_MQTT = 4 };

// The parsed configuration, "p2p_auth_info".
typedef struct P2P_AUTH_INFO_S {
  char initStr[128];
  char crcKey[10];
  char p2pKey[20];
  char p2pId[30];
  char wakeupServerKey[20];
  char wakeupServerList[3][30];
  uint32_t type;  // 2 when absent; bit 2 (4) is the MQTT P2P type the RTC path needs
} P2P_AUTH_INFO_S;

// The login record clients are checked against.
typedef struct P2P_LOGIN_S {
  uint8_t unused[26];
  char user[9];    // always "admin"
  char passwd[9];  // the P2P password, 8 characters
  char localKey[24];
} P2P_LOGIN_S;
static_assert(sizeof(P2P_LOGIN_S) == 68);

// 0; -2 NULL; -1 nothing stored; -802 not JSON.
int vexo_ipc_p2p_get_auth_param(P2P_AUTH_INFO_S* info);
// The "p2pId" member (at most 29 characters). 0; -2; -1; -802.
int vexo_ipc_p2p_get_id(char id[30]);
// Fills user, password (made and reported when none is stored) and local key. 0; -2 NULL.
int vexo_ipc_get_p2p_auth(P2P_LOGIN_S* login);
// The stored password, or a new one reported to the cloud (20 tries). 0; -1.
int vexo_ipc_p2p_get_pw(char pwd[9]);
// Reports the password to the cloud: 0 accepted, else the cloud call's error.
int vexo_ipc_p2p_update_pw(const char* pwd);
// Fetches and stores the configuration: 0; -1 no usable answer; else the call's error.
int vexo_ipc_get_p2p_auth_proc(void);
// Returns once the stored configuration is of the current type (fetching it until it is).
int vexo_ipc_check_p2p_auth_update(void);

// Empties the stored "p2p_auth_info", "p2p_pwd" and "p2p_type"; 0 when the last write succeeded.
int iot_gw_reset_cb(void);

// 0 once the device's peer-to-peer password is in place (kept, or made and registered with the
// cloud); -1 while registering a new one fails. Asked before each MQTT connection step.
int iot_permit_mqtt_connect_cb(void);

// Clears the three records and asks the gateway to reset. 0.
int vexo_ipc_p2p_reboot(void);

}  // extern "C"

namespace gw::p2p {

// The two cloud calls of the credentials; tests install their own (nullptr restores them).
struct CredentialCloud {
  int (*cfg_get)(int type, cJSON** result);
  int (*passwd_update)(const char* pwd, cJSON** result);
};
void set_credential_cloud(const CredentialCloud* cloud);

// "ad" and six lower-case hex digits of 24 random bits.
void make_p2p_password(char out[9]);

// Forgets the permit hook's flag and failure count (a process restart).
void reset_permit_state();

}  // namespace gw::p2p
