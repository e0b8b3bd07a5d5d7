// The UDP relay: the session's path through a relay server over UDP when no direct path works.
#pragma once
#include <cstdint>

#include "p2plib/relay/relay_tp.h"

typedef relay_tp_t udp_tp_t;
typedef relay_tp_cfg udp_tp_cfg_t;
typedef relay_sock udp_sock_t;
typedef relay_sock_cfg udp_sock_cfg_t;

// 0 and the transport; 1001 when memory, the token or the timer fails.
int vexo_p2p_udp_create(const udp_tp_cfg_t* cfg, udp_tp_t** out);
int vexo_p2p_udp_destroy(udp_tp_t* tp);
// Sends one session datagram through the selected server; 1004 unless connected.
int vexo_p2p_udp_send(udp_tp_t* tp, const uint8_t* data, int len);
int vexo_p2p_udp_set_user_data(udp_tp_t* tp, void* user);
void* vexo_p2p_udp_get_user_data(udp_tp_t* tp);
int vexo_p2p_udp_get_info(udp_tp_t* tp, relay_tp_info* info);
int vexo_p2p_udp_stop_read(udp_tp_t* tp);
int vexo_p2p_udp_resume_read(udp_tp_t* tp);

int vexo_p2p_udp_sock_create(const udp_sock_cfg_t* cfg, udp_sock_t** out);
int vexo_p2p_udp_sock_destroy(udp_sock_t* sock);
int vexo_p2p_udp_sock_send(udp_sock_t* sock, const uint8_t* data, int len);
int vexo_p2p_udp_sock_stop_read(udp_sock_t* sock);
int vexo_p2p_udp_sock_resume_read(udp_sock_t* sock);
void vexo_p2p_udp_sock_set_entry(udp_sock_t* sock, void* entry);
void* vexo_p2p_udp_sock_get_entry(udp_sock_t* sock);
int vexo_p2p_udp_sock_get_info(udp_sock_t* sock, relay_sock_info* info);
