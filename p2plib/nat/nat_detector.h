// NAT type detection: mapping and filtering tests (RFC 5780 style, RFC 3489 messages) on a 200 ms
// state machine.
#pragma once
#include <uv.h>
#include <cstdint>

#include "p2plib/addr/sockaddr.h"

struct vexo_p2p_nat_detector;

struct vexo_p2p_nat_detector_cfg {
  uv_loop_t* loop;
  char server1[128];
  char server2[128];
  uint16_t port1;
  uint16_t port2;
  char username[64];
  char password[64];
  vexo_p2p_sockaddr bind_addr;  // family 2 or 10 selects the family of the whole detection
  void (*on_nat_detected)(vexo_p2p_nat_detector* det, int family, int nat_type);
};

enum {
  VEXO_P2P_NAT_BAD_TYPES = -1,
  VEXO_P2P_NAT_DNS_FAILED = -2,
  VEXO_P2P_NAT_MAPPING_FAILED = -3,
};

int vexo_p2p_nat_detector_create(const vexo_p2p_nat_detector_cfg* cfg, vexo_p2p_nat_detector** out);
void vexo_p2p_nat_detector_destroy(vexo_p2p_nat_detector* det);
int vexo_p2p_nat_detector_set_user_data(vexo_p2p_nat_detector* det, void* user);
void* vexo_p2p_nat_detector_get_user_data(vexo_p2p_nat_detector* det);

// The decisions of the tests, apart from sockets and timers.
struct vexo_p2p_nat_mapping_results {
  vexo_p2p_sockaddr mapped[3];  // tests 1, 2, 3
};
int vexo_p2p_nat_mapping_type(const vexo_p2p_nat_mapping_results* r);
// Filtering from tests 2 (change address and port) and 3 (change port): 1 answered, -1 failed, 0
// pending. Returns 1..3, or 0 while undecided.
int vexo_p2p_nat_filtering_type(int test2, int test3);
int vexo_p2p_nat_type(int mapping, int filtering);
