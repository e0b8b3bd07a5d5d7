// ICE agent (one component, UDP): gathering, candidate lines, checks, nomination, keep-alive, data.
#pragma once
#include <uv.h>
#include <cstddef>
#include <cstdint>

#include "p2plib/addr/sockaddr.h"

struct vexo_p2p_ice;
struct vexo_p2p_nat_detector;

enum { VEXO_P2P_ICE_ROLE_CONTROLLED = 1, VEXO_P2P_ICE_ROLE_CONTROLLING = 2 };
enum { VEXO_P2P_ICE_PATH_UNKNOWN = 0, VEXO_P2P_ICE_PATH_DIRECT = 1, VEXO_P2P_ICE_PATH_RELAYED = 2 };

struct vexo_p2p_ice_opt {
  void (*on_candidate)(vexo_p2p_ice* ice, int status,
                       const char* line);              // "" once gathering is complete
  void (*on_complete)(vexo_p2p_ice* ice, int status);  // 1 connected, -1 failed
  void (*on_rx_data)(vexo_p2p_ice* ice, const uint8_t* data, size_t len,
                     const vexo_p2p_sockaddr* src);
  void (*on_nat_type)(vexo_p2p_ice* ice, int family, int nat_type);
  int role;
  uv_loop_t* loop;
  char local_ufrag[8];
  char local_pwd[32];
  uint32_t nomination_wait;  // ms
  char ice_servers[2048];    // JSON array of {"urls", "username", "credential"}
};

struct vexo_p2p_ice_info {
  uint64_t nominated_time;
  uint64_t first_direct_time;
  uint64_t first_relay_time;
  int path_type;
  char local_addr[64];
  char remote_addr[64];
};

int vexo_p2p_ice_create(const vexo_p2p_ice_opt* opt, vexo_p2p_ice** out);
void vexo_p2p_ice_destroy(vexo_p2p_ice* ice);
int vexo_p2p_ice_set_remote_credentials(vexo_p2p_ice* ice, const char* ufrag, const char* pwd);
int vexo_p2p_ice_add_remote_cand(vexo_p2p_ice* ice, const char* line);
int vexo_p2p_ice_send(vexo_p2p_ice* ice, const uint8_t* data, size_t len);
void vexo_p2p_ice_set_user_data(vexo_p2p_ice* ice, void* user);
void* vexo_p2p_ice_get_user_data(vexo_p2p_ice* ice);
int vexo_p2p_ice_get_info(vexo_p2p_ice* ice, vexo_p2p_ice_info* out);
// Result callback of the NAT detectors an ICE session starts.
extern "C" void on_nat_detected(vexo_p2p_nat_detector* det, int family, int nat_type);
