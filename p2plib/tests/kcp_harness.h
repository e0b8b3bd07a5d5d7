// Test harness for the KCP engine: blocks with their own packet queues, captured datagrams, and a
// deterministic two-endpoint link with a virtual clock, loss, delay, jitter, reordering and
// duplication.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "p2plib/kcp/ikcp.h"
#include "p2plib/mem/pkt_buf.h"
#include "p2plib/mem/slab.h"

namespace kcptest {

// One channel end: a slab, its send and receive queues and the KCP block, configured as a session
// does.
struct Endpoint {
  slab_t* slab = nullptr;
  pkt_queue_t* sq = nullptr;
  pkt_queue_t* rq = nullptr;
  ikcpcb* kcp = nullptr;
  std::vector<std::vector<uint8_t>> sent;  // datagrams the block output
  bool keep_sent = true;
  std::function<void(const uint8_t*, int)> on_output;

  explicit Endpoint(uint32_t conv = 7, int capacity_bufs = 200, bool session_config = true) {
    slab = slab_create(PKT_BUF_ELEM_SIZE, 100);
    sq = pkt_queue_create(capacity_bufs * PKT_BUF_CHARGE, slab);
    rq = pkt_queue_create(capacity_bufs * PKT_BUF_CHARGE, slab);
    kcp = ikcp_create(conv, this, sq, rq);
    ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
      auto* self = static_cast<Endpoint*>(user);
      if (self->keep_sent) self->sent.emplace_back(buf, buf + len);
      if (self->on_output) self->on_output(reinterpret_cast<const uint8_t*>(buf), len);
      return 0;
    });
    if (session_config) {
      ikcp_wndsize(kcp, capacity_bufs, capacity_bufs);
      ikcp_nodelay(kcp, 0, 10, 20, 1);
      ikcp_setmtu(kcp, 1400);
    }
  }
  ~Endpoint() {
    ikcp_release(kcp);
    pkt_queue_destroy(sq);
    pkt_queue_destroy(rq);
    slab_destroy(slab);
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Queues one message of len bytes from src in a packet buffer; false when the queue is full.
  bool send(const void* src, int len) {
    pkt_buf_t* b = pkt_buf_alloc(sq, IKCP_SEND_HEADROOM + len, IKCP_SEND_HEADROOM);
    if (!b) return false;
    if (len) std::memcpy(b->data, src, static_cast<size_t>(len));
    return ikcp_send_mbuf(kcp, b, len) == 0;
  }
};

// A wire segment made by hand.
inline std::vector<uint8_t> segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t una,
                                    uint32_t ts, const std::vector<uint8_t>& payload = {},
                                    uint16_t wnd = 200, uint8_t frg = 0) {
  std::vector<uint8_t> s(24 + payload.size());
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, conv);
  s[4] = cmd;
  s[5] = frg;
  s[6] = static_cast<uint8_t>(wnd);
  s[7] = static_cast<uint8_t>(wnd >> 8);
  put32(8, ts);
  put32(12, sn);
  put32(16, una);
  put32(20, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), s.begin() + 24);
  return s;
}

inline uint32_t rd32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct LinkConfig {
  double loss = 0;  // per datagram, each direction
  double duplicate = 0;
  uint32_t delay_ms = 20;  // one way
  uint32_t jitter_ms = 0;  // uniform 0..jitter added, so datagrams reorder
  uint32_t seed = 1;
  int b_bufs = 200;  // receive room of b, in packet buffers
};

