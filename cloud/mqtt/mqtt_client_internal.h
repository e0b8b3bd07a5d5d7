// One MQTT connection's handle, shared by its three parts: the socket and its transport
// (mqtt_socket.cpp), the QoS 1 publishes in flight (mqtt_qos1.cpp) and the connection task that
// connects, keeps the link and reconnects (mqtt_conn_task.cpp); the API is in mqtt_client.cpp.
//
// The connection task owns the socket: only its thread reads, closes and frees it. Other threads
// write under the send mutex and, to end a link, only shut the socket down and let the task see
// the failed read. Response, keep-alive and QoS 1 expiry are deadlines the task checks between
// reads, so no timer thread closes a descriptor under a blocked read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  uint64_t skip_left = 0;   // bytes of a refused oversized packet still to arrive and be dropped

  MqQos1Table qos1;

  std::atomic<uint32_t> fail_cnt{0};
  uint64_t resp_deadline = 0;  // 0: response timer stopped
  uint64_t ping_due = 0;       // 0: keep-alive not armed
  uint64_t next_qos_tick = 0;
  std::atomic<bool> close_req{false};
};

// ---- socket and transport (mqtt_socket.cpp) ----

// The broker host's IPv4 address (network order) through the resolver hook; 0 or its error.
int mq_socket_resolve(const char* host, uint32_t* addr);
// Connects to server_ip:port (bounded), sets the socket options and the transport, and enables
// sending. 0; -701 no socket, -702 options, -703 no connection, -1 no TLS session.
int mq_socket_open(MQTT_CLIENT_S* c);
// The broker record's send hook: one whole write under the send mutex while sending is enabled.
int mq_socket_send(void* info, const void* buf, unsigned n);
// Reads what is there (waiting at most wait_ms) into rx. 1 data, 0 nothing yet, -1 closed.
int mq_socket_read(MQTT_CLIENT_S* c, int wait_ms);
// Waits for one whole packet at the start of rx until the deadline, skipping oversized ones.
// 1 packet, 0 timed out, -1 link failed, quit or close asked, or a malformed length.
int mq_socket_wait_packet(MQTT_CLIENT_S* c, uint64_t deadline);
// Refuses the oversized packet (total bytes) at the start of rx: a QoS 1 PUBLISH is
// acknowledged once its id has arrived, so the broker does not deliver it again, then its bytes
// are dropped, those still to come as they arrive. 1 refused, 0 waiting for the id.
int mq_socket_refuse_oversized(MQTT_CLIENT_S* c, int64_t total);
// Drops n handled bytes from the start of rx.
void mq_socket_drop(MQTT_CLIENT_S* c, size_t n);
// Stops sending (before the rest of the close path runs).
void mq_socket_disable_send(MQTT_CLIENT_S* c);
// Frees the transport and shuts down and closes the socket.
void mq_socket_close(MQTT_CLIENT_S* c);

// ---- connection task (mqtt_conn_task.cpp) ----

// The task's thread: connects, stays online, backs off and reconnects until quit.
void mq_conn_task(MQTT_CLIENT_S* c, std::string name);
// True on c's own task thread (its receive callbacks run there).
bool mq_on_task_thread(const MQTT_CLIENT_S* c);
