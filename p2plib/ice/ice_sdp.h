// ICE candidate lines and the ICE servers JSON.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "p2plib/addr/sockaddr.h"

enum {
  VEXO_P2P_CAND_HOST = 0,
  VEXO_P2P_CAND_SRFLX = 1,
  VEXO_P2P_CAND_PRFLX = 2,
  VEXO_P2P_CAND_RELAY = 3
};
enum { VEXO_P2P_ICE_SERVER_STUN = 0, VEXO_P2P_ICE_SERVER_TURN = 1 };

constexpr uint32_t vexo_p2p_ice_type_pref(int type) {
  return type == VEXO_P2P_CAND_HOST    ? 126
         : type == VEXO_P2P_CAND_PRFLX ? 110
         : type == VEXO_P2P_CAND_SRFLX ? 100
                                       : 0;
}
constexpr uint32_t vexo_p2p_ice_cand_priority(int type) {
  return (vexo_p2p_ice_type_pref(type) << 24) | (65535u << 8) | 255u;
}
static_assert(vexo_p2p_ice_cand_priority(VEXO_P2P_CAND_HOST) == 0x7EFFFFFF);
static_assert(vexo_p2p_ice_cand_priority(VEXO_P2P_CAND_SRFLX) == 0x64FFFFFF);
static_assert(vexo_p2p_ice_cand_priority(VEXO_P2P_CAND_RELAY) == 0x00FFFFFF);

uint64_t vexo_p2p_ice_pair_priority(uint32_t controlling, uint32_t controlled);
const char* vexo_p2p_ice_cand_type_name(int type);

// "a=candidate:%d 1 UDP %u %s %d typ %s\r\n"; empty for other families.
std::string vexo_p2p_ice_cand_line(int foundation, uint32_t priority, const vexo_p2p_sockaddr& addr,
                                   int type);

struct vexo_p2p_ice_remote_line {
  char foundation[33];
  uint32_t priority;
  vexo_p2p_sockaddr addr;
  int type;
};
// 0, or -1 when the line is refused (fields missing, component not 1, transport not UDP).
int vexo_p2p_ice_parse_cand_line(const char* line, vexo_p2p_ice_remote_line* out);

struct vexo_p2p_ice_server_entry {
  int kind;
  std::string host;
  uint16_t port;
  std::string username, credential;
};
struct vexo_p2p_ice_servers {
  std::vector<vexo_p2p_ice_server_entry> servers;
  std::vector<std::pair<std::string, uint16_t>> nat;  // at most the first two
};
// -1 when the text is not a JSON array.
int vexo_p2p_ice_parse_servers(const char* json, int has_ipv6, vexo_p2p_ice_servers* out);
