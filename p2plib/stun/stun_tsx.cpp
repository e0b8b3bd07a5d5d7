/*
 * Sends one STUN request repeatedly until a final response arrives or the schedule runs out.
 * Starting the transaction stores the packet pointer and enters transmit, which sets the next
 * wait, arms the timer and hands the bytes to on_send. The timer callback then either transmits
 * again or completes with a timeout. Response and timeout paths both check and set completed, so
 * on_complete runs at most once.
 */
#include "p2plib/stun/stun_tsx.h"

#include <new>

#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/stun/stun_errors.h"

namespace {

constexpr uint32_t kMaxRto = 5000;
constexpr uint32_t kLateRto = 1600;  // after 10 transmissions

void transmit(vexo_p2p_stun_tsx* t);

void on_timer_timeout(p2p_timer* timer) {
  auto* t = static_cast<vexo_p2p_stun_tsx*>(timer->data);
  P2P_LOGD("on_timer_timeout!\n");
  if (t->retransmit && t->count < VEXO_P2P_STUN_MAX_TRANSMISSIONS) {
    transmit(t);
    return;
  }
  if (t->completed) return;
  t->completed = 1;
  t->on_complete(t, VEXO_P2P_ESTUNTIMEDOUT, nullptr, nullptr);  // may destroy t
}

void transmit(vexo_p2p_stun_tsx* t) {
  if (t->retransmit) {
    // With rto0 of 500 the waits run 500, 1000, 2000, 4000, then 5000 under the cap, and 1600
    // after the twelfth transmission.
    if (t->count == 0)
      t->rto = t->rto0;
    else if (t->count > 10)
      t->rto = kLateRto;
    else
      t->rto *= 2;
  } else {
    t->rto = 16u * t->rto0;
  }
  if (t->rto > kMaxRto) t->rto = kMaxRto;
  t->count++;
  P2P_LOGD("vexo_p2p_tsx_transmit_msg start to send msg! retransmit count = %d\n", t->count);
  p2p_timer_start(t->timer, on_timer_timeout, t->rto, 0);
  // Called last because count and timer must already be current; nothing here reads t after the
  // callback returns.
  t->on_send(t, t->pkt, t->pkt_len);
}

}  // namespace

vexo_p2p_stun_tsx* vexo_p2p_stun_tsx_create(uv_loop_t* loop, uint16_t rto,
                                            vexo_p2p_stun_tsx_send_cb send,
                                            vexo_p2p_stun_tsx_complete_cb complete, void* user) {
  auto* t = new (std::nothrow) vexo_p2p_stun_tsx{};
  if (!t) return nullptr;
  t->loop = loop;
  t->on_send = send;
  t->on_complete = complete;
  t->user = user;
  t->rto0 = rto;
  t->retransmit = 1;
  t->timer = p2p_timer_new(loop, t);
  if (!t->timer) {
    delete t;
    return nullptr;
  }
  return t;
}

int vexo_p2p_stun_tsx_start(vexo_p2p_stun_tsx* t, const uint8_t* pkt, size_t len) {
  if (!t) return P2P_EINVAL;
  if (t->pkt) return P2P_EFAIL;
  // The pointer is kept, not copied, so the caller's buffer must outlive every transmission.
  t->pkt = pkt;
  t->pkt_len = len;
  transmit(t);
  return 0;
}

int vexo_p2p_stun_tsx_retransmit(vexo_p2p_stun_tsx* t) {
  if (!t || !t->pkt || t->completed) return P2P_EINVAL;
  transmit(t);
  return 0;
}

void vexo_p2p_stun_tsx_on_rx_response(vexo_p2p_stun_tsx* t, const vexo_p2p_stun_msg* resp,
                                      const vexo_p2p_sockaddr* src) {
  if (!t || t->completed) return;
  const auto* e = reinterpret_cast<const vexo_p2p_stun_errcode_attr*>(
      vexo_p2p_stun_msg_find_attr(resp, VEXO_P2P_STUN_ATTR_ERROR_CODE, 0));
  if (e && e->err_code <= 200) return;  // provisional: retransmissions go on
  // Set before the callback, which may destroy t.
  t->completed = 1;
  p2p_timer_stop(t->timer);
  t->on_complete(t, e ? e->err_code : 0, resp, src);
}

void vexo_p2p_stun_tsx_destroy(vexo_p2p_stun_tsx* t) {
  if (!t) return;
  p2p_timer_free(t->timer);
  delete t;
}
