/*
 * Gives the shared relay transport and relay socket a TCP face: calls are passed on with the kind
 * fixed to TCP, and no state is kept here. Transport calls that control reading or ask for pending
 * bytes first look up the selected socket and return -1 while there is none. The socket calls work
 * directly on the socket they are given.
 */
#include "p2plib/relay/tcp_relay.h"

#include "p2plib/base/codes.h"

int vexo_p2p_tcp_create(const tcp_tp_cfg_t* cfg, tcp_tp_t** out) {
  return relay_tp_create(RELAY_KIND_TCP, cfg, out);
}

int vexo_p2p_tcp_destroy(tcp_tp_t* tp) {
  return relay_tp_destroy(tp);
}

int vexo_p2p_tcp_send(tcp_tp_t* tp, const uint8_t* data, int len) {
  return relay_tp_send(tp, data, len);
}

int vexo_p2p_tcp_set_user_data(tcp_tp_t* tp, void* user) {
  if (!tp) return P2P_EINVAL;
  tp->user = user;
  return 0;
}

void* vexo_p2p_tcp_get_user_data(tcp_tp_t* tp) {
  return tp ? tp->user : nullptr;
}

int vexo_p2p_tcp_get_info(tcp_tp_t* tp, relay_tp_info* info) {
  return relay_tp_get_info(tp, info);
}

int vexo_p2p_tcp_stop_read(tcp_tp_t* tp) {
  relay_sock* s = relay_tp_selected_sock(tp);
  return s ? relay_sock_read_ctl(s, 0) : -1;
}

int vexo_p2p_tcp_resume_read(tcp_tp_t* tp) {
  relay_sock* s = relay_tp_selected_sock(tp);
  return s ? relay_sock_read_ctl(s, 1) : -1;
}

int vexo_p2p_tcp_sock_create(const tcp_sock_cfg_t* cfg, tcp_sock_t** out) {
  if (!cfg) return relay_sock_create(nullptr, out);
  // The kind is set on a copy, so the caller's config stays untouched and whatever kind it held is
  // overridden. A null config is passed on for relay_sock_create to judge.
  tcp_sock_cfg_t c = *cfg;
  c.kind = RELAY_KIND_TCP;
  return relay_sock_create(&c, out);
}

int vexo_p2p_tcp_sock_destroy(tcp_sock_t* sock) {
  return relay_sock_destroy(sock);
}

int vexo_p2p_tcp_sock_stop_read(tcp_sock_t* sock) {
  return relay_sock_read_ctl(sock, 0);
}

int vexo_p2p_tcp_sock_resume_read(tcp_sock_t* sock) {
  return relay_sock_read_ctl(sock, 1);
}

void vexo_p2p_tcp_sock_set_entry(tcp_sock_t* sock, void* entry) {
  if (sock) sock->entry = entry;
}

void* vexo_p2p_tcp_sock_get_entry(tcp_sock_t* sock) {
  return sock ? sock->entry : nullptr;
}

int vexo_p2p_tcp_sock_get_info(tcp_sock_t* sock, relay_sock_info* info) {
  if (!sock || !info) return P2P_EINVAL;
  *info = sock->info;
  return 0;
}

int vexo_p2p_tcp_sock_send(tcp_sock_t* sock, const uint8_t* data, int len) {
  return relay_sock_send_data(sock, data, len);
}

int vexo_p2p_tcp_pending_bytes(tcp_tp_t* tp) {
  relay_sock* s = relay_tp_selected_sock(tp);
  return s ? vexo_p2p_tcp_sock_pending_bytes(s) : -1;
}

// Returns -1 without a TCP handle, so that a result of 0 means an open socket with nothing
// waiting.
int vexo_p2p_tcp_sock_pending_bytes(tcp_sock_t* sock) {
  return (sock && sock->tcp) ? sock->pending : -1;
}
