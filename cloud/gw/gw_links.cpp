// What the lower cloud layers call above them, given to them here: the control channel's
// handlers and link callbacks (data points, activation, resets, upgrades) and the log service's
// outlets (MQTT, the property upload, the network).
#include "cloud/gw/gw_links.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/api/cloud_api.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/dp/timer_task.h"
#include "cloud/gw/activation.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/gw/upgrade.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/hooks/reset_hooks.h"
#include "cloud/log/log_serv.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"

namespace {

// Declared ahead so that the handler table can stand before the functions it names.
int proto_cmd_5(cJSON* root);
int proto_reset_11(cJSON* root);
int proto_timer_13(cJSON* root);
int proto_upgrade_15(cJSON* root);
int proto_data_req_22(cJSON* root);
int proto_query_31(cJSON* root);
int proto_summer_41(cJSON* root);
// Protocol 51 belongs to provisioning, reached through its hook.
int proto_thing_config_51(cJSON* root) {
  return iot_netcfg().thing_config_mqc_handle(root);
}

// Handlers of the control channel, registered after the camera's own, in this order.
const MQ_PRO_HANDLE_S kHandlers[] = {
    {PRO_CMD, proto_cmd_5},
    {PRO_GW_RESET, proto_reset_11},
    {PRO_TIMER_UG_INF, proto_timer_13},
    {PRO_UPGD_REQ, proto_upgrade_15},
    {PRO_MQ_DATA_REQ, proto_data_req_22},
    {PRO_DEV_QUERY, proto_query_31},
    {PRO_SUMMER_TABLE, proto_summer_41},
    {PRO_LOG_REQ, log_serv_handle_mqtt_req},
    {PRO_THING_CONFIG, proto_thing_config_51},
};

// A message without data or without dps in it is refused before anything is detached, so root
// stays whole.
int proto_cmd_5(cJSON* root) {
  cJSON* data = cJSON_GetObjectItem(root, "data");
  if (!data || !cJSON_GetObjectItem(data, "dps")) {
    PR_ERR("dps value not in json");
    return -1;
  }
  // Detached so that freeing root does not free the command too. After a successful send the
  // object belongs to the receiver; after a failed one it is deleted here.
  cJSON* detached = cJSON_DetachItemViaPointer(root, data);
  SF_GW_DEV_CMD_S cmd{DP_CMD_MQ, detached};
  int r = send_gw_dev_cmd(&cmd);
  if (r != 0) {
    cJSON_Delete(detached);
    PR_ERR("send_gw_dev_cmd error:%d", r);
    return -1;
  }
  return 0;
}

int proto_reset_11(cJSON* root) {
  // Begun before the goodbye to the broker, which is what tells the phone the reset was taken: a
  // provisioning given after that, in the half second the goodbye takes, would be wiped.
  iot_reset().gw_reset_starting();
  mqc_app_disconnect();
  // cJSON_GetObjectItem returns null for a null object, so a missing data is harmless and the type
  // is then looked for in root.
  cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "type");
  if (!type) type = cJSON_GetObjectItem(root, "type");
  int r;
  // Just the string "reset_factory", in any case, unregisters. Another type, or none at all, takes
  // the milder path of gw_unactive.
  if (cJSON_IsString(type) && !strcasecmp(type->valuestring, "reset_factory")) {
    PR_NOTICE("cmd is reset factory, ungister");
    r = gw_unregister(1);
  } else {
    PR_NOTICE("unactive");
    r = gw_unactive(1);
  }
  // The posted reset holds its own start from here on (or has ended it, if it failed).
  iot_reset().gw_reset_failed();
  if (r != 0) {
    PR_ERR("gw reset error:%d", r);
    return -1;
  }
  return 0;
}

// The message carries nothing that is read here; its arrival alone triggers the refresh.
int proto_timer_13(cJSON*) {
  PR_NOTICE("Rev Timer Update Cmd. Update Timer");
  timer_task_refresh();
  return 0;
}

int proto_upgrade_15(cJSON* root) {
  cJSON* data = cJSON_GetObjectItem(root, "data");
  if (!data) {
    PR_ERR("input is null");
    return -2;
  }
  cJSON* tp = cJSON_GetObjectItem(data, "firmwareType");
  if (!cJSON_IsNumber(tp)) {
    PR_ERR("get firmwareType fail");
    return -803;
  }
  // Zeroed memory leaves dev_id empty, which stands for the gateway itself when no cid came with
  // the request.
  auto* msg = (GW_UG_MSG_S*)calloc(1, sizeof(GW_UG_MSG_S));
  if (!msg) return -3;
  msg->tp = (uint8_t)tp->valueint;
  cJSON* cid = cJSON_GetObjectItem(data, "cid");
  bool sub = cJSON_IsString(cid) && cid->valuestring[0];
  // At most 25 characters of the cid are taken.
  if (sub) snprintf(msg->dev_id, sizeof msg->dev_id, "%.25s", cid->valuestring);
  // Set before the post, because the handler may start at once; a failed post sets it back to
  // normal.
  set_gw_ext_stat(sub ? EXT_STAT_DEV_UPGRADING : EXT_STAT_UPGRADING);
  // Once posted the message is the handler's, which frees it.
  int r = gw_get_upgrd_if(msg);
  if (r != 0) {
    free(msg);
    PR_ERR("gw_get_upgrd_if error:%d", r);
    set_gw_ext_stat(EXT_STAT_NORMAL);
    return r;
  }
  return 0;
}

