// One MQTT connection's handle, shared by its three parts: the socket and its transport
// (mqtt_socket.cpp), the QoS 1 publishes in flight (mqtt_qos1.cpp) and the connection task that
// connects, keeps the link and reconnects (mqtt_conn_task.cpp); the API is in mqtt_client.cpp.
//
// The connection task owns the socket: only its thread reads, closes and frees it. Other threads
// write under the send mutex, each packet whole in one write; a write cut short gives up its link,
// so no packet ever follows part of another. The response and QoS 1 timers run on "sys_timer" and
// the keep-alive on "cmmod"; to end a link they, like any other thread, ask for the close of that
// link (mq_request_close): sending stops, the task is woken and runs the close path. No other
// thread touches the descriptor, which the task may be waiting on.
//
// A link given up is ended with a FIN after its last whole packet and kept open, unread but
// drained, until the broker ends it too (or for a bounded time): a stalled broker that runs again
// then reads what was sent and answers it instead of writing into a reset connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/thread.h"
#include "base/timer/sys_timer.h"
#include "base/workq/msg_queue.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/mqtt_qos1.h"
#include "cloud/mqtt/mqtt_transport.h"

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

  THRD_HANDLE thread = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};
  std::mutex sleep_mu;  // quit's wake-up, and the task's end
  std::condition_variable sleep_cv;
  bool task_done = false;  // the task has let go of the handle

  std::mutex state_mu;  // state, online, topics
  std::atomic<uint32_t> state{MQTT_GET_SERVER_ADDR};
  std::atomic<int> online{0};

  std::mutex send_mu;  // send_enabled, torn, link_gen, close requests and every write
  bool send_enabled = false;
  bool torn = false;      // a write of this link was cut short
  uint32_t link_gen = 0;  // counts the links; a close request names the link it ends
  int wake_fd = -1;       // eventfd: a close asked wakes the task's wait on the socket

  // Links given up and still open until the broker ends them; the task's own.
  struct OldLink {
    int fd;
    uint64_t until_ms;
  };
  std::vector<OldLink> old_links;

  std::vector<std::string> hosts;
  uint8_t host_idx = 0;
  uint8_t retry_cnt = 0;
  uint8_t deny_cnt = 0;
  std::string topic1, topic2;

  std::vector<uint8_t> rx;  // bytes received and not yet handled
  uint64_t skip_left = 0;   // bytes of a refused oversized packet still to arrive and be dropped

  MqQos1Table qos1;

  std::atomic<uint32_t> fail_cnt{0};
  std::atomic<bool> close_req{false};

  // Response timer (once, "sys_timer"): CONNACK, SUBACK and ping answers. Its deadline tells a
  // time-out that is due from one that fired as the timer was stopped or started again.
  TIMER_ID resp_timer = 0;
  std::atomic<uint64_t> resp_deadline{0};  // 0: stopped
  std::atomic<uint32_t> resp_gen{0};       // the link it watches
  // QoS 1 expiry (cyclic 500 ms, "sys_timer") and keep-alive (a timer message of "cmmod").
  TIMER_ID qos_timer = 0;
  TM_MSG_S* alive_tm = nullptr;
};

// ---- socket and transport (mqtt_socket.cpp) ----

// The handle's wake-up descriptor. 0, or -3 without one.
int mq_socket_init(MQTT_CLIENT_S* c);
// Closes the wake-up descriptor and every link still open.
void mq_socket_release(MQTT_CLIENT_S* c);
// The broker host's IPv4 address (network order) through the resolver hook; 0 or its error.
int mq_socket_resolve(const char* host, uint32_t* addr);
// Connects to server_ip:port (bounded), sets the socket options and the transport, and enables
// sending. 0; -701 no socket, -702 options, -703 no connection, -1 no TLS session.
int mq_socket_open(MQTT_CLIENT_S* c);
// The broker record's send hook: one whole write under the send mutex while sending is enabled.
int mq_socket_send(void* info, const void* buf, unsigned n);
// Reads what is there (waiting at most wait_ms) into rx. 1 data, 0 nothing yet, -1 closed.
int mq_socket_read(MQTT_CLIENT_S* c, int wait_ms);
// Waits for one whole packet at the start of rx, skipping oversized ones; the response timer
// bounds the wait by asking for the close. 1 packet, -1 link failed, quit or close asked, or a
// malformed length.
int mq_socket_wait_packet(MQTT_CLIENT_S* c);
// Refuses the oversized packet (total bytes) at the start of rx: a QoS 1 PUBLISH is
// acknowledged once its id has arrived, so the broker does not deliver it again, then its bytes
// are dropped, those still to come as they arrive. 1 refused, 0 waiting for the id.
int mq_socket_refuse_oversized(MQTT_CLIENT_S* c, int64_t total);
// Drops n handled bytes from the start of rx.
void mq_socket_drop(MQTT_CLIENT_S* c, size_t n);
// Stops sending (before the rest of the close path runs).
void mq_socket_disable_send(MQTT_CLIENT_S* c);
// Frees the transport (a TLS session ended with close_notify unless the stream was cut) and
// gives the socket up: FIN after the last whole packet, then kept among the old links.
void mq_socket_close(MQTT_CLIENT_S* c);
// Reads and drops what old links received; closes those the broker has ended and those past their
// time. The task calls it while it waits. True while any is open.
bool mq_socket_tend_old(MQTT_CLIENT_S* c);
// Closes every old link at once (the task is ending).
void mq_socket_drop_old(MQTT_CLIENT_S* c);
// Starts a new link's life: its number, no close asked of it yet. Returns the number.
uint32_t mq_socket_new_link(MQTT_CLIENT_S* c);
// The link now in use (or the last one).
uint32_t mq_socket_link(MQTT_CLIENT_S* c);
// Asks the task to close link gen, when that is still the link in use: sending on it stops and the
// task is woken. Any thread.
void mq_request_close(MQTT_CLIENT_S* c, uint32_t gen);

// ---- connection task (mqtt_conn_task.cpp) ----

// The task's thread function (arg: the handle): connects, stays online, backs off and
// reconnects until quit.
void mq_conn_task(void* arg);
// Creates the handle's timers and the keep-alive timer message. 0, or the timer layer's error.
int mq_timers_create(MQTT_CLIENT_S* c);
// Deletes them; returns once no callback of theirs runs.
void mq_timers_release(MQTT_CLIENT_S* c);
// True on c's own task thread (its receive callbacks run there).
bool mq_on_task_thread(const MQTT_CLIENT_S* c);
