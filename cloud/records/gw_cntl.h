// The gateway control record gw_cntl: identity, work state, keys, URLs, callbacks and step ids,
// and its accessors. The steps that run on it are in cloud/gw/gw_control.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/workq/msg_queue.h"
#include "cloud/records/gw_records.h"
#include "cloud/records/upgrade_types.h"

struct RECV_OBJ_DP_S;
struct RECV_RAW_DP_S;
struct DP_QRY_S;
struct DEV_CNTL_S;
struct HASH_MAP_S;
struct LOG_SEQ_S;

typedef enum {
  GW_WF_CFG_NORMAL = 0,
  GW_WF_CFG_LOWPOWER = 1,
  GW_WF_CFG_LOWPOWER_KEEP = 2,
  GW_WF_CFG_OTHER = 3,
} GW_WF_CFG_MODE_E;

typedef enum {
  GW_UNACT_AP_FIRST = 0,
  GW_UNACT_SMART_FIRST = 1,
  GW_UNACT_ALTERNATE = 2,
  GW_UNACT_ALTERNATE2 = 3,
} GW_UNACT_NC_MODE_E;

// Number 5 is left out. set_gw_ext_stat narrows its argument to uint8_t, so a new value must stay
// within 255.
typedef enum {
  EXT_STAT_NO_IDENTITY = 0,
  EXT_STAT_PROD_TEST = 1,
  EXT_STAT_NORMAL = 2,
  EXT_STAT_UPGRADING = 3,
  EXT_STAT_DEV_UPGRADING = 4,
  EXT_STAT_CLOUD_FAILED = 6,
  EXT_STAT_P2P_PASSWD_FAILED = 7,
  EXT_STAT_ACTV_REFUSED = 8,
} GW_EXT_STAT_E;

typedef enum {
  GW_STATUS_RESET = 0,
  GW_STATUS_ACTIVED = 1,
  GW_STATUS_RESET_FACTORY_INIT = 2,
  GW_STATUS_ACTIVED_RUN = 3,
} GW_STATUS_E;

// Handlers of these types get no context argument, so they have to find their own state.
typedef void (*GW_STATUS_CB)(int status);
typedef void (*GW_UG_INFORM_CB)(const FW_UG_S* fw);
typedef int (*GW_RESET_CB)(int type);
// The engine frees the block behind dp, so a handler must copy whatever it keeps, texts included.
typedef void (*DEV_OBJ_DP_CB)(const struct RECV_OBJ_DP_S* dp);
typedef void (*DEV_RAW_DP_CB)(const struct RECV_RAW_DP_S* dp);
typedef void (*DEV_DP_QUERY_CB)(const struct DP_QRY_S* qry);
typedef void (*DEV_UG_INFORM_CB)(const char* dev_id, const FW_UG_S* fw);

typedef struct {
  GW_STATUS_CB gw_status_cb;
  GW_UG_INFORM_CB gw_ug_cb;
  GW_RESET_CB gw_reset_cb;
  DEV_OBJ_DP_CB dev_obj_dp_cb;
  DEV_RAW_DP_CB dev_raw_dp_cb;
  DEV_DP_QUERY_CB dev_dp_query_cb;
  DEV_UG_INFORM_CB dev_ug_cb;
} IOT_DEV_CBS_S;

// Gateway callbacks for sub-device builds; nothing in this system fills them.
typedef int (*GW_PERMIT_ADD_DEV_CB)(uint8_t tp, int permit, uint32_t timeout);
typedef struct {
  GW_PERMIT_ADD_DEV_CB gw_add_dev_cb;
  void (*gw_del_cb)(const char* dev_id);
  void (*gw_dev_grp_cb)(int action, const char* dev_id, const char* grp_id);
  void (*gw_dev_scene_cb)(int action, const char* dev_id, const char* grp_id, const char* sce_id);
  void (*gw_ifm_cb)(const char* dev_id, int op_ret);
  void (*gw_dev_reset_cb)(const char* dev_id);
  void (*gw_dev_bind_cb)(const char* dev_id, int result);
} IOT_GW_CBS_S;

