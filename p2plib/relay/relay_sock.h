// One connection to one relay server (TCP or UDP): connect, signed handshake, then heartbeats and
// data.
#pragma once
#include <uv.h>
#include <cstdint>

#include "p2plib/addr/sockaddr.h"
#include "p2plib/base/clock.h"
#include "p2plib/relay/relay_session.h"

enum { RELAY_KIND_TCP = 0, RELAY_KIND_UDP = 1 };
enum {
  RELAY_SOCK_CONNECT = 0,
  RELAY_SOCK_REQUEST,
  RELAY_SOCK_ACK,
  RELAY_SOCK_STREAM,
  RELAY_SOCK_FAILED
};

constexpr uint32_t RELAY_STATE_TIMEOUT =
    10000;                           // ms, each socket state and the transport's handshake
constexpr uint32_t RELAY_TICK = 50;  // ms between state-machine runs
constexpr uint32_t RELAY_HEARTBEAT = 1000;
constexpr uint32_t RELAY_KEEPALIVE = 10000;
constexpr int RELAY_TCP_READ = 1024;
constexpr int RELAY_ASSEMBLY = 4096;
constexpr int RELAY_UDP_RECV = 4096;
constexpr int RELAY_TEXT = 128;

struct relay_sock;
typedef void (*relay_resolved_cb)(relay_sock* sock,
                                  const sockaddr* addr);             // null when not resolved
typedef void (*relay_sock_status_cb)(relay_sock* sock, int status);  // 1 streaming, -1 failed
typedef void (*relay_sock_data_cb)(relay_sock* sock, const uint8_t* data, int len);

struct relay_sock_cfg {
  int kind;
  uv_loop_t* loop;
  uint32_t tp_id;
  relay_sock_status_cb on_status;
  relay_sock_data_cb on_data;
  uint32_t client_type;  // 1 - role
  char local_id[RELAY_TEXT];
  char remote_id[RELAY_TEXT];
  char session_id[RELAY_TEXT];
  char username[RELAY_TEXT];
  char credential[RELAY_TEXT];
  char host[RELAY_TEXT];
  int ipv6;  // 0 when host is an IPv4 literal
  uint16_t port;
};

struct relay_sock_info {
  char addr[RELAY_TEXT + 8];  // host:port
  uint64_t connect_time, response_time, complete_time;
};

struct relay_sock {
  relay_sock_cfg cfg;
  int state, entered;
  uint64_t state_start;
  uint32_t state_timeout;
  int fd;
  uv_tcp_t* tcp;
  uv_connect_t* connect_req;
  uv_getaddrinfo_t* gai;
  uv_udp_t* udp;
  vexo_p2p_sockaddr server;
  char server_text[64];
  int connect_status, response_status, complete_status, keepalive_status;
  p2p_timer *state_timer, *hb_timer, *ka_timer;
  relay_resolved_cb resolved_cb;
  int reading;
  relay_session_t rs;
  int32_t pending;
  int write_failed;
  int asm_len;
  relay_sock_info info;
  void* entry;
  bool*
      gone;  // set while data is handed up: the session may destroy the transport from its callback
  uint8_t rbuf[RELAY_UDP_RECV];  // TCP reads take the first RELAY_TCP_READ bytes
  uint8_t asm_buf[RELAY_ASSEMBLY];
};

// Creates a socket in CONNECT with its state timer running; 0, or 1001 ("!cfg || !sock\n", memory,
// timer).
int relay_sock_create(const relay_sock_cfg* cfg, relay_sock** out);
int relay_sock_destroy(relay_sock* s);
void relay_sock_run(relay_sock* s);
// Handles one complete relay control message (handshake or heartbeat) in the socket's state.
void relay_sock_on_control(relay_sock* s, const uint8_t* msg, int len);
// Puts a message on the wire: a queued stream write (TCP) or one immediate datagram (UDP).
int relay_sock_write(relay_sock* s, const uint8_t* data, int len);
const char* relay_sock_kind_name(const relay_sock* s);  // "tcp" / "udp"

// Resolves the relay's name to its first IPv6 address (the server address, port set) for NAT64
// networks; cb runs on the loop. 0, or -1 ("uv_getaddrinfo failed\n").
int relay_sock_resolve(relay_sock* s, int socktype, relay_resolved_cb cb);
void relay_sock_cancel_resolve(relay_sock* s);

// Transport-specific halves (relay_tcp_io.cpp, relay_udp_io.cpp).
int relay_tcp_connect(relay_sock* s);
int relay_tcp_write(relay_sock* s, const uint8_t* data, int len);
int relay_tcp_read(relay_sock* s, int on);
void relay_tcp_close(relay_sock* s);
int relay_udp_connect(relay_sock* s);
int relay_udp_write(relay_sock* s, const uint8_t* data, int len);
int relay_udp_read(relay_sock* s, int on);
void relay_udp_close(relay_sock* s);

// Stops (on = 0) or resumes reading with the socket's log lines; 0 or -1.
int relay_sock_read_ctl(relay_sock* s, int on);
// Sends one session datagram: inside a data message over TCP, bare over UDP; 1004 for a missing
// handle, data or length.
int relay_sock_send_data(relay_sock* s, const uint8_t* data, int len);
