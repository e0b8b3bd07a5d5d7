/*
 * Routes incoming messages to named modules and publishes to per-moto topics. The first
 * GetMotoMqttInstance call fills the function slots and hooks up MotoMqttMessage; modules then
 * register under a name, and a message goes to the handler whose name equals its msg.mode. The
 * module table and topic state live in one static object guarded by g_mu.
 */
#include "cloud/mqtt/moto_mqtt.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cloud/hooks/camera_hooks.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_view.h"

namespace {

const size_t kMaxMotoId = 16;
const size_t kMaxModuleName = 15;

std::mutex g_mu;  // the module table, read by routing and written by registration

int ready(MOTO_MQTT_S*) {
  return 0;
}

MOTO_MQTT_S g_moto{};

}  // namespace

MOTO_MQTT_S* GetMotoMqttInstance(void) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_moto.inited) {
      g_moto.Ready = ready;
      g_moto.BookTopicForce = MotoMqttBookTopicForce;
      g_moto.Publish = MotoPublishMqttMsg;
      g_moto.ModuleRegist = MotoModuleRegist;
      g_moto.topic_booked = 0;
      g_moto.inited = 1;
      first = true;
    }
  }
  // Runs after the lock is released: MotoMqttMessage takes g_mu, which is not recursive, so a
  // message delivered during this call would otherwise deadlock.
  if (first) iot_camera().vexo_ipc_set_moto_msg_cb(MotoMqttMessage);
  return &g_moto;
}

int MotoMqttBookTopicForce(void) {
  GW_VIEW_S g = gw_view_get();
  if (!g.dev_id[0]) {
    PR_ERR("unlikely error");
    return -1;
  }
  // Held through the booking call too, so that call must not lead back into code that takes g_mu.
  // The topic is built once; later calls book the same text again.
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_moto.topic[0]) {
    // Sized from the gateway's id, never cut.
    snprintf(g_moto.dev_id, sizeof g_moto.dev_id, "%s", g.dev_id);
    snprintf(g_moto.topic, sizeof g_moto.topic, "/av/d/%s", g.dev_id);
  }
  PR_DEBUG("book topic start");
  int r = mqc_book_additional_topic(g_moto.topic);
  if (r != 0) {
    PR_ERR("book topic %s fail, ret %d", g_moto.topic, r);
    return r;
  }
  g_moto.topic_booked = 1;
  PR_DEBUG("book topic done");
  return 0;
}

int MotoPublishMqttMsg(const char* moto_id, int32_t pro, const char* data) {
  if (!moto_id || !data) return -2;
  if (strlen(moto_id) > kMaxMotoId) {
    PR_ERR("MotoId too len, id:%s", moto_id);
    return -2;
  }
  // Moto "m1" and device "abc" give "/av/moto/m1/d/abc".
  std::string topic = std::string("/av/moto/") + moto_id + "/d/" + gw_view_get().dev_id;
  PR_DEBUG("Send mqtt to topic:%s", topic.c_str());
  return mqc_send_mqtt_msg_with_topic(topic.c_str(), pro, data);
}

int MotoModuleRegist(const char* name, MOTO_MSG_HANDLER handler) {
  if (!name || strlen(name) > kMaxModuleName || !handler) {
    PR_ERR("param err");
    return -2;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  // The whole table is searched before a free slot is taken, so a name holds one slot; a full
  // table gives -1.
  for (auto& m : g_moto.modules)
    if (m.name[0] && !strcmp(m.name, name)) {
      if (!m.handler) m.handler = handler;  // a second registration keeps the first handler
      return 0;
    }
  for (auto& m : g_moto.modules)
    if (!m.name[0]) {
      snprintf(m.name, sizeof m.name, "%s", name);
      m.handler = handler;
      return 0;
    }
  return -1;
}

void MotoMqttMessage(cJSON* data) {
  if (!data) {
    PR_ERR("null mqtt message");
    return;
  }
  cJSON* msg = cJSON_GetObjectItem(data, "msg");
  if (!msg) {
    PR_ERR("No msg in message");
    return;
  }
  cJSON* mode = cJSON_GetObjectItem(msg, "mode");
  // cJSON_IsString is also false for a null item, which covers a missing mode.
  if (!cJSON_IsString(mode)) {
    PR_ERR("No mode in msg");
    return;
  }
  MOTO_MSG_HANDLER h = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& m : g_moto.modules)
      if (m.name[0] && m.handler && !strcmp(m.name, mode->valuestring)) {  // letter case matters
        h = m.handler;
        break;
      }
  }
  if (!h) {
    PR_ERR("no module recv the msg");
    return;
  }
  // The handler gets the whole data object, not just msg, and may itself register modules since
  // g_mu is free.
  h(data);  // called without the table lock
}

// Test hook: empties the module table.
void moto_mqtt_reset(void) {
  // The topic and inited stay as they are, so the message callback is not hooked up again.
  std::lock_guard<std::mutex> lk(g_mu);
  for (auto& m : g_moto.modules) m = MOTO_MODULE_S{};
}
