// The API of an MQTT connection handle: creation, callbacks, start, publishes, topic bookings
// and the end of the handle. The handle's parts are described in mqtt_client_internal.h.
#include "cloud/mqtt/mqtt_client.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "cloud/mqtt/mqtt_client_internal.h"
#include "cloud/port/sdk_port.h"

namespace {

constexpr uint32_t kDefaultSlotWaitMs = 5000;
constexpr uint16_t kTaskStack = 2560, kTaskStackTls = 3584;
constexpr uint32_t kTaskPriority = 3;
std::atomic<uint32_t> g_slot_wait_ms{kDefaultSlotWaitMs};

}  // namespace

void mqtt_set_slot_wait_ms(uint32_t ms) {
  g_slot_wait_ms = ms ? ms : kDefaultSlotWaitMs;
}

int create_mqtt_hand(const char* const* hosts, uint8_t host_cnt, uint16_t port, uint32_t enable_tls,
                     const MQ_CLIENT_IF_S* mqc_if, uint16_t keepalive, MQ_DATA_RECV_CB recv_cb,
                     MQTT_CLIENT_S** out) {
  if (!mqc_if || !out || !recv_cb || !mqc_if->subcribe_topic || !mqc_if->client_id ||
      !mqc_if->user_name || !hosts || !host_cnt) {
    PR_ERR("Input in invalid");
    return -2;
  }
  for (uint8_t i = 0; i < host_cnt; i++)
    if (!hosts[i]) return -2;
  auto* c = new (std::nothrow) MQTT_CLIENT_S;
  if (!c) {
    PR_ERR("malloc fail");
    return -3;
  }
  if (int r = mq_socket_init(c); r != 0) {
    PR_ERR("mqtt wake-up descriptor: errno %d", errno);
    delete c;
    return r;
  }
  if (int r = mq_timers_create(c); r != 0) {
    PR_ERR("mqtt timers: %d", r);
    mq_timers_release(c);
    mq_socket_release(c);
    delete c;
    return r;
  }
  for (uint8_t i = 0; i < host_cnt; i++) c->hosts.emplace_back(hosts[i]);
  c->port = port;
  c->tls = enable_tls ? 1 : 0;
  c->recv_cb = recv_cb;
  c->topic1 = mqc_if->subcribe_topic;
  mqtt_broker_init(&c->broker, mqc_if->client_id);
  mqtt_broker_set_auth(&c->broker, mqc_if->user_name, mqc_if->passwd);
  mqtt_broker_set_keepalive(&c->broker, keepalive ? keepalive : 60);
  // The handle is the send hook's argument for its whole life; the hook itself checks the link
  // under the send mutex.
  c->broker.send = mq_socket_send;
  c->broker.socket_info = c;
  // The password is a secret: its length only.
  PR_DEBUG("subcribe_topic:%s", mqc_if->subcribe_topic);
  PR_DEBUG("client_id:%s", mqc_if->client_id);
  PR_DEBUG("user_name:%s", mqc_if->user_name);
  PR_DEBUG("passwd: %s", sdk_secret_tag(mqc_if->passwd).c_str());
  *out = c;
  return 0;
}

int mqtt_register_cb(MQTT_CLIENT_S* c, MQ_CONNED_CB conn_cb, MQ_DISCONN_CB dis_conn_cb,
                     MQ_CONN_DENY_CB deny_cb, MQ_PERMIT_CONN_CB permit_cb,
                     MQ_BEFORE_CONN_CB before_cb) {
  if (!c) return -2;
  c->conn_cb = conn_cb;
  c->disconn_cb = dis_conn_cb;
  c->deny_cb = deny_cb;
  c->permit_cb = permit_cb;
  c->before_cb = before_cb;
  return 0;
}

int mqtt_update_auth(MQTT_CLIENT_S* c, const char* user, const char* passwd) {
  if (!c) return -2;
  std::lock_guard<std::mutex> lk(c->send_mu);
  mqtt_broker_set_auth(&c->broker, user, passwd);
  return 0;
}

int mqtt_client_start(MQTT_CLIENT_S* c, const char* name) {
  if (!c || !name) return -2;
  if (c->running.exchange(true)) return 0;
  THRD_PARAM_S param{};
  param.stackDepth = c->tls ? kTaskStackTls : kTaskStack;
  param.priority = kTaskPriority;
  param.thrdname = name;
  int r = CreateAndStart(&c->thread, nullptr, nullptr, mq_conn_task, c, &param);
  if (r != 0) {
    c->running = false;
    c->thread = nullptr;
  }
  return r;
}

int get_mqtt_conn_stat(MQTT_CLIENT_S* c) {
  return c ? c->online.load() : 0;
}

