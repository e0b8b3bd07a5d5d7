/*
 * Gives the shared relay transport and relay socket a UDP face: calls are passed on with the kind
 * fixed to UDP, and no state is kept here. Pausing and resuming a transport acts on its selected
 * socket and returns -1 while there is none, whereas the socket calls act on the socket they are
 * given and return its own result.
 */
#include "p2plib/relay/udp_relay.h"

#include "p2plib/base/codes.h"

int vexo_p2p_udp_create(const udp_tp_cfg_t* cfg, udp_tp_t** out) {
  return relay_tp_create(RELAY_KIND_UDP, cfg, out);
}

int vexo_p2p_udp_destroy(udp_tp_t* tp) {
  return relay_tp_destroy(tp);
}

int vexo_p2p_udp_send(udp_tp_t* tp, const uint8_t* data, int len) {
  return relay_tp_send(tp, data, len);
}

int vexo_p2p_udp_set_user_data(udp_tp_t* tp, void* user) {
  if (!tp) return P2P_EINVAL;
  tp->user = user;
  return 0;
}

void* vexo_p2p_udp_get_user_data(udp_tp_t* tp) {
  return tp ? tp->user : nullptr;
}

int vexo_p2p_udp_get_info(udp_tp_t* tp, relay_tp_info* info) {
  return relay_tp_get_info(tp, info);
}

// A selected socket answers 0 whatever its own call gave.
int vexo_p2p_udp_stop_read(udp_tp_t* tp) {
  relay_sock* s = relay_tp_selected_sock(tp);
  return s ? (relay_sock_read_ctl(s, 0), 0) : -1;
}

// As with stopping, -1 means that no server is selected yet; a caller who needs the real result
// has to use the socket call.
int vexo_p2p_udp_resume_read(udp_tp_t* tp) {
  relay_sock* s = relay_tp_selected_sock(tp);
  return s ? (relay_sock_read_ctl(s, 1), 0) : -1;
}

int vexo_p2p_udp_sock_create(const udp_sock_cfg_t* cfg, udp_sock_t** out) {
  if (!cfg) return relay_sock_create(nullptr, out);
  // Works on a copy, so the caller's config keeps its own kind.
  udp_sock_cfg_t c = *cfg;
  c.kind = RELAY_KIND_UDP;
  return relay_sock_create(&c, out);
}

int vexo_p2p_udp_sock_destroy(udp_sock_t* sock) {
  return relay_sock_destroy(sock);
}

int vexo_p2p_udp_sock_stop_read(udp_sock_t* sock) {
  return relay_sock_read_ctl(sock, 0);
}

int vexo_p2p_udp_sock_resume_read(udp_sock_t* sock) {
  return relay_sock_read_ctl(sock, 1);
}

void vexo_p2p_udp_sock_set_entry(udp_sock_t* sock, void* entry) {
  if (sock) sock->entry = entry;
}

void* vexo_p2p_udp_sock_get_entry(udp_sock_t* sock) {
  return sock ? sock->entry : nullptr;
}

int vexo_p2p_udp_sock_get_info(udp_sock_t* sock, relay_sock_info* info) {
  if (!sock || !info) return P2P_EINVAL;
  *info = sock->info;
  return 0;
}

int vexo_p2p_udp_sock_send(udp_sock_t* sock, const uint8_t* data, int len) {
  return relay_sock_send_data(sock, data, len);
}
