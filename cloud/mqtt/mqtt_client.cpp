#include "cloud/mqtt/mqtt_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt/mqtt_transport.h"
#include "cloud/port/sdk_port.h"

// The connection task owns the socket: only its thread reads, closes and frees it. Other
// threads write under the send mutex and, to end a link, only shut the socket down and let
// the task see the failed read. Response, keep-alive and QoS 1 expiry are deadlines the task
// checks between reads, so no timer thread closes a descriptor under a blocked read.

namespace {

const uint32_t kQos1Slots = 8;
const uint32_t kQos1DefaultTimeoutS = 15;
const uint32_t kQos1TickMs = 500;
const uint32_t kBackoffCapMs = 300000;
const int kKeepIdle = 102, kKeepIntvl = 5, kKeepCnt = 1;

std::atomic<MQ_RESOLVE_FN> g_resolver{nullptr};
std::atomic<MQ_RANDOM_FN> g_random{nullptr};
std::atomic<uint32_t> g_resp_timeout_ms{42000};

int default_resolve(const char* host, uint32_t* addr) {
  struct addrinfo hints {
  }, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -3000;
  *addr = ((struct sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return 0;
}

struct Qos1Slot {
  bool used = false;
  uint16_t id = 0;
  MQ_PUB_CB cb = nullptr;
  void* prv = nullptr;
  uint64_t sent_ms = 0;
  uint32_t to_s = 0;
};

}  // namespace

struct mqtt_client_s {
  MQTT_BROKER_S broker{};
  uint32_t tls = 0;
  MqTransport* tp = nullptr;  // TLS or plain transport over the socket
  std::atomic<int> fd{-1};
  uint32_t server_ip = 0;
  uint16_t port = 0;

  MQ_DATA_RECV_CB recv_cb = nullptr;
  MQ_CONNED_CB conn_cb = nullptr;
  MQ_DISCONN_CB disconn_cb = nullptr;
  MQ_CONN_DENY_CB deny_cb = nullptr;
  MQ_PERMIT_CONN_CB permit_cb = nullptr;
  MQ_BEFORE_CONN_CB before_cb = nullptr;

  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;

  std::mutex state_mu;  // state, online, topics
  std::atomic<uint32_t> state{MQTT_GET_SERVER_ADDR};
  std::atomic<int> online{0};

  std::mutex send_mu;  // send_enabled and every write
  bool send_enabled = false;

  std::vector<std::string> hosts;
  uint8_t host_idx = 0;
  uint8_t retry_cnt = 0;
  uint8_t deny_cnt = 0;
  std::string topic1, topic2;

  std::vector<uint8_t> rx;  // bytes received and not yet handled

  std::mutex table_mu;  // QoS 1 table
  Qos1Slot slots[kQos1Slots];
  uint32_t qos1_to_cnt = 0;

  std::atomic<uint32_t> fail_cnt{0};
  uint64_t resp_deadline = 0;  // 0: response timer stopped
  uint64_t ping_due = 0;       // 0: keep-alive not armed
  uint64_t next_qos_tick = 0;
  std::atomic<bool> close_req{false};
};

void mqtt_set_resolver(MQ_RESOLVE_FN fn) {
  g_resolver = fn;
}
void mqtt_set_backoff_random(MQ_RANDOM_FN fn) {
  g_random = fn;
}
void mqtt_set_response_timeout_ms(uint32_t ms) {
  g_resp_timeout_ms = ms ? ms : 42000;
}

uint32_t mqtt_backoff_ms(uint32_t fail_cnt) {
  uint32_t bound = 1000 * fail_cnt + 5000;
  MQ_RANDOM_FN fn = g_random.load();
  uint32_t r = fn ? fn(bound) : sdk_random_u32() % bound;
  uint64_t ms = (uint64_t)(r % bound) + 1000;
  return ms > kBackoffCapMs ? kBackoffCapMs : (uint32_t)ms;
}

namespace {

// ---- writing -------------------------------------------------------------------------

int raw_send(MQTT_CLIENT_S* c, const void* buf, unsigned n) {
  if (!c->tp) {
    PR_ERR("err");
    return -1;
  }
  return c->tp->write(c->tp, (const uint8_t*)buf, n);
}

int mq_send(void* info, const void* buf, unsigned n) {
  auto* c = static_cast<MQTT_CLIENT_S*>(info);
  if (!c) return -1;
  std::lock_guard<std::mutex> lk(c->send_mu);
  if (!c->send_enabled) {
    PR_ERR("mqtt is close. should not be here....");
    return -1;
  }
  return raw_send(c, buf, n);
}

// ---- sleeping, interruptible by quit ---------------------------------------------------

void task_sleep(MQTT_CLIENT_S* c, uint32_t ms) {
  std::unique_lock<std::mutex> lk(c->sleep_mu);
  c->sleep_cv.wait_for(lk, std::chrono::milliseconds(ms), [c] { return c->quit.load(); });
}

// ---- QoS 1 table ----------------------------------------------------------------------

struct Completion {
  MQ_PUB_CB cb;
  void* prv;
  int rc;
};

void run_completions(std::vector<Completion>& done) {
  for (auto& d : done)
    if (d.cb) d.cb(d.rc, d.prv);
  done.clear();
}

void fail_all_slots(MQTT_CLIENT_S* c) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lk(c->table_mu);
    for (uint32_t i = 0; i < kQos1Slots; i++) {
      if (!c->slots[i].used) continue;
      PR_DEBUG("reset use table:%u", i);
      done.push_back({c->slots[i].cb, c->slots[i].prv, OPRT_MQ_QOS1_TIMEOUT});
      c->slots[i] = Qos1Slot{};
    }
  }
  run_completions(done);
}

// ---- close path ------------------------------------------------------------------------

void mq_close(MQTT_CLIENT_S* c) {
  PR_DEBUG("close mqtt");
  {
    std::lock_guard<std::mutex> lk(c->send_mu);
    c->send_enabled = false;
  }
  bool was_online;
  {
    std::lock_guard<std::mutex> lk(c->state_mu);
    was_online = c->state == MQTT_PUB_RECV;
    c->online = 0;
    c->rx.clear();
    c->resp_deadline = c->ping_due = 0;
    if (c->fd < 0) {
      if (c->state != MQTT_QUIT) c->state = MQTT_GET_SERVER_ADDR;
      return;
    }
  }
  PR_DEBUG("shutdown fd is enabled");
  {
    std::lock_guard<std::mutex> lk(c->send_mu);
    if (c->tp) {
      c->tp->close(c->tp);
      c->tp = nullptr;
    }
    int fd = c->fd.exchange(-1);
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    c->broker.socket_info = nullptr;
  }
  if (was_online && c->disconn_cb) c->disconn_cb();
  std::lock_guard<std::mutex> lk(c->state_mu);
  if (c->state != MQTT_QUIT) c->state = MQTT_SOCK_CONN;
}

void close_and_reconnect(MQTT_CLIENT_S* c) {
  PR_ERR("MQ_EXIT_ERR : mqtt close");
  mq_close(c);
}

// ---- socket ---------------------------------------------------------------------------

int open_socket(MQTT_CLIENT_S* c) {
  fail_all_slots(c);
  c->online = 0;
  c->broker.socket_info = nullptr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PR_ERR("unw_socket_create failed, errno:%d", errno);
    return -701;
  }
  int one = 1, idle = kKeepIdle, intvl = kKeepIntvl, cnt = kKeepCnt;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt)) {
    PR_ERR("fail to setsockopt keepalive, errno:%d", errno);
    close(fd);
    return -702;
  }
  // Writes never block for ever on a peer that stopped reading.
  struct timeval tv {
    10, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(c->port);
  sa.sin_addr.s_addr = c->server_ip;
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  PR_DEBUG("serverIP %s port:%d", ip, c->port);
  // Bounded connect: non-blocking, then wait up to 10 s.
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = connect(fd, (struct sockaddr*)&sa, sizeof sa);
  if (rc != 0 && errno == EINPROGRESS) {
    struct pollfd p {
      fd, POLLOUT, 0
    };
    int err = 0;
    socklen_t el = sizeof err;
    if (poll(&p, 1, 10000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0)
      rc = 0;
  }
  fcntl(fd, F_SETFL, fl);
  if (rc != 0) {
    close(fd);
    return -703;
  }
  MqTransport* tp =
      c->tls ? mq_transport_tls(fd, c->hosts[c->host_idx].c_str(), 10000) : mq_transport_plain(fd);
  if (!tp) {
    PR_ERR("vexo_tls_connect error:%d", -1);
    close(fd);
    return -1;
  }
  if (c->tls)
    PR_DEBUG("mqtt over TLS is enabled. Host:%s Port:%d", c->hosts[c->host_idx].c_str(), c->port);
  std::lock_guard<std::mutex> lk(c->send_mu);
  c->fd = fd;
  c->tp = tp;
  c->broker.socket_info = c;
  c->send_enabled = true;
  return 0;
}

// Reads what is there (waiting at most wait_ms) into the receive buffer. 1 data, 0 nothing
// yet, -1 link closed or failed.
int read_some(MQTT_CLIENT_S* c, int wait_ms) {
  MqTransport* tp = c->tp;
  if (!tp) return -1;
  if (!tp->pending(tp)) {
    struct pollfd p {
      c->fd.load(), POLLIN, 0
    };
    int r = poll(&p, 1, wait_ms < 0 ? 0 : wait_ms);
    if (r == 0) return 0;
    if (r < 0) return errno == EINTR ? 0 : -1;
  }
  uint8_t buf[2048];
  int n = tp->read(tp, buf, sizeof buf);
  if (n == MQ_TP_WANT) return 0;
  if (n <= 0) {
    PR_ERR("__mq_recv err op_ret:%d recv_len:%d", n, 0);
    return -1;
  }
  c->rx.insert(c->rx.end(), buf, buf + n);
  return 1;
}

// Waits for one whole packet until the deadline. 1 packet at the buffer start, 0 timed out,
// -1 link failed or the packet is over the size limit.
int wait_packet(MQTT_CLIENT_S* c, uint64_t deadline) {
  for (;;) {
    int64_t total = mqtt_packet_total_len(c->rx.data(), (uint32_t)c->rx.size());
    if (total < 0 || total > (int64_t)MQTT_MAX_RECV_PACKET) {
      PR_ERR("__mq_conn_recv err:%d", -1);
      return -1;
    }
    if (total > 0 && (int64_t)c->rx.size() >= total) return 1;
    if (c->quit || c->close_req) return -1;
    uint64_t now = sdk_tick_ms();
    if (now >= deadline) return 0;
    uint64_t wait = deadline - now;
    if (read_some(c, (int)(wait > 200 ? 200 : wait)) < 0) return -1;
  }
}

void drop_front(MQTT_CLIENT_S* c, size_t n) {
  c->rx.erase(c->rx.begin(), c->rx.begin() + (ptrdiff_t)n);
}

// ---- packets while online --------------------------------------------------------------

bool topic_accepted(MQTT_CLIENT_S* c, const uint8_t* t, uint16_t tl) {
  std::lock_guard<std::mutex> lk(c->state_mu);
  for (const std::string* s : {&c->topic1, &c->topic2})
    if (!s->empty() && s->size() == tl && strncasecmp(s->data(), (const char*)t, tl) == 0)
      return true;
  return false;
}

void handle_puback(MQTT_CLIENT_S* c, uint16_t id) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lk(c->table_mu);
    for (auto& s : c->slots)
      if (s.used && s.id == id) {
        done.push_back({s.cb, s.prv, 0});
        s = Qos1Slot{};
        c->qos1_to_cnt = 0;
        break;
      }
  }
  run_completions(done);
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

