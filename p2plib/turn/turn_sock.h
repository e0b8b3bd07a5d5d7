// TURN socket (UDP): allocation with long-term credentials, refreshes, permissions, Send/Data
// indications.
#pragma once
#include <uv.h>
#include <cstddef>
#include <cstdint>

#include "p2plib/addr/sockaddr.h"

struct vexo_p2p_turn_sock;

constexpr int VEXO_P2P_TURN_MAX_PERM = 32;

struct vexo_p2p_turn_config {
  uv_loop_t* loop;
  uint32_t refresh_interval;     // ms, default 480000
  uint32_t permission_interval;  // ms, default 280000
  uint32_t keepalive_interval;   // ms, default 15000
  vexo_p2p_sockaddr bind_addr;   // its family decides IPv4 or IPv6 operation
  void (*on_rx_data)(vexo_p2p_turn_sock* sock, const uint8_t* data, size_t len,
                     const vexo_p2p_sockaddr* peer);
  void (*on_status)(vexo_p2p_turn_sock* sock, int status);  // 0 allocated, 1001 failed or lost
  char username[64];
  char password[64];
  char server_host[64];
  uint16_t server_port;
};

enum { VEXO_P2P_TURN_ALLOCATING = 0, VEXO_P2P_TURN_ALLOCATED = 1, VEXO_P2P_TURN_FAILED = 2 };

void vexo_p2p_turn_config_init(vexo_p2p_turn_config* cfg);
int vexo_p2p_turn_sock_create(const vexo_p2p_turn_config* cfg, vexo_p2p_turn_sock** out);
void vexo_p2p_turn_sock_destroy(vexo_p2p_turn_sock* sock);
int vexo_p2p_turn_sock_release(vexo_p2p_turn_sock* sock);
int vexo_p2p_turn_sock_set_perm(vexo_p2p_turn_sock* sock, int count,
                                const vexo_p2p_sockaddr* peers);
int vexo_p2p_turn_sock_sendto(vexo_p2p_turn_sock* sock, const uint8_t* data, size_t len,
                              const vexo_p2p_sockaddr* peer);
int vexo_p2p_turn_sock_get_relay_addr(vexo_p2p_turn_sock* sock, vexo_p2p_sockaddr* out);
void vexo_p2p_turn_sock_set_user_data(vexo_p2p_turn_sock* sock, void* user);
void* vexo_p2p_turn_sock_get_user_data(vexo_p2p_turn_sock* sock);
// The server address in use (after the lookup on IPv6 sockets); for NAT64 synthesis.
int vexo_p2p_turn_sock_get_server_addr(vexo_p2p_turn_sock* sock, vexo_p2p_sockaddr* out);
