/*
 * Runs the control connection to the cloud broker: it builds the client from the gateway's record,
 * keeps the table of protocol handlers and passes each decoded message to the handler for its
 * number. Start-up creates the client, stores it under the lock, lets the camera and then the
 * upper layers fill the table, and only then starts the connection. Incoming messages go through
 * app_recv, which answers an ackId before it calls the handler. Client pointer, table and use
 * count share one mutex; a MqcClientUse keeps the client alive during a call, and mqc_app_release
 * waits for those uses to end.
 */
#include "cloud/mqtt/mqc_app.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/hooks/hook_table.h"
#include "base/mem/mem_pool.h"
#include "cloud/hooks/camera_hooks.h"
#include "cloud/hooks/p2p_hooks.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"

namespace {

const size_t kMaxAckId = 50;

constexpr auto kUpperSlots = HOOK_SLOTS(MQC_APP_UPPER_S, register_handlers, connected, conn_denied);

// With nothing registered the table holds the camera's handlers only.
const MQC_APP_UPPER_S kUpperUnset = {
    HOOK_UNSET(register_handlers),
    HOOK_UNSET(connected),
    HOOK_UNSET(conn_denied),
};

HookTable<MQC_APP_UPPER_S> g_upper("control channel", kUpperUnset, kUpperSlots);

// How long a release waits for the client's last use (a publish waits for a free slot at most
// a few seconds).
constexpr auto kReleaseWait = std::chrono::seconds(30);

struct MQC_APP_CNTL_S {
  std::mutex mu;  // handler table, the client pointer and its uses
  std::condition_variable unused;
  MQTT_CLIENT_S* client = nullptr;
  int uses = 0;  // MqcClientUse holders of `client`
  std::string pub_topic;
  std::string dev_id;
  MQ_PRO_HANDLE_S handlers[MQC_MAX_HANDLERS];
  uint32_t handler_cnt = 0;
};
MQC_APP_CNTL_S& app() {
  // Built on the first call, so the state is ready however the program's other statics are
  // ordered.
  static MQC_APP_CNTL_S a;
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
  // Both checks must pass: the hook has to return 0 and the network status must not be 0. The
  // answer is 1 to permit the connection and -1 to refuse it.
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
  g_upper.get().conn_denied(times);
}

void before_conn_cb() {
  // Taken outside the locked block below, because its constructor and destructor lock the same
  // mutex, which is not recursive.
  MqcClientUse use;
  MQTT_CLIENT_S* c = use.get();
  std::string id;
  {
    std::lock_guard<std::mutex> lk(app().mu);
    // The same cut to 31 characters as the username in mqc_app_init, so both places present the
    // same name.
    id = app().dev_id.substr(0, 31);
  }
  if (c) mqtt_update_auth(c, id.c_str(), nullptr);
  PR_DEBUG("TLS Mode is NOT TLS_DISABLE:%d .set username = gwid", 0);
}

void conn_cb() {
  PR_NOTICE("mqtt connected success");
  g_upper.get().connected();
  gw_report_mqtt_stat(1);
}

void disconn_cb() {
  PR_NOTICE("mqtt is disconnected");
  gw_report_mqtt_stat(0);
}

// ---- receive path ------------------------------------------------------------------

void app_recv(const uint8_t* data, uint32_t len) {
  // Dropped before decoding, so a message that arrives during an upgrade gets no acknowledgement
  // either.
  if (get_gw_ext_stat() == EXT_STAT_UPGRADING) {
    PR_ERR("gateway at upgrade status");
    return;
  }
  char* text = nullptr;
  cJSON* root = mqc_decode_message(data, len, &text);
  if (!root) return;
  // The decoder has already checked that "protocol" is a number, so the lookup cannot give null
  // here.
  int32_t pro = cJSON_GetObjectItem(root, "protocol")->valueint;
  cJSON* ack = cJSON_GetObjectItem(root, "ackId");
  if (cJSON_IsString(ack)) {
    // An ackId of 50 characters is answered and one of 51 is not, but the message itself is
    // handled in both cases.
    if (strlen(ack->valuestring) > kMaxAckId) {
      PR_ERR("ackId of %zu characters refused", strlen(ack->valuestring));
    } else {
      cJSON* a = cJSON_CreateObject();
      cJSON_AddStringToObject(a, "ackId", ack->valuestring);
      char* body = cJSON_PrintUnformatted(a);
      cJSON_Delete(a);
      // Sent before the handler runs, so it confirms that the message arrived, not that it was
      // carried out.
      if (body) mqc_prot_data_rept_seq(PRO_MQ_ACK, body);
      cJSON_free(body);
    }
  }
  MQ_PRO_HANDLE_CB cb = nullptr;
  uint32_t cnt;
  {
    // Only the lookup runs under the lock. The handler is called after it is let go, so it may
    // register handlers or publish, which both take this mutex.
    std::lock_guard<std::mutex> lk(app().mu);
    cnt = app().handler_cnt;
    // The first match wins, so the order of registration decides between two handlers for one
    // number.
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
  // The TLS address is preferred; the plain one is used only when the first is empty.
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
  // Needs both a non-zero argument and the environment variable, whose value does not matter as
  // long as it is set.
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
    // Emptied before the two hooks below register their handlers; a later reset would throw their
    // entries away.
    app().handler_cnt = 0;
  }
  PR_NOTICE("mqtt send topic:%s", pub_topic().c_str());
  // The camera registers first and so wins over an upper layer that uses the same number. The lock
  // must be free here, since each registration takes it.
  iot_camera().iot_register_extra_mqt_cb();
  g_upper.get().register_handlers();
  r = mqtt_client_start(c, "mq_cntl_task");
  if (r != 0) {
    {
      std::lock_guard<std::mutex> lk(app().mu);
      // Clearing the pointer lets a later mqc_app_init start afresh instead of reporting that the
      // channel is already inited.
      app().client = nullptr;
      app().handler_cnt = 0;
    }
    mqtt_client_release(c);
    return r;
  }
  return 0;
}

void mqc_app_set_upper(const MQC_APP_UPPER_S* up) {
  g_upper.set(up);
}

void mqc_app_disconnect(void) {
  MqcClientUse use;
  if (use.get()) mq_disconnect(use.get());
}

int mqc_app_register_cb(int32_t mq_pro, MQ_PRO_HANDLE_CB handle) {
  std::lock_guard<std::mutex> lk(app().mu);
  // The table takes 20 entries and the next one gets -2. Duplicates are not refused, but app_recv
  // never reaches a second entry for the same number.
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
  MqcClientUse use;
  MQTT_CLIENT_S* c = use.get();
  // -1 covers both a missing client and one that is not connected.
  return c && get_mqtt_conn_stat(c) ? mqtt_get_socket_fd(c) : -1;
}

// Stops and frees the control client (host runs and tests; the device never stops it). The
// connection task ends first; then the client is freed once no publisher uses it any more.
void mqc_app_release(void) {
  MQTT_CLIENT_S* c;
  {
    std::lock_guard<std::mutex> lk(app().mu);
    c = app().client;
    // From here a new MqcClientUse gets null and is not counted, so the count can only fall during
    // the wait below, unless the channel is started again.
    app().client = nullptr;
    app().handler_cnt = 0;
  }
  if (!c) return;
  // Called without the lock, because client callbacks such as before_conn_cb and app_recv take it
  // and could not finish while it was held.
  mqtt_client_quit(c);
  {
    std::unique_lock<std::mutex> lk(app().mu);
    if (!app().unused.wait_for(lk, kReleaseWait, [] { return app().uses == 0; })) {
      // Freed under a publisher it would be used after free: left to the process instead.
      PR_ERR("mqtt client still in use by %d, not freed", app().uses);
      return;
    }
  }
  mqtt_client_release(c);
}

MqcClientUse::MqcClientUse() {
  std::lock_guard<std::mutex> lk(app().mu);
  c_ = app().client;
  // Only a real client is counted, which is why the destructor returns early on null instead of
  // decrementing.
  if (c_) app().uses++;
}

MqcClientUse::~MqcClientUse() {
  if (!c_) return;
  std::lock_guard<std::mutex> lk(app().mu);
  if (--app().uses == 0) app().unused.notify_all();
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
  // Both kinds of failure end here with the text freed and the pointer reset, so the caller has
  // something to free only when it gets an object.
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