// Handles every whole packet in the buffer. -1 when the link must be closed.
int handle_packets(MQTT_CLIENT_S* c) {
  for (;;) {
    int64_t total = mqtt_packet_total_len(c->rx.data(), (uint32_t)c->rx.size());
    if (total < 0 || total > (int64_t)MQTT_MAX_RECV_PACKET) {
      PR_ERR("__mq_conn_recv err:%d", -1);
      return -1;
    }
    if (total == 0 || (int64_t)c->rx.size() < total) return 0;
    std::vector<uint8_t> pkt(c->rx.begin(), c->rx.begin() + total);
    drop_front(c, (size_t)total);
    uint32_t n = (uint32_t)total;
    switch (MQTTParseMessageType(pkt.data())) {
      case MQTT_MSG_PUBACK:
        handle_puback(c, mqtt_packet_msg_id(pkt.data(), n));
        break;
      case MQTT_MSG_PINGRESP:
        c->fail_cnt = c->fail_cnt >> 2;
        PR_DEBUG("ping respond. update fail_cnt:%u time %u", c->fail_cnt.load(), sdk_time_s());
        c->ping_due = sdk_tick_ms() + (uint64_t)c->broker.alive * 1000;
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

void expire_qos1(MQTT_CLIENT_S* c) {
  std::vector<Completion> done;
  bool close_link = false;
  uint64_t now = sdk_tick_ms();
  {
    std::lock_guard<std::mutex> lk(c->table_mu);
    for (auto& s : c->slots) {
      if (!s.used || now - s.sent_ms < (uint64_t)s.to_s * 1000) continue;
      PR_ERR("qos1 package timeout. cnt:%u", c->qos1_to_cnt);
      done.push_back({s.cb, s.prv, OPRT_MQ_QOS1_TIMEOUT});
      s = Qos1Slot{};
      if (++c->qos1_to_cnt >= 3) {
        c->qos1_to_cnt = 0;
        close_link = true;
      }
      break;  // one slot per tick
    }
  }
  run_completions(done);
  if (close_link) c->close_req = true;
}

// Online: reads, dispatches, pings and expires until the link ends.
void run_online(MQTT_CLIENT_S* c) {
  uint64_t alive_ms = (uint64_t)c->broker.alive * 1000;
  c->ping_due = sdk_tick_ms() + alive_ms;
  c->next_qos_tick = sdk_tick_ms() + kQos1TickMs;
  while (!c->quit && !c->close_req) {
    uint64_t now = sdk_tick_ms();
    if (now >= c->next_qos_tick) {
      expire_qos1(c);
      c->next_qos_tick = now + kQos1TickMs;
    }
    if (c->resp_deadline && now >= c->resp_deadline) {
      PR_ERR("respond timeout -->>");
      break;
    }
    if (c->ping_due && now >= c->ping_due) {
      PR_DEBUG("mqtt_ping -->>");
      c->ping_due = 0;
      c->resp_deadline = now + g_resp_timeout_ms;
      if (mqtt_packet_pingreq(&c->broker) != 1) PR_ERR("mqtt_ping error,errno:%d", errno);
    }
    uint64_t wake = c->next_qos_tick;
    if (c->resp_deadline && c->resp_deadline < wake) wake = c->resp_deadline;
    if (c->ping_due && c->ping_due < wake) wake = c->ping_due;
    now = sdk_tick_ms();
    int r = read_some(c, wake > now ? (int)(wake - now) : 0);
    if (r < 0) break;
    if (r == 0) continue;
    if (c->resp_deadline) {
      // Any data from the broker answers a pending ping; keep pinging on schedule.
      c->resp_deadline = 0;
      if (!c->ping_due) c->ping_due = sdk_tick_ms() + alive_ms;
    }
    if (handle_packets(c) < 0) break;
  }
}

// ---- connection steps -------------------------------------------------------------------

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
  MQ_RESOLVE_FN fn = g_resolver.load();
  for (size_t k = 0; k < c->hosts.size() && !c->quit; k++) {
    uint8_t i = (uint8_t)((c->host_idx + k) % c->hosts.size());
    uint32_t ip = 0;
    int rc = fn ? fn(c->hosts[i].c_str(), &ip) : default_resolve(c->hosts[i].c_str(), &ip);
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

// CONNECT .. SUBACK. 0 online, -1 failure (close path and back-off).
int handshake(MQTT_CLIENT_S* c) {
  if (c->before_cb) c->before_cb();
  uint64_t deadline = sdk_tick_ms() + g_resp_timeout_ms;
  c->state = MQTT_CONNECT_ACK;
  mqtt_packet_connect(&c->broker);
  int r = wait_packet(c, deadline);
  if (r <= 0) {
    PR_ERR(r == 0 ? "respond timeout -->>" : "__mq_logic_conn_proc err:%d", -1);
    return -1;
  }
  if (MQTTParseMessageType(c->rx.data()) != MQTT_MSG_CONNACK || c->rx.size() < 4) {
    PR_ERR("msg_ack_type:%d.recv:%d", MQTT_MSG_CONNACK, c->rx[0]);
    return -1;
  }
  uint8_t code = c->rx[3];
  drop_front(c, (size_t)mqtt_packet_total_len(c->rx.data(), (uint32_t)c->rx.size()));
  if (code != 0) {
    PR_ERR("mqtt connect respond err data:%d", code);
    c->deny_cnt++;
    if (c->deny_cb) c->deny_cb(c->deny_cnt);
    return -1;
  }
  c->deny_cnt = 0;
  if (!permitted(c)) return -1;
  c->state = MQTT_SUBSCRIBE;
  PR_DEBUG("mqtt socket connect success. begin to subscribe \n");
  const char* topics[2];
  int cnt = 0;
  {
    std::lock_guard<std::mutex> lk(c->state_mu);
    topics[cnt++] = c->topic1.c_str();
    if (!c->topic2.empty()) topics[cnt++] = c->topic2.c_str();
    uint16_t id = 0;
    // Built under the state lock (topics are copies that a booking may replace).
    std::vector<std::string> keep(topics, topics + cnt);
    const char* tp[2] = {keep[0].c_str(), cnt > 1 ? keep[1].c_str() : nullptr};
    r = mqtt_multi_topics_subscribe(&c->broker, cnt, tp, &id);
  }
  if (r != 1) {
    PR_ERR("ret:%d.", r);
    return -1;
  }
  // A silent broker is not waited for ever: the response time-out covers SUBACK too.
  c->state = MQTT_SUBSCRIBE_ACK;
  deadline = sdk_tick_ms() + g_resp_timeout_ms;
  r = wait_packet(c, deadline);
  if (r <= 0) {
    PR_ERR("subscribe %s", r == 0 ? "timed out" : "failed");
    return -1;
  }
  if (MQTTParseMessageType(c->rx.data()) != MQTT_MSG_SUBACK) {
    PR_ERR("msg_ack_type:%d.recv:%d", MQTT_MSG_SUBACK, c->rx[0]);
    return -1;
  }
  size_t total = (size_t)mqtt_packet_total_len(c->rx.data(), (uint32_t)c->rx.size());
  for (size_t i = 4; i < total; i++)
    if (c->rx[i] == 0x80) PR_ERR("subscription %u refused by the broker", (unsigned)(i - 4));
  drop_front(c, total);  // later bytes stay for the online loop
  return 0;
}

void task(MQTT_CLIENT_S* c, std::string name) {
  prctl(PR_SET_NAME, name.substr(0, 15).c_str());
  PR_DEBUG("%s start", name.c_str());
  while (!c->quit) {
    if (c->state == MQTT_GET_SERVER_ADDR || c->state == MQTT_SOCK_CONN) {
      if (!permitted(c)) goto backoff;
      if (c->state == MQTT_GET_SERVER_ADDR) {
        if (!resolve(c)) continue;
        c->state = MQTT_SOCK_CONN;
        if (!permitted(c)) goto backoff;
      }
      int rc = open_socket(c);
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
      c->state = MQTT_PUB_RECV;
      c->close_req = false;
      PR_NOTICE("mqtt subscribe success");
      c->online = 1;
      if (c->conn_cb) c->conn_cb();
      if (handle_packets(c) == 0) run_online(c);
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
  fail_all_slots(c);
  PR_DEBUG("quit mqtt while loop.");
  c->state = MQTT_QUIT_FINISH;
}

}  // namespace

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
  for (uint8_t i = 0; i < host_cnt; i++) c->hosts.emplace_back(hosts[i]);
  c->port = port;
  c->tls = enable_tls ? 1 : 0;
  c->recv_cb = recv_cb;
  c->topic1 = mqc_if->subcribe_topic;
  mqtt_broker_init(&c->broker, mqc_if->client_id);
  mqtt_broker_set_auth(&c->broker, mqc_if->user_name, mqc_if->passwd);
  mqtt_broker_set_keepalive(&c->broker, keepalive ? keepalive : 60);
  c->broker.send = mq_send;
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
  c->thread = std::thread(task, c, std::string(name));
  return 0;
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
  int slot = -1;
  {
    // The slot is reserved before the write so a PUBACK that arrives before this call
    // returns finds it; with all slots busy nothing is sent.
    std::lock_guard<std::mutex> lk(c->table_mu);
    {
      std::lock_guard<std::mutex> sl(c->send_mu);
      mqtt_next_msg_id(&c->broker, 1, &id);
    }
    if (cb) {
      for (uint32_t i = 0; i < kQos1Slots; i++)
        if (!c->slots[i].used) {
          slot = (int)i;
          break;
        }
      if (slot < 0) {
        PR_ERR("can't find  free mqmde");
        return -1;
      }
      c->slots[slot] =
          Qos1Slot{true, id, cb, prv_data, sdk_tick_ms(), to_s ? to_s : kQos1DefaultTimeoutS};
    }
  }
  int r = mqtt_packet_publish(&c->broker, topic, data, len, 0, 1, id);
  if (r < 0) {
    PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", r, errno);
    if (slot >= 0) {
      std::lock_guard<std::mutex> lk(c->table_mu);
      if (c->slots[slot].used && c->slots[slot].id == id) c->slots[slot] = Qos1Slot{};
    }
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
  c->close_req = true;
  std::lock_guard<std::mutex> lk(c->send_mu);
  int fd = c->fd.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);  // the task sees the failed read and closes
  return 0;
}

int mqtt_client_quit(MQTT_CLIENT_S* c) {
  if (!c) return -2;
  PR_NOTICE("mqtt_client_quit quit : mqtt close");
  {
    std::lock_guard<std::mutex> lk(c->sleep_mu);
    c->quit = true;
  }
  c->sleep_cv.notify_all();
  mqtt_close_link(c);
  if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id()) c->thread.join();
  PR_DEBUG("mqtt real status:%u", c->state.load());
  return 0;
}

int mqtt_client_release(MQTT_CLIENT_S* c) {
  if (!c) return -2;
  mqtt_client_quit(c);
  if (c->thread.joinable()) c->thread.detach();  // only when called from the task itself
  delete c;
  return 0;
}

uint32_t mqtt_client_state(MQTT_CLIENT_S* c) {
  return c ? c->state.load() : MQTT_QUIT_FINISH;
}
uint32_t mqtt_client_fail_cnt(MQTT_CLIENT_S* c) {
  return c ? c->fail_cnt.load() : 0;
}
