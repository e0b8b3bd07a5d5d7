// STUN socket: learns the mapped address with one Binding request and carries host/srflx data.
#pragma once
#include <uv.h>
#include <cstddef>
#include <cstdint>

#include "p2plib/addr/sockaddr.h"

struct vexo_p2p_stun_sock;

struct vexo_p2p_stun_sock_config {
  uv_loop_t* loop;
  char username[64];
  char password[64];
  char server_host[64];  // numeric address, or a name (IPv6 sockets only)
  uint16_t server_port;
  vexo_p2p_sockaddr bind_addr;  // its family decides IPv4 or IPv6 operation
  void (*on_rx_data)(vexo_p2p_stun_sock* sock, const uint8_t* pkt, size_t len,
                     const vexo_p2p_sockaddr* src);
  void (*on_status)(vexo_p2p_stun_sock* sock, int status);
};

void vexo_p2p_stun_sock_config_init(vexo_p2p_stun_sock_config* cfg);
int vexo_p2p_stun_sock_create(const vexo_p2p_stun_sock_config* cfg, vexo_p2p_stun_sock** out);
void vexo_p2p_stun_sock_destroy(vexo_p2p_stun_sock* sock);
int vexo_p2p_stun_sock_sendto(vexo_p2p_stun_sock* sock, const uint8_t* data, size_t len,
                              const vexo_p2p_sockaddr* dst);
int vexo_p2p_stun_sock_get_bound_addr(vexo_p2p_stun_sock* sock, vexo_p2p_sockaddr* addrs,
                                      int* count);
int vexo_p2p_stun_sock_get_info(vexo_p2p_stun_sock* sock, vexo_p2p_sockaddr* mapped,
                                vexo_p2p_sockaddr* local);
void vexo_p2p_stun_sock_set_user_data(vexo_p2p_stun_sock* sock, void* user);
void* vexo_p2p_stun_sock_get_user_data(vexo_p2p_stun_sock* sock);
