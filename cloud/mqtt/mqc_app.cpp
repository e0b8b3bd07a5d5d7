#include "cloud/mqtt/mqc_app.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/mem/mem_pool.h"
#include "cloud/api/cloud_api.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/dp/timer_task.h"
#include "cloud/gw/activation.h"
#include "cloud/gw/gw_cntl.h"
#include "cloud/gw/gw_view.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/gw/upgrade.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/hooks/camera_hooks.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/hooks/p2p_hooks.h"
#include "cloud/log/log_serv.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_records.h"

namespace {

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

// Handlers of this layer, registered after the camera's own, in this order.
const struct {
  int32_t pro;
  MQ_PRO_HANDLE_CB cb;
} kOwnHandlers[] = {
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

const size_t kMaxAckId = 50;

struct MqcApp {
  std::mutex mu;  // handler table and the client pointer
  MQTT_CLIENT_S* client = nullptr;
  std::string pub_topic;
  std::string dev_id;
  struct {
    int32_t pro;
    MQ_PRO_HANDLE_CB cb;
  } handlers[MQC_MAX_HANDLERS];
  uint32_t handler_cnt = 0;
};
MqcApp& app() {
  static MqcApp a;
  return a;
}

MQTT_CLIENT_S* client() {
  std::lock_guard<std::mutex> lk(app().mu);
  return app().client;
}

std::string pub_topic() {
  std::lock_guard<std::mutex> lk(app().mu);
  return app().pub_topic;
}

// ---- client callbacks --------------------------------------------------------------

int permit_cb() {
  int r = iot_p2p().iot_permit_mqtt_connect_cb();
  if (r != 0) {
    PR_ERR("iot_permit_mqtt_connect_cb called ret:%d", r);
    return -1;
  }
  if (get_gw_nw_status() == 0) {
    PR_ERR("get_gw_nw_status:%d", 0);
    return -1;
  }
  return 1;
}

void conn_deny_cb(uint8_t times) {
  PR_ERR("mqtt connect deny times:%d", times);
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

void before_conn_cb() {
  MQTT_CLIENT_S* c = client();
  std::string id;
  {
    std::lock_guard<std::mutex> lk(app().mu);
    id = app().dev_id.substr(0, 31);
  }
  if (c) mqtt_update_auth(c, id.c_str(), nullptr);
  PR_DEBUG("TLS Mode is NOT TLS_DISABLE:%d .set username = gwid", 0);
}

void conn_cb() {
  PR_NOTICE("mqtt connected success");
  sf_dp_sync_timer_start();
  gw_report_mqtt_stat(1);
}

void disconn_cb() {
  PR_NOTICE("mqtt is disconnected");
  gw_report_mqtt_stat(0);
}

// ---- receive path ------------------------------------------------------------------

void app_recv(const uint8_t* data, uint32_t len) {
  if (get_gw_ext_stat() == EXT_STAT_UPGRADING) {
    PR_ERR("gateway at upgrade status");
    return;
  }
  char* text = nullptr;
  cJSON* root = mqc_decode_message(data, len, &text);
  if (!root) return;
  int32_t pro = cJSON_GetObjectItem(root, "protocol")->valueint;
  cJSON* ack = cJSON_GetObjectItem(root, "ackId");
  if (cJSON_IsString(ack)) {
    if (strlen(ack->valuestring) > kMaxAckId) {
      PR_ERR("ackId of %zu characters refused", strlen(ack->valuestring));
    } else {
      cJSON* a = cJSON_CreateObject();
      cJSON_AddStringToObject(a, "ackId", ack->valuestring);
      char* body = cJSON_PrintUnformatted(a);
      cJSON_Delete(a);
      if (body) mqc_prot_data_rept_seq(PRO_MQ_ACK, body);
      cJSON_free(body);
    }
  }
  MQ_PRO_HANDLE_CB cb = nullptr;
  uint32_t cnt;
  {
    std::lock_guard<std::mutex> lk(app().mu);
    cnt = app().handler_cnt;
    for (uint32_t i = 0; i < cnt; i++)
      if (app().handlers[i].pro == pro) {
        cb = app().handlers[i].cb;
        break;
      }
  }
  int op = cb ? cb(root) : -1;
  if (!cb || op != 0) {
    PR_ERR("MQ Not Find %d Or Handler Err cnt:%u op_ret:%d", pro, cnt, op);
    PR_ERR("error:%s", text);
  }
  cJSON_Delete(root);
  Free(text);
}

// ---- handlers ----------------------------------------------------------------------

int proto_cmd_5(cJSON* root) {
  cJSON* data = cJSON_GetObjectItem(root, "data");
  if (!data || !cJSON_GetObjectItem(data, "dps")) {
    PR_ERR("dps value not in json");
    return -1;
  }
  cJSON* detached = cJSON_DetachItemFromObjectCaseSensitive(root, data->string);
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
  if (MQTT_CLIENT_S* c = client()) mq_disconnect(c);
  cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "type");
  if (!type) type = cJSON_GetObjectItem(root, "type");
  int r;
  if (cJSON_IsString(type) && !strcasecmp(type->valuestring, "reset_factory")) {
    PR_NOTICE("cmd is reset factory, ungister");
    r = gw_unregister(1);
  } else {
    PR_NOTICE("unactive");
    r = gw_unactive(1);
  }
  if (r != 0) {
    PR_ERR("gw reset error:%d", r);
    return -1;
  }
  return 0;
}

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
  auto* msg = (GW_UG_MSG_S*)calloc(1, sizeof(GW_UG_MSG_S));
  if (!msg) return -3;
  msg->tp = (uint8_t)tp->valueint;
  cJSON* cid = cJSON_GetObjectItem(data, "cid");
  bool sub = cJSON_IsString(cid) && cid->valuestring[0];
  if (sub) snprintf(msg->dev_id, sizeof msg->dev_id, "%.25s", cid->valuestring);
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

int proto_data_req_22(cJSON* root) {
  cJSON* data = cJSON_GetObjectItem(root, "data");
  cJSON* req = cJSON_GetObjectItem(data, "reqType");
  if (!cJSON_IsString(req)) {
    PR_ERR("can not get reqType");
    return 0;
  }
  if (!strcmp(req->valuestring, "sigQry")) {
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
  sf_respone_obj_dp_query(cJSON_GetObjectItem(data, "cid"), cJSON_GetObjectItem(data, "dpId"));
  return 0;
}

int proto_summer_41(cJSON* root) {
  cJSON* dst = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "dstIntervals");
  if (!dst) {
    PR_ERR("not found dstIntervals");
    return -1;
  }
  char* text = cJSON_PrintUnformatted(dst);
  if (!text) return -3;
  if (strlen(text) > 256) {
    cJSON_free(text);
    return 0;
  }
  GW_ACTV_IF_S a{};
  gw_get_actv_copy(&a);
  snprintf(a.s_time_z, sizeof a.s_time_z, "%s", text);
  gw_cntl_rec_lock();
  snprintf(get_gw_cntl()->gw_actv.s_time_z, sizeof a.s_time_z, "%s", text);
  gw_cntl_rec_unlock();
  int r = wd_gw_actv_if_write(&a);
  if (r != 0) {
    PR_ERR("wd_gw_actv_if_write error:%d", r);
    cJSON_free(text);
    return r;
  }
  gw_load_sum_time_zone_tbl(text);
  cJSON_free(text);
  return 0;
}

}  // namespace

// ---- start-up ---------------------------------------------------------------------------

int mqc_app_init(uint32_t enable_time_check) {
  GW_VIEW_S g = gw_view_get();
  if (g.wsm_stat < 2) {
    PR_ERR("mqtt start fail, dev not actived. %d", g.wsm_stat);
    return -1;
  }
  if (client()) {
    PR_NOTICE("mqc app is already inited");
    return 0;
  }
  const char* host;
  uint16_t port;
  uint32_t tls;
  if (g.mqs_url[0]) {
    host = g.mqs_url, port = g.mqs_port, tls = 1;
  } else if (g.mq_url[0]) {
    host = g.mq_url, port = g.mq_port, tls = 0;
  } else {
    PR_ERR("mqtt url is null");
    return -1;
  }
  PR_NOTICE("MQTT Protocol URL:%s Port:%d", host, port);
  // The replay window is a setting; it stays off unless switched on (cloud behaviour unknown).
  PR_DEBUG("TLS in not disable. disable mqtt time check");
  mqc_replay_enable(enable_time_check != 0 && getenv("GW_MQTT_REPLAY_CHECK") != nullptr);
  std::string dev = g.dev_id;
  std::string sub = "smart/device/in/" + dev;
  std::string user = dev.substr(0, 31);
  std::string pw = sdk_md5_mid16(g.sec_key);
  MQ_CLIENT_IF_S mi{sub.c_str(), dev.c_str(), user.c_str(), pw.c_str()};
  MQTT_CLIENT_S* c = nullptr;
  const char* hosts[] = {host};
  int r = create_mqtt_hand(hosts, 1, port, tls, &mi, 0, app_recv, &c);
  if (r != 0) {
    PR_ERR("create_mqtt_hand error:%d", r);
    return r;
  }
  mqtt_register_cb(c, conn_cb, disconn_cb, conn_deny_cb, permit_cb, before_conn_cb);
  mqtt_add_topic_without_subcribe(c, ("/av/d/" + dev).c_str());
  {
    std::lock_guard<std::mutex> lk(app().mu);
    app().client = c;
    app().dev_id = dev;
    app().pub_topic = "smart/device/out/" + dev;
    app().handler_cnt = 0;
  }
  PR_NOTICE("mqtt send topic:%s", pub_topic().c_str());
  iot_camera().iot_register_extra_mqt_cb();
  for (auto& h : kOwnHandlers) mqc_app_register_cb(h.pro, h.cb);
  r = mqtt_client_start(c, "mq_cntl_task");
  if (r != 0) {
    {
      std::lock_guard<std::mutex> lk(app().mu);
      app().client = nullptr;
      app().handler_cnt = 0;
    }
    mqtt_client_release(c);
    return r;
  }
  return 0;
}

int mqc_app_register_cb(int32_t mq_pro, MQ_PRO_HANDLE_CB handle) {
  std::lock_guard<std::mutex> lk(app().mu);
  if (app().handler_cnt >= MQC_MAX_HANDLERS) {
    PR_ERR("cannot register cbs. reach max %d", MQC_MAX_HANDLERS);
    return -2;
  }
  app().handlers[app().handler_cnt].pro = mq_pro;
  app().handlers[app().handler_cnt].cb = handle;
  app().handler_cnt++;
  PR_DEBUG("mq_pro:%d mqc_handler_cnt:%u", mq_pro, app().handler_cnt);
  return 0;
}

// Read under the lock: a release frees the client as soon as it has taken it from the table.
int mqc_get_conn_stat(void) {
  std::lock_guard<std::mutex> lk(app().mu);
  return get_mqtt_conn_stat(app().client);
}

int mqc_get_mqtt_socket_fd(void) {
  MQTT_CLIENT_S* c = client();
  return c && get_mqtt_conn_stat(c) ? mqtt_get_socket_fd(c) : -1;
}

// Stops and frees the control client (host runs and tests; the device never stops it).
void mqc_app_release(void) {
  MQTT_CLIENT_S* c;
  {
    std::lock_guard<std::mutex> lk(app().mu);
    c = app().client;
    app().client = nullptr;
    app().handler_cnt = 0;
  }
  if (c) mqtt_client_release(c);
}

MQTT_CLIENT_S* mqc_app_client(void) {
  return client();
}

cJSON* mqc_decode_message(const uint8_t* data, uint32_t len, char** text) {
  *text = nullptr;
  int r = parse_data_with_cmd(PACK_SRC_MQTT, data, len, text);
  if (r != 0) {
    PR_ERR("parse_data_with_cmd error:%d", r);
    return nullptr;
  }
  cJSON* root = cJSON_Parse(*text);
  if (!root) {
    PR_ERR("parse error data is %s", *text);
  } else if (!cJSON_IsNumber(cJSON_GetObjectItem(root, "protocol")) ||
             !cJSON_GetObjectItem(root, "t") || !cJSON_GetObjectItem(root, "data")) {
    PR_ERR("param is no correct");
    cJSON_Delete(root);
    root = nullptr;
  }
  if (!root) {
    Free(*text);
    *text = nullptr;
  }
  return root;
}
std::string mqc_app_dev_id(void) {
  std::lock_guard<std::mutex> lk(app().mu);
  return app().dev_id;
}
std::string mqc_app_pub_topic(void) {
  return pub_topic();
}
