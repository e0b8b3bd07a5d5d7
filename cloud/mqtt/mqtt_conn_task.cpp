// The connection task of one MQTT handle: resolve, connect, CONNECT and SUBSCRIBE, then online
// (reads and dispatch) until the link ends, then back off and reconnect. Its timers: the
// response time-out and the QoS 1 expiry on "sys_timer", the keep-alive ping on "cmmod".
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cloud/mqtt/mqtt_client_internal.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"

namespace {

constexpr uint32_t kQos1TickMs = 500;
constexpr uint32_t kBackoffCapMs = 300000;
constexpr uint32_t kDefaultResponseTimeoutMs = 42000;
constexpr int kReadWaitMs = 1000;  // how often an idle online loop looks at quit
constexpr int kPingAttempts = 3;

std::atomic<MQ_RANDOM_FN> g_random{nullptr};
std::atomic<MQ_ALIVE_START_FN> g_alive_start{nullptr};
std::atomic<uint32_t> g_resp_timeout_ms{kDefaultResponseTimeoutMs};
thread_local const MQTT_CLIENT_S* t_task_client = nullptr;

// ---- timers ----

void resp_timer_start(MQTT_CLIENT_S* c) {
  const uint32_t ms = g_resp_timeout_ms;
  c->resp_gen = mq_socket_link(c);
  c->resp_deadline = sdk_tick_ms() + ms;
  sys_start_timer(c->resp_timer, ms, TIMER_ONCE);
}

void resp_timer_stop(MQTT_CLIENT_S* c) {
  c->resp_deadline = 0;
  sys_stop_timer(c->resp_timer);
}

// No answer in time: the link is closed and the task reconnects.
void resp_tm_cb(TIMER_ID, void* arg) {
  auto* c = static_cast<MQTT_CLIENT_S*>(arg);
  const uint64_t due = c->resp_deadline;
  // Stopped, or started again, as it fired.
  if (!due || sdk_tick_ms() < due) return;
  PR_ERR("respond timeout -->>");
  mq_request_close(c, c->resp_gen);
  PR_ERR("respond timeout <<--");
}

// At most one QoS 1 publish expires a tick; the third in a row ends the link.
void pub_ack_timeout_proc(TIMER_ID, void* arg) {
  auto* c = static_cast<MQTT_CLIENT_S*>(arg);
  const uint32_t gen = mq_socket_link(c);
  if (c->qos1.expire(sdk_tick_ms())) mq_request_close(c, gen);
}

// Arms the next ping. Not 0: the link has no keep-alive and is to be closed, or a dead broker
// would go unnoticed.
int alive_start(MQTT_CLIENT_S* c) {
  MQ_ALIVE_START_FN fn = g_alive_start.load();
  if (!fn) fn = cmmod_start_tm_msg;
  int r = fn(c->alive_tm, static_cast<uint32_t>(c->broker.alive) * 1000, TIMER_ONCE);
  if (r != 0) PR_ERR("module_start_tm_msg err op_ret:%d", r);
  return r;
}

// The keep-alive ping, on "cmmod". A delivery that was queued as the link ended finds it
// offline and sends nothing: a PINGREQ before the next CONNECT would be a protocol error.
void alive_tm_msg_cb(TM_MSG_S* tm) {
  auto* c = static_cast<MQTT_CLIENT_S*>(tm->data);
  if (!c->online) return;
  PR_DEBUG("mqtt_ping -->>");
  resp_timer_start(c);
  for (int i = 0; i < kPingAttempts; i++) {
    errno = 0;
    if (mqtt_packet_pingreq(&c->broker) == 1) break;
    PR_ERR("mqtt_ping error,errno:%d", errno);
    if (errno != ENOMEM && errno != ENOBUFS) break;  // only a lack of memory passes
  }
  PR_DEBUG("mqtt_ping <<--");
}

// Sleeps, interruptible by quit; old links are looked after meanwhile.
void task_sleep(MQTT_CLIENT_S* c, uint32_t ms) {
  constexpr uint32_t kTendMs = 200;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(c->sleep_mu);
  for (;;) {
    lock.unlock();
    const bool tend = mq_socket_tend_old(c);
    lock.lock();
    auto until = end;
    if (tend)
      until = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(kTendMs));
    if (c->sleep_cv.wait_until(lock, until, [c] { return c->quit.load(); })) return;
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

// ---- close path ----

void mq_close(MQTT_CLIENT_S* c) {
  PR_DEBUG("close mqtt");
  mq_socket_disable_send(c);
  c->qos1.set_online(false);
  resp_timer_stop(c);
  cmmod_stop_tm_msg(c->alive_tm);
  bool was_online;
  {
    std::lock_guard lock(c->state_mu);
    was_online = c->state == MQTT_PUB_RECV;
    c->online = 0;
    c->rx.clear();
    c->skip_left = 0;
    if (c->fd < 0) {
      if (c->state != MQTT_QUIT) c->state = MQTT_GET_SERVER_ADDR;
      return;
    }
  }
  PR_DEBUG("shutdown fd is enabled");
  mq_socket_close(c);
  if (was_online && c->disconn_cb) c->disconn_cb();
  std::lock_guard lock(c->state_mu);
  if (c->state != MQTT_QUIT) c->state = MQTT_SOCK_CONN;
}

void close_and_reconnect(MQTT_CLIENT_S* c) {
  PR_ERR("MQ_EXIT_ERR : mqtt close");
  mq_close(c);
}

// ---- packets while online ----

bool topic_accepted(MQTT_CLIENT_S* c, const uint8_t* t, uint16_t tl) {
  std::lock_guard lock(c->state_mu);
  for (const std::string* s : {&c->topic1, &c->topic2})
    if (!s->empty() && s->size() == tl &&
        strncasecmp(s->data(), reinterpret_cast<const char*>(t), tl) == 0)
      return true;
  return false;
}

void handle_publish(MQTT_CLIENT_S* c, const uint8_t* p, uint32_t n) {
  uint8_t qos = MQTTParseMessageQos(p);
  if (qos == 2) {
    PR_ERR("do't support qos == 2 publish message");
    return;
  }
  if (qos == 1 && mqtt_packet_puback(&c->broker, mqtt_packet_msg_id(p, n)) != 1) {
    PR_ERR("send mqtt publish ack error");
    return;
  }
  const uint8_t* t = nullptr;
  const uint8_t* pl = nullptr;
  uint16_t tl = mqtt_publish_topic_ptr(p, n, &t);
  uint32_t pll = mqtt_publish_payload_ptr(p, n, &pl);
  if (!t || !tl || !pl || !pll || !topic_accepted(c, t, tl)) return;
  // The callback gets its own NUL-terminated copy.
  std::vector<uint8_t> copy(pl, pl + pll);
  copy.push_back(0);
  if (c->recv_cb) c->recv_cb(copy.data(), pll);
}

// Handles every whole packet in rx. -1 when the link must be closed.
int handle_packets(MQTT_CLIENT_S* c) {
  for (;;) {
    int64_t total = mqtt_packet_total_len(c->rx.data(), static_cast<uint32_t>(c->rx.size()));
    if (total < 0) {
      PR_ERR("__mq_conn_recv err:%d", -1);
      return -1;
    }
    // One oversized message costs itself, not the link: it is refused and its bytes skipped.
    if (total > static_cast<int64_t>(MQTT_MAX_RECV_PACKET)) {
      if (mq_socket_refuse_oversized(c, total)) continue;
      return 0;
    }
    if (total == 0 || static_cast<int64_t>(c->rx.size()) < total) return 0;
    std::vector<uint8_t> pkt(c->rx.begin(), c->rx.begin() + total);
    mq_socket_drop(c, static_cast<size_t>(total));
    uint32_t n = static_cast<uint32_t>(total);
    switch (MQTTParseMessageType(pkt.data())) {
      case MQTT_MSG_PUBACK:
        c->qos1.ack(mqtt_packet_msg_id(pkt.data(), n));
        break;
      case MQTT_MSG_PINGRESP:
        // The read that brought it has stopped the response timer and armed the next ping.
        c->fail_cnt = c->fail_cnt >> 2;
        PR_DEBUG("ping respond. update fail_cnt:%u time %u", c->fail_cnt.load(), sdk_time_s());
        break;
      case MQTT_MSG_PUBLISH:
        handle_publish(c, pkt.data(), n);
        break;
      case MQTT_MSG_SUBACK:
      case MQTT_MSG_UNSUBACK:
        break;  // answers to later bookings
      default:
        PR_ERR("unexpected packet type 0x%x", pkt[0]);
        c->rx.clear();
        return 0;
    }
  }
}

// Online: reads and dispatches until the link ends (a failed read, a close asked, quit).
void run_online(MQTT_CLIENT_S* c) {
  while (!c->quit && !c->close_req) {
    int r = mq_socket_read(c, kReadWaitMs);
    if (r < 0) break;
    if (r == 0) continue;
    if (c->resp_deadline) {
      // Any data from the broker answers a pending ping, the PINGRESP and any other: the next
      // ping is armed here, or a link whose answer was other data would ping no more.
      resp_timer_stop(c);
      if (alive_start(c) != 0) break;
    }
    if (handle_packets(c) < 0) break;
  }
}

// ---- connection steps ----

// Asks the permit callback before a step: true to go on, false to back off.
bool permitted(MQTT_CLIENT_S* c) {
  while (c->permit_cb && !c->quit) {
    int r = c->permit_cb();
    if (r == 0) {
      PR_DEBUG("mqtt task is not permit to execute. random sleep..");
      return false;
    }
    if (r != -1) return true;
    PR_DEBUG("mqtt task is not permit to execute. short sleep..");
    task_sleep(c, 1000);
  }
  return !c->quit;
}

bool resolve(MQTT_CLIENT_S* c) {
  for (size_t k = 0; k < c->hosts.size() && !c->quit; k++) {
    uint8_t i = static_cast<uint8_t>((c->host_idx + k) % c->hosts.size());
    uint32_t ip = 0;
    int rc = mq_socket_resolve(c->hosts[i].c_str(), &ip);
    if (rc == 0) {
      PR_DEBUG("select mqtt host:%s", c->hosts[i].c_str());
      c->host_idx = i;
      c->server_ip = ip;
      return true;
    }
    PR_ERR("resolve mqtt host Fail:%s erro:%d", c->hosts[i].c_str(), rc);
    task_sleep(c, 1000);
  }
  c->host_idx = 0;
  return false;
}

// A fresh link: what was in flight on the last one has failed, and a close asked of the last
// one (three QoS 1 time-outs, a time-out, a caller) is done; left set, it would end every later
// handshake.
int connect_socket(MQTT_CLIENT_S* c) {
  c->qos1.fail_all();
  c->online = 0;
  mq_socket_new_link(c);
  return mq_socket_open(c);
}

// CONNECT .. SUBACK. 0 online, -1 failure (close path and back-off).
int handshake(MQTT_CLIENT_S* c) {
  resp_timer_start(c);
  if (c->before_cb) c->before_cb();
  c->state = MQTT_CONNECT_ACK;
  mqtt_packet_connect(&c->broker);
  int r = mq_socket_wait_packet(c);
  if (r <= 0) {
    PR_ERR("__mq_logic_conn_proc err:%d", -1);
    return -1;
  }
  if (MQTTParseMessageType(c->rx.data()) != MQTT_MSG_CONNACK || c->rx.size() < 4) {
    PR_ERR("msg_ack_type:%d.recv:%d", MQTT_MSG_CONNACK, c->rx[0]);
    return -1;
  }
  uint8_t code = c->rx[3];
  mq_socket_drop(c, static_cast<size_t>(
                        mqtt_packet_total_len(c->rx.data(), static_cast<uint32_t>(c->rx.size()))));
  if (code != 0) {
    PR_ERR("mqtt connect respond err data:%d", code);
    c->deny_cnt++;
    if (c->deny_cb) c->deny_cb(c->deny_cnt);
    return -1;
  }
  c->deny_cnt = 0;
  resp_timer_stop(c);
  if (!permitted(c)) return -1;
  c->state = MQTT_SUBSCRIBE;
  resp_timer_start(c);
  PR_DEBUG("mqtt socket connect success. begin to subscribe \n");
  {
    // Copies taken under the state lock: a booking may replace the topics meanwhile.
    std::lock_guard lock(c->state_mu);
    std::vector<std::string> keep{c->topic1};
    if (!c->topic2.empty()) keep.push_back(c->topic2);
    const char* tp[2] = {keep[0].c_str(), keep.size() > 1 ? keep[1].c_str() : nullptr};
    uint16_t id = 0;
    r = mqtt_multi_topics_subscribe(&c->broker, static_cast<int>(keep.size()), tp, &id);
  }
  if (r != 1) {
    PR_ERR("ret:%d.", r);
    return -1;
  }
  // A silent broker is not waited for ever: the response timer runs on until SUBACK.
  c->state = MQTT_SUBSCRIBE_ACK;
  r = mq_socket_wait_packet(c);
  if (r <= 0) {
    PR_ERR("subscribe failed");
    return -1;
  }
  if (MQTTParseMessageType(c->rx.data()) != MQTT_MSG_SUBACK) {
    PR_ERR("msg_ack_type:%d.recv:%d", MQTT_MSG_SUBACK, c->rx[0]);
    return -1;
  }
  size_t total =
      static_cast<size_t>(mqtt_packet_total_len(c->rx.data(), static_cast<uint32_t>(c->rx.size())));
  for (size_t i = 4; i < total; i++)
    if (c->rx[i] == 0x80)
      PR_ERR("subscription %u refused by the broker", static_cast<unsigned>(i - 4));
  mq_socket_drop(c, total);  // later bytes stay for the online loop
  resp_timer_stop(c);
  return 0;
}

// SUBACK received: online, keep-alive armed, QoS 1 expiry running. -1 when the keep-alive cannot
// be armed: the link is closed before it counts as online.
int go_online(MQTT_CLIENT_S* c) {
  if (alive_start(c) != 0) return -1;
  c->state = MQTT_PUB_RECV;
  PR_NOTICE("mqtt subscribe success");
  {
    std::lock_guard lock(c->state_mu);
    c->online = 1;
  }
  c->qos1.set_online(true);
  if (c->conn_cb) c->conn_cb();
  if (!IsThisSysTimerRun(c->qos_timer)) sys_start_timer(c->qos_timer, kQos1TickMs, TIMER_CYCLE);
  return 0;
}

}  // namespace

int mq_timers_create(MQTT_CLIENT_S* c) {
  int r = sys_add_timer(resp_tm_cb, c, &c->resp_timer);
  if (r == 0) r = sys_add_timer(pub_ack_timeout_proc, c, &c->qos_timer);
  if (r == 0) r = cmmod_cr_tm_msg_hand(alive_tm_msg_cb, c, &c->alive_tm);
  return r;
}

void mq_timers_release(MQTT_CLIENT_S* c) {
  if (c->alive_tm) cmmod_release_tm_msg(c->alive_tm);
  if (c->qos_timer) sys_delete_timer(c->qos_timer);
  if (c->resp_timer) sys_delete_timer(c->resp_timer);
  c->alive_tm = nullptr;
  c->qos_timer = c->resp_timer = 0;
}

void mqtt_set_backoff_random(MQ_RANDOM_FN fn) {
  g_random = fn;
}

void mqtt_set_alive_starter(MQ_ALIVE_START_FN fn) {
  g_alive_start = fn;
}

void mqtt_set_response_timeout_ms(uint32_t ms) {
  g_resp_timeout_ms = ms ? ms : kDefaultResponseTimeoutMs;
}

uint32_t mqtt_backoff_ms(uint32_t fail_cnt) {
  uint32_t bound = 1000 * fail_cnt + 5000;
  MQ_RANDOM_FN fn = g_random.load();
  uint32_t r = fn ? fn(bound) : sdk_random_u32() % bound;
  uint64_t ms = static_cast<uint64_t>(r % bound) + 1000;
  return ms > kBackoffCapMs ? kBackoffCapMs : static_cast<uint32_t>(ms);
}

bool mq_on_task_thread(const MQTT_CLIENT_S* c) {
  return t_task_client == c;
}

void mq_conn_task(void* arg) {
  auto* c = static_cast<MQTT_CLIENT_S*>(arg);
  t_task_client = c;
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  PR_DEBUG("%s start", name);
  while (!c->quit) {
    if (c->state == MQTT_GET_SERVER_ADDR || c->state == MQTT_SOCK_CONN) {
      if (!permitted(c)) goto backoff;
      if (c->state == MQTT_GET_SERVER_ADDR) {
        if (!resolve(c)) continue;
        c->state = MQTT_SOCK_CONN;
        if (!permitted(c)) goto backoff;
      }
      int rc = connect_socket(c);
      if (rc != 0) {
        PR_ERR("mqtt socket connect fail. retry_cnt:%d op_ret:%d errno:%d", c->retry_cnt, rc,
               errno);
        task_sleep(c, 1000);
        if (++c->retry_cnt >= 4) c->retry_cnt = 0;
        close_and_reconnect(c);
        c->state = MQTT_GET_SERVER_ADDR;
        goto backoff;
      }
      c->retry_cnt = 0;
      c->state = MQTT_CONNECT;
      PR_DEBUG("mqtt socket create success. begin to connect");
      if (!permitted(c) || handshake(c) != 0) {
        close_and_reconnect(c);
        goto backoff;
      }
      if (go_online(c) == 0 && handle_packets(c) == 0) run_online(c);
      close_and_reconnect(c);
    }
  backoff:
    if (c->quit) break;
    c->fail_cnt++;
    uint32_t ms = mqtt_backoff_ms(c->fail_cnt);
    PR_NOTICE("mqtt fail_cnt:%u and sleeptime:%u ms", c->fail_cnt.load(), ms);
    task_sleep(c, ms);
  }
  c->state = MQTT_QUIT;
  mq_close(c);
  mq_socket_drop_old(c);
  c->qos1.fail_all();
  PR_DEBUG("quit mqtt while loop.");
  t_task_client = nullptr;
  // The last touch of the handle: the quitting thread frees it once it sees this.
  std::lock_guard lock(c->sleep_mu);
  c->state = MQTT_QUIT_FINISH;
  c->task_done = true;
  c->sleep_cv.notify_all();
}
