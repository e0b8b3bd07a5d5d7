// The TCP relay: the session's path through a relay server over TCP when no direct path works.
#pragma once
#include <cstdint>

#include "p2plib/relay/relay_tp.h"

typedef relay_tp_t tcp_tp_t;
typedef relay_tp_cfg tcp_tp_cfg_t;
typedef relay_sock tcp_sock_t;
typedef relay_sock_cfg tcp_sock_cfg_t;

// 0 and the transport; 1001 when memory, the token or the timer fails.
int vexo_p2p_tcp_create(const tcp_tp_cfg_t* cfg, tcp_tp_t** out);
int vexo_p2p_tcp_destroy(tcp_tp_t* tp);
// Sends one session datagram through the selected server; 1004 unless connected.
int vexo_p2p_tcp_send(tcp_tp_t* tp, const uint8_t* data, int len);
int vexo_p2p_tcp_set_user_data(tcp_tp_t* tp, void* user);
void* vexo_p2p_tcp_get_user_data(tcp_tp_t* tp);
int vexo_p2p_tcp_get_info(tcp_tp_t* tp, relay_tp_info* info);
int vexo_p2p_tcp_stop_read(tcp_tp_t* tp);
int vexo_p2p_tcp_resume_read(tcp_tp_t* tp);

int vexo_p2p_tcp_sock_create(const tcp_sock_cfg_t* cfg, tcp_sock_t** out);
int vexo_p2p_tcp_sock_destroy(tcp_sock_t* sock);
int vexo_p2p_tcp_sock_send(tcp_sock_t* sock, const uint8_t* data, int len);
int vexo_p2p_tcp_sock_stop_read(tcp_sock_t* sock);
int vexo_p2p_tcp_sock_resume_read(tcp_sock_t* sock);
void vexo_p2p_tcp_sock_set_entry(tcp_sock_t* sock, void* entry);
void* vexo_p2p_tcp_sock_get_entry(tcp_sock_t* sock);
int vexo_p2p_tcp_sock_get_info(tcp_sock_t* sock, relay_sock_info* info);
int vexo_p2p_tcp_pending_bytes(tcp_tp_t* tp);
int vexo_p2p_tcp_sock_pending_bytes(tcp_sock_t* sock);