// Returns 0 even for a request it cannot serve: the problem is logged and not passed to the
// caller.
int proto_data_req_22(cJSON* root) {
  cJSON* data = cJSON_GetObjectItem(root, "data");
  cJSON* req = cJSON_GetObjectItem(data, "reqType");
  if (!cJSON_IsString(req)) {
    PR_ERR("can not get reqType");
    return 0;
  }
  if (!strcmp(req->valuestring, "sigQry")) {
    // Starts at 0, which is reported if gw_get_rssi supplies no value. A reading of -55 is sent as
    // "signal":-55, and even -128 makes a body of 43 characters, well within the buffer.
    int8_t rssi = 0;
    gw_get_rssi(&rssi);
    char body[96];
    snprintf(body, sizeof body, "{\"reqType\":\"sigQry\",\"data\":{\"signal\":%d}}", rssi);
    mqc_prot_data_rept_seq(PRO_MQ_DATA_RESP, body);
  } else if (!strcmp(req->valuestring, "logQry")) {
    cJSON* uuid = cJSON_GetObjectItem(data, "uuid");
    if (!cJSON_IsString(uuid)) {
      PR_ERR("Param is null.");
      return 0;
    }
    int r = gw_upload_log(uuid->valuestring);
    if (r != 0) PR_ERR("gw_upload_log error:%d.", r);
  } else {
    PR_ERR("tmpjson->valuestring invalid %s", req->valuestring);
  }
  return 0;
}

int proto_query_31(cJSON* root) {
  cJSON* data = cJSON_GetObjectItem(root, "data");
  // Either item may be null if the message lacks it. Both still belong to root, so they are not
  // freed here.
  sf_respone_obj_dp_query(cJSON_GetObjectItem(data, "cid"), cJSON_GetObjectItem(data, "dpId"));
  return 0;
}

int proto_summer_41(cJSON* root) {
  cJSON* dst = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "dstIntervals");
  if (!dst) {
    PR_ERR("not found dstIntervals");
    return -1;
  }
  // The intervals are kept as JSON text. cJSON allocates it, so each exit below has to release it
  // with cJSON_free.
  char* text = cJSON_PrintUnformatted(dst);
  if (!text) return -3;
  // A longer table is dropped without an error and the previous one stays in force.
  if (strlen(text) > 256) {
    cJSON_free(text);
    return 0;
  }
  // The storage write uses a private copy, so the record lock is held just for the short update of
  // the shared field and not during the write.
  GW_ACTV_IF_S a{};
  gw_get_actv_copy(&a);
  snprintf(a.s_time_z, sizeof a.s_time_z, "%s", text);
  gw_cntl_rec_lock();
  snprintf(get_gw_cntl()->gw_actv.s_time_z, sizeof a.s_time_z, "%s", text);
  gw_cntl_rec_unlock();
  int r = wd_gw_actv_if_write(&a);
  // The shared record already has the new text at this point, but the table is not loaded.
  if (r != 0) {
    PR_ERR("wd_gw_actv_if_write error:%d", r);
    cJSON_free(text);
    return r;
  }
  gw_load_sum_time_zone_tbl(text);
  cJSON_free(text);
  return 0;
}

// After the third refusal: the cloud may have removed the gateway.
void check_deletion_after_refusals(uint8_t times) {
  // Fewer than three refusals are ignored; from the third on, each call asks the cloud again.
  // Status 2 unregisters, 1 unactivates, and another status or a failed query is just logged, so a
  // network fault does not reset the gateway.
  if (times < 3) return;
  int status = 0;
  int r = http_gw_get_delete_status(&status);
  if (r == 0 && status == 2) {
    PR_ERR("gateway is unregistered");
    if ((r = gw_unregister(1)) != 0) PR_ERR("gw_unregister error:%d", r);
  } else if (r == 0 && status == 1) {
    PR_ERR("gateway is unactived");
    if ((r = gw_unactive(1)) != 0) PR_ERR("gw_unactive error:%d", r);
  } else {
    PR_ERR("gateway get delete status ret:%d status:%d", r, status);
  }
}

// Follows the table from top to bottom, so a new protocol needs just a row in kHandlers.
void register_gw_protocols() {
  for (const auto& h : kHandlers) mqc_app_register_cb(h.pro, h.cb);
}

const MQC_APP_UPPER_S kUpper = {
    .register_handlers = register_gw_protocols,
    .connected = sf_dp_sync_timer_start,
    .conn_denied = check_deletion_after_refusals,
};

// Gives the log service a reply function without a protocol number, so it need not know
// PRO_LOG_REQ.
int log_req_reply(const char* data) {
  return mqc_prot_data_rept_seq(PRO_LOG_REQ, data);
}

const LOG_SERV_OUTLETS_S kLogOutlets = {
    .mq_conn_stat = mqc_get_conn_stat,
    .mq_pub_sync = mqc_custom_pub_sync,
    .mq_pub_async = mqc_custom_pub_async,
    .mq_log_req_reply = log_req_reply,
    .property_save = http_gw_property_save,
    .nw_status = get_gw_nw_status,
    .rssi = gw_get_rssi,
};

}  // namespace

// Passes the address of a constant table that lives as long as the program, so the log service may
// keep the pointer.
void gw_log_install(void) {
  log_serv_set_outlets(&kLogOutlets);
}

// The handlers are not registered here but when the control channel calls register_handlers from
// this table.
void gw_mqc_install(void) {
  mqc_app_set_upper(&kUpper);
}
