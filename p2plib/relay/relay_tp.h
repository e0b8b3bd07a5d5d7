// A relay transport: one socket per server of the relay token, the first to finish its handshake is
// kept.
#pragma once
#include <uv.h>
#include <cstdint>
#include <string>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/mem/heap.h"
#include "p2plib/relay/relay_sock.h"

enum { RELAY_TP_HANDSHAKE = 0, RELAY_TP_CONNECTED, RELAY_TP_FAILED };
constexpr int RELAY_TOKEN_MAX = 2047;
constexpr int RELAY_TP_MAX_INFO = 8;

struct relay_tp_t;
typedef void (*relay_tp_status_cb)(relay_tp_t* tp, int status);  // 1 connected, -1 failed
typedef void (*relay_tp_data_cb)(relay_tp_t* tp, const uint8_t* data, int len);

// What the session gives the transport.
struct relay_tp_cfg {
  uv_loop_t* loop;
  relay_tp_status_cb on_status;
  relay_tp_data_cb on_data;
  int role;  // 1 when the local peer answers the session
  char local_id[RELAY_TEXT];
  char remote_id[RELAY_TEXT];
  char rtc_session_id[RELAY_TEXT];
  const char* token;  // JSON text, copied
};

struct relay_server_entry {
  int ipv6;
  misc_str_t session_id, username, credential, host;
  uint16_t port;
  relay_sock* sock;
  relay_tp_t* tp;
};

struct relay_tp_info {
  uint64_t select_time;
  char selected[RELAY_TEXT + 8];  // host:port
  int count;
  relay_sock_info socks[RELAY_TP_MAX_INFO];
};

struct relay_tp_t {
  int kind;
  relay_tp_cfg cfg;
  std::string token;
  uint32_t id;
  void* user;
  p2p_timer* timer;
  int has_ipv4, has_ipv6;
  std::vector<relay_server_entry*> entries;
  relay_server_entry* selected;
  int status;  // 0 pending, 1 connected, -1 failed
  int state, entered;
  uint64_t state_start;
  uint32_t state_timeout;
  uint64_t select_time;
  char selected_text[RELAY_TEXT + 8];
  int report;  // status to hand to the session once the runner is done
};

// A usable url of the token: scheme prefix (kind's), host (IPv4 literal or the token's domain),
// port.
struct relay_url {
  int ipv6;
  std::string host;
  uint16_t port;
};
// Parses the relay token; false (and "<kind>Relay token invalid\n") when a member is missing or
// empty.
bool relay_token_parse(int kind, const char* token, std::vector<relay_url>* urls,
                       std::string* session_id, std::string* username, std::string* credential,
                       int has_ipv6);

int relay_tp_create(int kind, const relay_tp_cfg* cfg, relay_tp_t** out);
int relay_tp_destroy(relay_tp_t* tp);
int relay_tp_send(relay_tp_t* tp, const uint8_t* data, int len);
int relay_tp_get_info(relay_tp_t* tp, relay_tp_info* info);
relay_sock* relay_tp_selected_sock(relay_tp_t* tp);