int mqtt_publish_async(MQTT_CLIENT_S* c, const char* topic, uint8_t qos, const uint8_t* data,
                       uint32_t len, uint32_t to_s, MQ_PUB_CB cb, void* prv_data) {
  if (!c || !data || !len || qos > 1 || !topic) return -2;
  if (qos == 0) {
    int r = mqtt_packet_publish(&c->broker, topic, data, len, 0, 0, 0);
    if (r < 0) {
      PR_ERR("mqtt_pub_msg_with_qos ret:%d", r);
      return -1;
    }
    return 0;
  }
  uint16_t id = 0;
  {
    std::lock_guard lock(c->send_mu);
    mqtt_next_msg_id(&c->broker, 1, &id);
  }
  // The slot is taken before the write so a PUBACK that arrives before this call returns finds
  // it. With every slot busy the publish waits, bounded, for a PUBACK to free one; the task's own
  // thread reads those PUBACKs, and offline nothing frees one, so there it does not wait (the
  // table knows whether the link is online).
  if (cb) {
    const bool can_wait = !mq_on_task_thread(c);
    if (!c->qos1.reserve(id, cb, prv_data, sdk_tick_ms, to_s,
                         can_wait ? g_slot_wait_ms.load() : 0)) {
      PR_ERR("can't find  free mqmde");
      return -1;
    }
  }
  int r = mqtt_packet_publish(&c->broker, topic, data, len, 0, 1, id);
  if (r < 0) {
    PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", r, errno);
    // A link that ended meanwhile may have completed the slot (its callback ran with the
    // error): an error return would make the caller release what the callback released.
    if (cb && !c->qos1.drop(id)) return 0;
    return r;
  }
  return 0;
}

int mq_disconnect(MQTT_CLIENT_S* c) {
  if (!c) return -2;
  if (c->online) {
    if (mqtt_packet_disconnect(&c->broker) != 1) {
      PR_ERR("mqtt_disconnect error");
      return -1;
    }
  }
  c->online = 0;
  sdk_sleep_ms(500);
  PR_NOTICE("disconnect mqtt");
  return 0;
}

int mqtt_get_socket_fd(MQTT_CLIENT_S* c) {
  if (!c) {
    PR_ERR("NULL input");
    return -1;
  }
  return c->fd.load();
}

int mqtt_book_wakeup_topic(MQTT_CLIENT_S* c, const char* topic) {
  if (!c || !topic) return -1;
  uint16_t id = 0;
  std::string t1;
  {
    std::lock_guard<std::mutex> lk(c->state_mu);
    t1 = c->topic1;
  }
  PR_DEBUG("unscribe:%s", t1.c_str());
  int r = mqtt_packet_unsubscribe(&c->broker, t1.c_str(), &id);
  if (r != 1) PR_ERR("unsubscribe %s err %d ", t1.c_str(), r);
  r = mqtt_packet_subscribe(&c->broker, topic, &id);
  PR_DEBUG("subscribe %s return %d ", topic, r);
  return r == 1 ? 0 : -1;
}

int mqtt_book_additional_topic(MQTT_CLIENT_S* c, const char* topic) {
  if (!c || !topic) return -1;
  {
    std::lock_guard<std::mutex> lk(c->state_mu);
    if (!c->topic2.empty()) return -1;
    c->topic2 = topic;
  }
  uint16_t id = 0;
  int r = mqtt_packet_subscribe(&c->broker, topic, &id);
  PR_DEBUG("subscribe new topic %s return %d ", topic, r);
  return r == 1 ? 0 : -1;
}

int mqtt_add_topic_without_subcribe(MQTT_CLIENT_S* c, const char* topic) {
  if (!c || !topic) {
    PR_ERR("NULL input");
    return -1;
  }
  std::lock_guard<std::mutex> lk(c->state_mu);
  if (!c->topic2.empty()) return -1;
  c->topic2 = topic;
  PR_DEBUG("add new topic %s ", topic);
  return 0;
}

int mqtt_send_ping_now(MQTT_CLIENT_S* c) {
  return c && mqtt_packet_pingreq(&c->broker) == 1 ? 0 : -1;
}

int mqtt_close_link(MQTT_CLIENT_S* c) {
  if (!c) return -1;
  mq_request_close(c, mq_socket_link(c));  // the task sees the failed read and closes
  return 0;
}

// The task's waits are bounded (connect, TLS handshake, reads, sleeps all look at quit), so the
// quitting caller waits for the task to let go of the handle, and only then may free it.
int mqtt_client_quit(MQTT_CLIENT_S* c) {
  if (!c) return -2;
  PR_NOTICE("mqtt_client_quit quit : mqtt close");
  {
    std::lock_guard<std::mutex> lk(c->sleep_mu);
    c->quit = true;
  }
  c->sleep_cv.notify_all();
  mqtt_close_link(c);
  if (c->running && !mq_on_task_thread(c)) {
    std::unique_lock<std::mutex> lk(c->sleep_mu);
    c->sleep_cv.wait(lk, [c] { return c->task_done; });
  }
  PR_DEBUG("mqtt real status:%u", c->state.load());
  return 0;
}

int mqtt_client_release(MQTT_CLIENT_S* c) {
  if (!c) return -2;
  if (mq_on_task_thread(c)) {
    PR_ERR("mqtt_client_release: not from the connection task itself");
    return -1;
  }
  mqtt_client_quit(c);
  if (c->thread) DeleteThrdHandle(c->thread);  // the thread layer ends and reaps it
  c->thread = nullptr;
  mq_timers_release(c);
  mq_socket_release(c);
  delete c;
  return 0;
}

uint32_t mqtt_client_state(MQTT_CLIENT_S* c) {
  return c ? c->state.load() : MQTT_QUIT_FINISH;
}
uint32_t mqtt_client_fail_cnt(MQTT_CLIENT_S* c) {
  return c ? c->fail_cnt.load() : 0;
}
