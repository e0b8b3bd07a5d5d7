// Records shared by the ICE agent's modules (session, checks).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/ice/ice_sdp.h"
#include "p2plib/ice/ice_session.h"
#include "p2plib/stun/stun_session.h"

struct vexo_p2p_stun_sock;
struct vexo_p2p_turn_sock;
struct vexo_p2p_ice_cand;

enum { ICE_CANDIDATE = 0, ICE_CHECK = 1, ICE_CONNECTED = 2, ICE_FAILED = 3, ICE_INVALID = 1000 };
enum { CHECK_WAITING = 0, CHECK_IN_PROGRESS = 1, CHECK_SUCCEEDED = 2, CHECK_FAILED_ = 3 };
enum { CAND_USABLE = 1, CAND_FAILED = 2 };

struct vexo_p2p_ice_server {
  vexo_p2p_ice* ice;
  int kind;
  std::string host;
  uint16_t port;
  std::string username, credential;
  // gather() fills stun or turn according to kind. The send path tests turn first and stun second,
  // and destroy goes through both.
  vexo_p2p_stun_sock* stun;
  vexo_p2p_turn_sock* turn;
  vexo_p2p_ice_cand* cand;  // the srflx or relay candidate it produced
  // Set when the TURN socket is released after another pair wins. It prevents a second release and
  // stops check_gathered from waiting for a candidate from this server.
  bool released;
};

struct vexo_p2p_ice_cand {
  int type;
  int status;
  vexo_p2p_ice_server* server;  // local candidates: their transport
  uint32_t local_pref;
  std::string foundation;
  uint32_t priority;
  vexo_p2p_sockaddr addr;
  vexo_p2p_sockaddr base;
};

struct vexo_p2p_ice_check {
  uint32_t id;
  int role;
  vexo_p2p_ice* ice;
  vexo_p2p_ice_cand* local;
  vexo_p2p_ice_cand* remote;
  uint64_t priority;
  int status;
  bool nominated;
  vexo_p2p_stun_req* req;
};

struct vexo_p2p_ice_incoming {
  // Points at a record owned by the session, so a queued request must not outlive the session's
  // server list.
  vexo_p2p_ice_server* server;
  vexo_p2p_sockaddr src;
  uint32_t priority;
  bool nominate;
};

struct vexo_p2p_ice_cand_set {
  std::string ufrag, pwd;
  std::vector<vexo_p2p_ice_cand*> list;
};

struct vexo_p2p_ice {
  vexo_p2p_ice_opt opt;
  uint32_t id;
  p2p_timer* timer = nullptr;
  std::vector<vexo_p2p_ice_server*> servers;
  std::vector<std::pair<std::string, uint16_t>> nat_servers;
  int has_ipv4 = 0, has_ipv6 = 0;
  vexo_p2p_stun_session* sess = nullptr;
  vexo_p2p_ice_cand_set local, remote;
  std::string provisional_ufrag;  // from a request whose MESSAGE-INTEGRITY is not checked yet
  std::vector<vexo_p2p_ice_incoming> backlog;
  std::vector<vexo_p2p_ice_check*> checks;  // by pair priority, highest first
  // Entries point at checks owned by the list above. Destroy frees them through checks and just
  // clears this one, so deleting through both would free twice.
  std::vector<vexo_p2p_ice_check*> valid;
  vexo_p2p_ice_check* nominated = nullptr;
  bool gathered = false, all_remote = false, incoming_seen = false, nomination_started = false;
  bool gather_reported = false;
  // 0 means the wait has not begun, which is why the start time is raised to at least 1 when it is
  // stored.
  uint64_t nomination_wait_start = 0;
  uint64_t tie_breaker = 0;
  int state = ICE_CANDIDATE;
  // Cleared on every state change and set by the state's handler on its first run, so entry work
  // happens once per visit to a state.
  bool entered = false;
  uint64_t state_start = 0;
  // Stays 0 until the check state is entered, which is the state that compares it with
  // state_start.
  uint32_t state_timeout = 0;
  uint64_t keepalive_start = 0;
  // Makes the next connected tick repeat the nominated check at once; the tick clears it and
  // restarts the keepalive interval.
  bool keepalive_now = false;
  void* user = nullptr;
  // Index 0 is the IPv4 detector and index 1 the IPv6 one. A slot stays null when detection was
  // not started for that family.
  vexo_p2p_nat_detector* nat[2] = {nullptr, nullptr};
  vexo_p2p_ice_info info{};
  uint32_t next_check_id = 0;
  bool servers_ok = true;
};

// Checks and candidates (ice_check.cpp).
void ice_rearm(vexo_p2p_ice* ice);
void ice_add_local_cand(vexo_p2p_ice* ice, vexo_p2p_ice_cand* c, bool report);
void ice_pair_local(vexo_p2p_ice* ice, vexo_p2p_ice_cand* local);
void ice_pair_remote(vexo_p2p_ice* ice, vexo_p2p_ice_cand* remote);
void ice_recompute(vexo_p2p_ice* ice);
int ice_perform_check(vexo_p2p_ice* ice, vexo_p2p_ice_check* chk);
int ice_create_check_session(vexo_p2p_ice* ice);
void ice_process_incoming(vexo_p2p_ice* ice, const vexo_p2p_ice_incoming& in);
void ice_on_socket_data(vexo_p2p_ice* ice, vexo_p2p_ice_server* srv, const uint8_t* pkt, size_t len,
                        const vexo_p2p_sockaddr* src);
int ice_path_type(const vexo_p2p_ice* ice, const vexo_p2p_ice_check* chk);
void ice_update_nominated(vexo_p2p_ice* ice);
void ice_destroy_check(vexo_p2p_ice* ice, vexo_p2p_ice_check* chk);
