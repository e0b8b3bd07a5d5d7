// STUN client transaction: transmissions on the retransmission schedule and the single completion.
#pragma once
#include <uv.h>
#include <cstddef>
#include <cstdint>

#include "p2plib/base/clock.h"
#include "p2plib/stun/stun_msg.h"

struct vexo_p2p_stun_tsx;
typedef void (*vexo_p2p_stun_tsx_send_cb)(vexo_p2p_stun_tsx* tsx, const uint8_t* pkt, size_t len);
// Status is 0 for a response without ERROR-CODE, the code itself when above 200, or
// VEXO_P2P_ESTUNTIMEDOUT with resp and src null.
typedef void (*vexo_p2p_stun_tsx_complete_cb)(vexo_p2p_stun_tsx* tsx, int status,
                                              const vexo_p2p_stun_msg* resp,
                                              const vexo_p2p_sockaddr* src);

constexpr int VEXO_P2P_STUN_MAX_TRANSMISSIONS = 12;

struct vexo_p2p_stun_tsx {
  uv_loop_t* loop;
  vexo_p2p_stun_tsx_complete_cb on_complete;
  vexo_p2p_stun_tsx_send_cb on_send;
  void* user;  // the tdata
  int completed;
  // Create sets 1; at 0 the request goes out once and waits 16 times rto0, capped at 5000.
  int retransmit;
  uint16_t rto0;
  // Transmissions so far, including the first and manual ones.
  uint16_t count;
  uint32_t rto;
  p2p_timer* timer;
  // Borrowed from the caller; null until start, which refuses a second packet.
  const uint8_t* pkt;
  size_t pkt_len;
};

vexo_p2p_stun_tsx* vexo_p2p_stun_tsx_create(uv_loop_t* loop, uint16_t rto,
                                            vexo_p2p_stun_tsx_send_cb send,
                                            vexo_p2p_stun_tsx_complete_cb complete, void* user);
int vexo_p2p_stun_tsx_start(vexo_p2p_stun_tsx* tsx, const uint8_t* pkt, size_t len);
// Sends at once, even past the transmission limit, and arms the timer with the next wait.
int vexo_p2p_stun_tsx_retransmit(vexo_p2p_stun_tsx* tsx);
// A response: ERROR-CODE of 200 or less is ignored, anything else completes once.
void vexo_p2p_stun_tsx_on_rx_response(vexo_p2p_stun_tsx* tsx, const vexo_p2p_stun_msg* resp,
                                      const vexo_p2p_sockaddr* src);
// Frees the timer without calling on_complete.
void vexo_p2p_stun_tsx_destroy(vexo_p2p_stun_tsx* tsx);