// abi has its counterpart in gw_if.abi, the value get_gw_abi returns; the others recur with the
// same name and type in GW_CNTL_S.
typedef struct {
  uint8_t abi;
  uint8_t wf_cfg_mode;
  uint32_t ap_sta_cfg;
  uint8_t unact_nc_mode;
} GW_INIT_CFG_S;

typedef void (*GW_NW_STAT_CB)(int stat);

// Fits the uint16_t message ids of GW_CNTL_S. The static record starts with ids of 0, which is not
// this marker, so "no id" has to be stored explicitly.
#define GW_MSG_ID_INVALID 0xFFFF

// Holds mutexes and atomics, so it can't be copied or cleared with memset; work on the one
// instance from get_gw_cntl. Three locks share the work: lock, dev_lock, and the mutex behind
// gw_cntl_rec_lock for the text fields of gw_base, gw_wsm, gw_if and gw_actv.
typedef struct {
  std::mutex lock;  // guards ext_stat
  char* serial_no;
  uint8_t wf_cfg_mode;
  uint32_t ap_sta_cfg;
  uint8_t unact_nc_mode;
  std::atomic<uint8_t> ext_stat;
  // Not the value last given to gw_set_fk_flag, which goes to a separate pending variable.
  uint32_t fk_flag;
  std::atomic<uint32_t> inited;
  struct LOG_SEQ_S* nc_log_seq;
  GW_BASE_IF_S gw_base;
  GW_WSM_S gw_wsm;
  GW_DESC_IF_S gw_if;
  GW_ACTV_IF_S gw_actv;
  std::mutex dev_lock;  // guards the device list, map and count
  uint32_t dev_num;
  struct DEV_CNTL_S* dev_list;
  struct HASH_MAP_S* dev_map;
  IOT_DEV_CBS_S cbs;
  IOT_GW_CBS_S gw_cbs;
  // Loads and stores of the pointer are atomic; that does not protect the object behind it.
  std::atomic<void*> ug_ctx;
  TM_MSG_S* tm_get_url_cfg;
  TM_MSG_S* tm_register;
  TM_MSG_S* tm_actv;
  TM_MSG_S* tm_if_sync;
  TM_MSG_S* tm_rst_log;
  TM_MSG_S* tm_fw_ug;
  TM_MSG_S* tm_ug_cfg;
  TM_MSG_S* tm_dev_delete;
  TM_MSG_S* tmm_short;
  TM_MSG_S* tmm_long;
  TM_MSG_S* tm_conn_monitor;
  uint16_t msg_lowpower;
  uint16_t msg_smt_cfg;
  uint16_t msg_smt_cfg_stop;
  uint16_t msg_ap_cfg;
  uint16_t msg_ap_cfg_stop;
  uint16_t msg_wf_reset;
  uint16_t msg_net_conn;
  uint16_t msg_actived;
  uint16_t msg_get_upgrd_if;
  uint16_t msg_upload_log;
  uint16_t msg_unregister;
  uint16_t msg_unactive;
  uint16_t nw_stat_timer;
  // Load it once into a local, test that and call it; two loads may see different values.
  std::atomic<GW_NW_STAT_CB> nw_stat_cb;
} GW_CNTL_S;

// Hands out the bare record without locking, so the caller takes the lock that fits the members it
// touches.
GW_CNTL_S* get_gw_cntl(void);
int set_gw_ext_stat(int stat);
int get_gw_ext_stat(void);
uint8_t get_gw_abi(void);
// The mutex is not recursive: a thread that holds it must not lock again, and has to call
// gw_dev_unlock on each way out.
void gw_dev_lock(void);
void gw_dev_unlock(void);
void gw_set_fk_flag(uint32_t flag);
uint32_t gw_get_fk_flag(void);
int gw_get_local_key_crc(uint32_t* crc);
int gw_set_ap_ssid_passwd(const char* ssid, const char* passwd);
// The pending value of gw_set_fk_flag (taken by the next init).
uint32_t gw_pending_fk_flag(void);

// Copying accessors: other threads read keys and URLs through these, never torn mid-rewrite.
void gw_cntl_rec_lock(void);
void gw_cntl_rec_unlock(void);
void gw_get_actv_copy(GW_ACTV_IF_S* out);
void gw_get_dev_id_copy(char out[26]);