// Two endpoints joined by a lossy link, driven by a virtual millisecond clock.
struct Link {
  LinkConfig cfg;
  Endpoint a{7}, b{7, cfg.b_bufs};
  uint32_t now = 1000;
  std::mt19937 rng;
  // Datagrams in flight, earliest due first and in sending order when due together; their bytes
  // sit in reused buffers so the link itself costs little next to the engines.
  struct Flight {
    uint32_t due;
    uint64_t order;
    Endpoint* to;
    size_t slot;
    bool operator>(const Flight& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  std::priority_queue<Flight, std::vector<Flight>, std::greater<Flight>> in_flight;
  std::vector<std::vector<uint8_t>> slots;
  std::vector<size_t> free_slots;
  uint64_t carried = 0;
  uint64_t datagrams = 0;
  uint64_t pushes_ab = 0;  // data datagrams a sent: first sends and resends

  explicit Link(LinkConfig c) : cfg(c), rng(c.seed) {
    a.keep_sent = b.keep_sent = false;  // what crosses the link is the link's business
    a.on_output = [this](const uint8_t* p, int n) { carry(&b, p, n); };
    b.on_output = [this](const uint8_t* p, int n) { carry(&a, p, n); };
  }

  void carry(Endpoint* to, const uint8_t* p, int n) {
    datagrams++;
    if (to == &b && n >= IKCP_OVERHEAD && p[4] == IKCP_CMD_PUSH) pushes_ab++;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < cfg.loss) return;
    const int copies = u(rng) < cfg.duplicate ? 2 : 1;
    for (int i = 0; i < copies; i++) {
      const uint32_t jitter = cfg.jitter_ms ? rng() % (cfg.jitter_ms + 1) : 0;
      size_t slot;
      if (free_slots.empty()) {
        slot = slots.size();
        slots.emplace_back();
      } else {
        slot = free_slots.back();
        free_slots.pop_back();
      }
      slots[slot].assign(p, p + n);
      in_flight.push(Flight{now + cfg.delay_ms + jitter, carried++, to, slot});
    }
  }

  // One millisecond: deliver what is due, then run each block's update.
  void tick() {
    now++;
    while (!in_flight.empty() && in_flight.top().due <= now) {
      const Flight f = in_flight.top();
      in_flight.pop();
      const std::vector<uint8_t>& dgram = slots[f.slot];
      ikcp_input(f.to->kcp, reinterpret_cast<const char*>(dgram.data()),
                 static_cast<long>(dgram.size()), now);
      free_slots.push_back(f.slot);
    }
    ikcp_update(a.kcp, now);
    ikcp_update(b.kcp, now);
    a.sent.clear();
    b.sent.clear();
  }
};

// Messages of a checksummed stream: index, send time, pattern, and a sum over all of it.
constexpr int kMsgSize = 1200;

inline void make_message(uint8_t* m, uint32_t index, uint32_t now) {
  std::memcpy(m, &index, 4);
  std::memcpy(m + 4, &now, 4);
  for (int i = 8; i < kMsgSize - 4; i++) m[i] = static_cast<uint8_t>(index * 31 + i);
  uint32_t sum = 0;
  for (int i = 0; i < kMsgSize - 4; i++) sum = sum * 131 + m[i];
  std::memcpy(m + kMsgSize - 4, &sum, 4);
}

inline bool message_intact(const uint8_t* m) {
  uint32_t sum = 0, want;
  for (int i = 0; i < kMsgSize - 4; i++) sum = sum * 131 + m[i];
  std::memcpy(&want, m + kMsgSize - 4, 4);
  return sum == want;
}

struct StreamResult {
  uint32_t delivered = 0;
  bool in_order = true;
  bool intact = true;
  uint32_t elapsed_ms = 0;
  std::vector<uint32_t> delays;  // send to delivery, per message
};

// Sends `count` messages from a to b as fast as the send queue takes them and reads them at b.
inline StreamResult run_stream(Link& link, uint32_t count, uint32_t time_limit_ms) {
  StreamResult r;
  uint32_t next = 0;
  const uint32_t start = link.now;
  std::vector<uint8_t> msg(kMsgSize), got(kMsgSize);
  while (r.delivered < count && link.now - start < time_limit_ms) {
    while (next < count) {
      make_message(msg.data(), next, link.now);
      if (!link.a.send(msg.data(), kMsgSize)) break;
      next++;
    }
    link.tick();
    int n;
    while ((n = ikcp_recv_mbufwithdata(link.b.kcp, reinterpret_cast<char*>(got.data()), kMsgSize)) >
           0) {
      if (n != kMsgSize || !message_intact(got.data())) r.intact = false;
      uint32_t index, sent_at;
      std::memcpy(&index, got.data(), 4);
      std::memcpy(&sent_at, got.data() + 4, 4);
      if (index != r.delivered) r.in_order = false;
      r.delays.push_back(link.now - sent_at);
      r.delivered++;
    }
  }
  r.elapsed_ms = link.now - start;
  return r;
}

inline uint32_t percentile(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace kcptest
