/*
 * Reliable, ordered delivery of numbered segments over an unreliable datagram callback. Senders
 * put segments on snd_queue; ikcp_flush numbers them, moves them to snd_buf and sends them, and
 * they stay there until ikcp_input reads an acknowledgement for them. Arriving data goes into
 * rcv_buf in sn order, then to rcv_queue once no gap is left, where the reading calls take it.
 * snd_lock and rcv_lock guard the two queues shared with callers; atomics carry the counts and the
 * probe requests between threads. Nothing is flushed until ikcp_update has run once, and the
 * output callback must be set before that.
 */
#include "p2plib/kcp/ikcp.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2plib/kcp/ikcp_codec.h"
#include "p2plib/kcp/ikcp_log.h"
#include "p2plib/kcp/ikcp_pacing.h"
#include "p2plib/kcp/ikcp_trace.h"

namespace {

// Milliseconds, on the clock the caller passes to ikcp_update and ikcp_input. kRtoDef holds until
// update_rtt takes its first sample. kRtoMin and kRtoNodelayMin are the two floors ikcp_nodelay
// switches between.
constexpr uint32_t kRtoDef = 200;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoNodelayMin = 30;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kIntervalDef = 100;
constexpr uint32_t kThreshInit = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kDeadLink = 20;
// Wait between window probes while the peer's window is closed. ikcp_flush grows it by half each
// time up to the limit: 500, 750, 1125, 1687, then 2000.
constexpr uint32_t kProbeInit = 500;
constexpr uint32_t kProbeLimit = 2000;
// Bits of kcp->probe. kAskSend makes the next flush ask for the peer's window, kAskTell makes it
// announce ours. Both can be pending at once.
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;
constexpr uint32_t kRttSampleFloor = 10;  // no round-trip samples until snd_una passes this
constexpr int kLogLine = 1024;

// Null means the standard allocator. These are shared by all control blocks of the process.
void* (*g_malloc)(size_t) = nullptr;
void (*g_free)(void*) = nullptr;

void* kmalloc(size_t n) {
  return g_malloc ? g_malloc(n) : std::malloc(n);
}
void kfree(void* p) {
  if (g_free) {
    g_free(p);
  } else {
    std::free(p);
  }
}

// Signed distance between two wrapping 32-bit values, used for sequence numbers and times alike.
// diff(5, 0xFFFFFFFE) is 7, where a plain comparison would call 5 the earlier one. It holds only
// while the two values are less than 2^31 apart.
int32_t diff(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}

// --- segment lists (circular, the block holds the anchors) ---
void list_init(ikcpseg* head) {
  head->prev = head->next = head;
}
bool list_empty(const ikcpseg* head) {
  return head->next == head;
}
// The removed segment is linked to itself, so its next pointer no longer leads back into the list.
// A loop that removes as it goes must fetch the following segment first.
void list_del(ikcpseg* seg) {
  seg->prev->next = seg->next;
  seg->next->prev = seg->prev;
  seg->prev = seg->next = seg;
}
// The order matters: pos->next is read twice before the last line overwrites it. With the anchor
// as pos the segment becomes the first of the list.
void list_add_after(ikcpseg* pos, ikcpseg* seg) {
  seg->prev = pos;
  seg->next = pos->next;
  pos->next->prev = seg;
  pos->next = seg;
}
// The anchor's prev is the last segment, or the anchor itself when the list is empty, so both
// cases need no test.
void list_add_tail(ikcpseg* head, ikcpseg* seg) {
  list_add_after(head->prev, seg);
}

// Record and payload share one block, with data pointing just past the record, so a single kfree
// releases both. Only the record is zeroed; the caller fills the payload and sets len. Returns
// null when the allocation fails.
ikcpseg* seg_new_heap(int size) {
  auto* seg = static_cast<ikcpseg*>(kmalloc(sizeof(ikcpseg) + static_cast<size_t>(size)));
  if (!seg) return nullptr;
  std::memset(seg, 0, sizeof *seg);
  seg->prev = seg->next = seg;
  seg->data = reinterpret_cast<uint8_t*>(seg + 1);
  return seg;
}

// A packet-buffer segment's record lies inside the buffer it names, so freeing the buffer frees
// the record too. The segment must be off its list before this call, and nothing may be read from
// it afterwards.
void seg_delete(ikcpseg* seg) {
  if (seg->flags & IKCP_SEG_IN_PKTBUF) {
    pkt_buf_free(seg->buf);
  } else {
    kfree(seg);
  }
}

void free_list(ikcpseg* head) {
  while (!list_empty(head)) {
    ikcpseg* seg = head->next;
    list_del(seg);
    seg_delete(seg);
  }
}

// Narrows the record's fields to their wire widths: cmd and frg to 8 bits, wnd to 16. len counts
// the payload alone, without the header.
ikcp_wire_hdr wire_of(const ikcpseg* seg) {
  return ikcp_wire_hdr{seg->conv,
                       static_cast<uint8_t>(seg->cmd),
                       static_cast<uint8_t>(seg->frg),
                       static_cast<uint16_t>(seg->wnd),
                       seg->ts,
                       seg->sn,
                       seg->una,
                       seg->len};
}

// Single exit for outgoing datagrams. A size of 0 succeeds without reaching the callback.
int output(ikcpcb* kcp, const void* data, int size) {
  assert(kcp);
  assert(kcp->output);
  IKCP_LOG(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(size));
  if (size == 0) return 0;
  return kcp->output(static_cast<const char*>(data), size, kcp, kcp->user);
}

// The window offered to the peer: the segments from rcv_nxt on that the receive queue has buffers
// for. A segment a reader has taken off the receive queue keeps its buffer until the reader has
// copied it out (or, taken whole, freed it), so buffers count as well as queued segments: offered
// anyway, that room is not there when the peer's segments come, and they are dropped unstored.
// The end of this window never moves back (see room_beyond_window).
uint32_t wnd_unused(const ikcpcb* kcp) {
  uint32_t wnd = kcp->rcv_wnd;
  uint32_t taken = kcp->nrcv_que.load(std::memory_order_relaxed);
  if (const pkt_queue_t* q = kcp->rcv_pkt_queue) {
    wnd = std::min(wnd, static_cast<uint32_t>(std::max(q->capacity, 0) / PKT_BUF_CHARGE));
    // Readers only give buffers back: a stale count is high, and the window smaller.
    const uint32_t held = static_cast<uint32_t>(
        std::max(q->charged.load(std::memory_order_relaxed), 0) / PKT_BUF_CHARGE);
    // Segments still in rcv_buf hold buffers too, but they lie inside the range counted from
    // rcv_nxt, so they must not shrink it as well. With a window of 100, 3 segments queued, 10
    // buffers held and 4 of those in rcv_buf, 6 are taken and 94 are offered.
    const uint32_t buffered = kcp->nrcv_buf.load(std::memory_order_relaxed);
    if (held > buffered) taken = std::max(taken, held - buffered);
  }
  return taken < wnd ? wnd - taken : 0;
}

// The window as it goes out in a header: once a closed window went out, the reader that gives a
// buffer back asks for the window to be told, as the peer only probes at intervals.
uint32_t wnd_to_tell(ikcpcb* kcp) {
  const uint32_t wnd = wnd_unused(kcp);
  if (wnd == 0) kcp->told_closed.store(true, std::memory_order_relaxed);
  return wnd;
}

// Whether a segment beyond the offered window's end (sent against a stale or guessed window) may
// take a free buffer: only one that the offered range does not need. Only this thread takes
// receive buffers, so the peer finds room for whatever it sends below an end it was told.
bool room_beyond_window(const ikcpcb* kcp, uint32_t wnd) {
  const pkt_queue_t* q = kcp->rcv_pkt_queue;
  if (!q) return false;
  const uint32_t end = kcp->rcv_nxt + wnd;
  uint32_t beyond = 0;
  // rcv_buf is in sn order, so walking back from the tail can stop at the first segment below the
  // window's end.
  for (const ikcpseg* seg = kcp->rcv_buf.prev; seg != &kcp->rcv_buf && diff(seg->sn, end) >= 0;
       seg = seg->prev)
    beyond++;
  const uint32_t stored = kcp->nrcv_buf.load(std::memory_order_relaxed) - beyond;
  // Buffers the offered range may still claim. With wnd 10 and 6 segments buffered, 2 of them
  // beyond the end, 4 are stored in range and 6 more may come, so a segment from beyond gets in
  // only when at least 7 buffers are free.
  const uint32_t needed = wnd > stored ? wnd - stored : 0;
  const int free_bytes = q->capacity - q->charged.load(std::memory_order_relaxed);
  const uint32_t free = free_bytes > 0 ? (free_bytes + PKT_BUF_CHARGE - 1) / PKT_BUF_CHARGE : 0;
  return free > needed;
}

// Appends a bare header to the output buffer, sending the buffer first when it would overflow.
struct OutBuf {
  ikcpcb* kcp;
  char* ptr;
  int sent = 0;  // datagrams output through this buffer
  // Every instance writes from the start of the one shared kcp->buffer, so one must be flushed
  // before the next begins. There is no destructor to send what is left: the user has to call
  // flush at the end.
  explicit OutBuf(ikcpcb* k) : kcp(k), ptr(k->buffer) {}
  int used() const { return static_cast<int>(ptr - kcp->buffer); }
  // A datagram of exactly mtu bytes still fits; only one byte more sends what is there first.
  void make_room(int n) {
    if (used() + n > static_cast<int>(kcp->mtu)) flush();
  }
  void flush() {
    if (used() > 0) {
      output(kcp, kcp->buffer, used());
      sent++;
    }
    ptr = kcp->buffer;
  }
  void header(const ikcp_wire_hdr& h) {
    make_room(IKCP_OVERHEAD);
    ikcp_encode_hdr(reinterpret_cast<uint8_t*>(ptr), h);
    ptr += IKCP_OVERHEAD;
  }
};

// Smooths a round-trip sample into rx_srtt and rx_rttval and derives the resend timeout. Callers
// pass no negative sample. With interval 100, a first sample of 100 gives srtt 100, rttval 200 and
// rto 300; a second of 300 gives rttval 200 + 200 - 50 = 350, srtt (300 + 700) / 8 = 125 and rto
// 475.
void update_rtt(ikcpcb* kcp, int32_t rtt) {
  // A selective acknowledgement's sample comes from the peer's echo of our time stamp: one past
  // the longest timeout says no more than the longest, and larger ones overflow the estimate.
  if (rtt > static_cast<int32_t>(kRtoMax)) rtt = static_cast<int32_t>(kRtoMax);
  // Zero stands for no sample yet, which is why the smoothed value is held at 1 or more further
  // down.
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = 2 * rtt;
  } else {
    const int32_t delta = rtt - kcp->rx_srtt;
    if (delta >= 0) {
      kcp->rx_rttval += delta - (kcp->rx_rttval >> 2);
    } else {
      // A faster sample raises the variation by only an eighth of the excess, as a shorter trip is
      // no reason for a much longer timeout. From srtt 100 and rttval 200, a sample of 20 gives 80
      // - 50 = 30, so 3 is added. A negative result is applied in full and lets the variation
      // decay.
      int32_t m = -delta - (kcp->rx_rttval >> 2);
      if (m > 0) m >>= 3;
      kcp->rx_rttval += m;
    }
    kcp->rx_srtt = (rtt + 7 * kcp->rx_srtt) / 8;
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  // The timeout leaves at least one flush interval of slack above the smoothed round trip, however
  // steady the samples are.
  const int32_t var = kcp->rx_rttval > static_cast<int32_t>(kcp->interval)
                          ? kcp->rx_rttval
                          : static_cast<int32_t>(kcp->interval);
  int32_t rto = kcp->rx_srtt + var;
  if (rto < kcp->rx_minrto) rto = kcp->rx_minrto;
  if (rto > static_cast<int32_t>(kRtoMax)) rto = static_cast<int32_t>(kRtoMax);
  kcp->rx_rto = rto;
  IKCP_LOG(kcp, IKCP_LOG_RTT, "update ack kcp conv %d srtt %d rto %d ", static_cast<int>(kcp->conv),
           kcp->rx_srtt, kcp->rx_rto);
}

// snd_una is the lowest sn still unacknowledged, or snd_nxt when nothing is in flight. drop_acked
// does not update it, so this has to run after removals and before snd_una is compared with
// anything.
void shrink_buf(ikcpcb* kcp) {
  kcp->snd_una = list_empty(&kcp->snd_buf) ? kcp->snd_nxt : kcp->snd_buf.next->sn;
}

// Takes an acknowledged segment off snd_buf and undoes the counts ikcp_flush added when it put the
// segment there. ikcp_input later reads the fall of nsnd_buf to grow the congestion window. len is
// read first, since seg_delete takes the record away.
void drop_acked(ikcpcb* kcp, ikcpseg* seg) {
  list_del(seg);
  kcp->wait_snd_bytes.fetch_sub(static_cast<int32_t>(seg->len), std::memory_order_relaxed);
  kcp->nsnd_buf.fetch_sub(1, std::memory_order_relaxed);
  seg_delete(seg);
}

// Sends one send-buffer segment by itself: in place for packet buffers, through a scratch
// datagram for heap segments.
void send_alone(ikcpcb* kcp, ikcpseg* seg) {
  seg->wnd = wnd_to_tell(kcp);
  seg->ts = kcp->current;
  seg->una = kcp->rcv_nxt;
  // With xmit above 1 the segment gives no more round-trip samples from its own time stamp,
  // because an acknowledgement could belong to either sending. resendts is left to the caller.
  seg->xmit++;
  if (seg->flags & IKCP_SEG_IN_PKTBUF) {
    // The wire header is written between the record and the payload, so header and payload go out
    // as one piece without a copy. This relies on IKCP_SEND_HEADROOM being exactly the record plus
    // the header.
    uint8_t* hdr = reinterpret_cast<uint8_t*>(seg + 1);
    ikcp_encode_hdr(hdr, wire_of(seg));
    output(kcp, hdr, static_cast<int>(seg->len) + IKCP_OVERHEAD);
    return;
  }
  OutBuf out(kcp);
  out.header(wire_of(seg));
  std::memcpy(out.ptr, seg->data, seg->len);
  out.ptr += seg->len;
  out.flush();
}

// Ack list entries wait here until flushed; a full list is flushed at once rather than grown
// without bound.
void flush_acklist(ikcpcb* kcp);

void ack_push(ikcpcb* kcp, uint32_t sn, uint32_t ts) {
  // Data below rcv_nxt needs no entry of its own: one cumulative acknowledgement covers all of it.
  // While one is already armed a further sn goes to the list, where flush_acklist skips it, as
  // rcv_nxt does not move back.
  if (diff(sn, kcp->rcv_nxt) < 0 && !kcp->cumack_armed) {
    kcp->cumack_armed = 1;
    kcp->cumack_time = kcp->current;
    kcp->cumack_ts = ts;
    return;
  }
  const uint32_t cap = 2 * kcp->rcv_wnd;
  if (kcp->ackcount >= cap && kcp->ackcount > 0) flush_acklist(kcp);
  if (kcp->ackcount + 1 > kcp->ackblock) {
    // Capacity is the next power of two from 8 up, so a ninth entry takes the list from 8 to 16.
    uint32_t newblock = 8;
    while (newblock < kcp->ackcount + 1) newblock <<= 1;
    auto* acklist = static_cast<ikcp_ack_entry*>(kmalloc(newblock * sizeof(ikcp_ack_entry)));
    if (!acklist) return;  // the peer retransmits and is acknowledged then
    if (kcp->acklist) {
      std::memcpy(acklist, kcp->acklist, kcp->ackcount * sizeof(ikcp_ack_entry));
      kfree(kcp->acklist);
    }
    kcp->acklist = acklist;
    kcp->ackblock = newblock;
  }
  // The first entry's time starts the delay for the whole batch; later entries do not push it
  // back.
  if (kcp->ackcount == 0) kcp->ack_first_time = kcp->current;
  kcp->acklist[kcp->ackcount++] = ikcp_ack_entry{sn, ts};
}

// Data outside the receive window is never acknowledged by its own sn (the peer would forget
// data that was never stored): the cumulative acknowledgement says where the receiver stands, and
// the peer keeps the data to send again.
void ack_unstored(ikcpcb* kcp, uint32_t ts) {
  // An armed acknowledgement keeps its first time and time stamp, so a stream of such segments
  // cannot put it off again and again.
  if (kcp->cumack_armed) return;
  kcp->cumack_armed = 1;
  kcp->cumack_time = kcp->current;
  kcp->cumack_ts = ts;
}

// Sends the waiting selective acknowledgements, packed into as few datagrams as the mtu allows.
// Entries that rcv_nxt has passed since are left out, as una covers them. If 12 and 14 were noted
// while 11 was missing and 11 then arrives, rcv_nxt is 13: 12 is skipped and 14 goes out with una
// 13.
void flush_acklist(ikcpcb* kcp) {
  OutBuf out(kcp);
  const uint32_t wnd = wnd_to_tell(kcp);
  bool wrote = false;
  for (uint32_t i = 0; i < kcp->ackcount; i++) {
    const ikcp_ack_entry& e = kcp->acklist[i];
    if (diff(e.sn, kcp->rcv_nxt) < 0) continue;
    out.header(ikcp_wire_hdr{kcp->conv, IKCP_CMD_ACK, 0, static_cast<uint16_t>(wnd), e.ts, e.sn,
                             kcp->rcv_nxt, 0});
    IKCP_LOG(kcp, IKCP_LOG_OUT_ACK, "[RO] [ACK] sn=%lu, una=%lu, wnd=%lu",
             static_cast<unsigned long>(e.sn), static_cast<unsigned long>(kcp->rcv_nxt),
             static_cast<unsigned long>(wnd));
    ikcp_trace(kcp, IKCP_TRACE_ACK_SEND, -static_cast<long>(e.sn));
    wrote = true;
  }
  kcp->ackcount = 0;
  // Each header written carries una, which does the work of the cumulative acknowledgement. When
  // every entry was skipped nothing went out, so an armed one must stay armed for send_cumack.
  if (wrote) {
    out.flush();
    kcp->cumack_armed = 0;
  }
}

// Sets sn to rcv_nxt - 1, so that una equals sn + 1, the pattern by which ikcp_input tells a
// cumulative acknowledgement from a selective one. This holds at the wrap too: with rcv_nxt 0, sn
// is 0xFFFFFFFF. The header is built on the stack and leaves kcp->buffer alone.
void send_cumack(ikcpcb* kcp) {
  uint8_t hdr[IKCP_OVERHEAD];
  ikcp_encode_hdr(hdr,
                  ikcp_wire_hdr{kcp->conv, IKCP_CMD_ACK, 0, static_cast<uint16_t>(wnd_to_tell(kcp)),
                                kcp->cumack_ts, kcp->rcv_nxt - 1, kcp->rcv_nxt, 0});
  ikcp_trace(kcp, IKCP_TRACE_ACK_SEND, static_cast<long>(kcp->rcv_nxt));
  output(kcp, hdr, IKCP_OVERHEAD);
  kcp->cumack_armed = 0;
}

// Moves in-order segments from the receive buffer to the receive queue; true when any moved.
// queue_was_empty tells whether the reader had nothing before the move.
bool move_in_order(ikcpcb* kcp, bool* queue_was_empty = nullptr) {
  bool moved = false;
  // Readers take from rcv_queue on their own threads, so the whole move, including the test for an
  // empty queue, happens under the lock.
  std::lock_guard lock(kcp->rcv_lock);
  if (queue_was_empty) *queue_was_empty = list_empty(&kcp->rcv_queue);
  while (!list_empty(&kcp->rcv_buf)) {
    ikcpseg* seg = kcp->rcv_buf.next;
    // Stops at the first gap. With rcv_nxt 5 and 5, 6 and 8 buffered, 5 and 6 move, rcv_nxt
    // becomes 7 and 8 waits.
    if (seg->sn != kcp->rcv_nxt) break;
    list_del(seg);
    list_add_tail(&kcp->rcv_queue, seg);
    kcp->nrcv_buf.fetch_sub(1, std::memory_order_relaxed);
    kcp->nrcv_que.fetch_add(1, std::memory_order_relaxed);
    kcp->wait_rcv_bytes.fetch_add(static_cast<int32_t>(seg->len), std::memory_order_relaxed);
    kcp->rcv_nxt++;
    moved = true;
  }
  return moved;
}

// Stores a received data segment (its record already built in its packet buffer).
int parse_data(ikcpcb* kcp, ikcpseg* seg, const uint8_t* wire_payload) {
  // Owns seg from here on: it is either stored or freed. Returns -1 for an sn outside the window,
  // 1 when segments reached the reader's queue or that queue had been empty, and 0 otherwise,
  // which includes a repeat.
  const uint32_t sn = seg->sn;
  if (diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || diff(sn, kcp->rcv_nxt) < 0) {
    ack_unstored(kcp, seg->ts);
    ikcp_trace(kcp, IKCP_TRACE_INVXMIT, static_cast<long>(sn), 1, 0);
    seg_delete(seg);
    return -1;
  }
  // The buffer is in sn order. New data lands at the tail; a resend fills a hole, mostly one of
  // the lowest: the search starts from the nearer end.
  ikcpseg* p = kcp->rcv_buf.prev;
  // Compares the distance to each end. With 10 lowest and 50 highest, sn 12 is 2 from the front
  // and 38 from the tail, so the search runs forward; sn 45 is left to the backward loop. After a
  // forward search p is already final, and the loop below ends on its first step or, at the
  // anchor, does not run.
  if (p != &kcp->rcv_buf && diff(sn, kcp->rcv_buf.next->sn) - diff(p->sn, sn) < 0) {
    ikcpseg* q = kcp->rcv_buf.next;
    while (q != &kcp->rcv_buf && diff(q->sn, sn) < 0) q = q->next;
    p = (q != &kcp->rcv_buf && q->sn == sn) ? q : q->prev;  // the repeat, or the last one below
  }
  for (; p != &kcp->rcv_buf; p = p->prev) {
    if (p->sn == sn) {
      IKCP_LOG(kcp, IKCP_LOG_DROP, "[RI] [REPEAT] sn=%lu nxt=%lu", static_cast<unsigned long>(sn),
               static_cast<unsigned long>(kcp->rcv_nxt));
      ikcp_trace(kcp, IKCP_TRACE_INVXMIT, static_cast<long>(sn), 0, 1);
      // A repeat is acknowledged again, since the peer sending it suggests that the first
      // acknowledgement was lost.
      ack_push(kcp, sn, seg->ts);
      seg_delete(seg);
      return 0;
    }
    if (diff(sn, p->sn) > 0) break;
  }
  list_add_after(p, seg);
  kcp->nrcv_buf.fetch_add(1, std::memory_order_relaxed);

  // Kept apart because a transform may shorten seg->len, while the failure path and the trim both
  // need the length that came in.
  const uint32_t wire_len = seg->len;
  seg->rd_off = 0;
  if (kcp->input_cb) {
    // Runs after the repeat check, so it sees each stored sn once. It reads the datagram and
    // writes into the packet buffer; a negative result or one above the wire length counts as
    // failure. With 1000 bytes in and 984 returned, len becomes 984 and 16 bytes are trimmed.
    const int r = kcp->input_cb(kcp->user, static_cast<int>(wire_len), wire_payload, seg->data);
    if (r >= 0 && static_cast<uint32_t>(r) <= wire_len) {
      seg->len = static_cast<uint32_t>(r);
      pkt_buf_trim(seg->buf, static_cast<int>(wire_len - seg->len));
    } else {
      // A failed transform keeps the segment's wire length, so the reader's byte counts stay
      // those of the sender; it gets the bytes as they came, never what the buffer held before.
      kcp->transform_errors.fetch_add(1, std::memory_order_relaxed);
      if (wire_len) std::memcpy(seg->data, wire_payload, wire_len);
    }
  } else if (wire_len) {
    std::memcpy(seg->data, wire_payload, wire_len);
  }
  ikcp_trace(kcp, IKCP_TRACE_PKT_RECV, static_cast<long>(sn), 0);

  // Once in the receive queue the segment belongs to the reader, who may free it at once.
  const uint32_t ts = seg->ts, seg_len = seg->len;
  bool queue_was_empty = false;
  const bool moved = move_in_order(kcp, &queue_was_empty);
  // Has to follow the move: a segment that filled the gap is below rcv_nxt by now and takes the
  // cumulative path, while one still waiting behind a gap is acknowledged by its own sn.
  ack_push(kcp, sn, ts);
  IKCP_LOG(kcp, IKCP_LOG_INPUT,
           "kcp parse data kcp wait_rcv_bytes %d seg->len %d sn=%lu rcvnxt=%lu\n",
           kcp->wait_rcv_bytes.load(), static_cast<int>(seg_len), static_cast<unsigned long>(sn),
           static_cast<unsigned long>(kcp->rcv_nxt));
  return (moved || queue_was_empty) ? 1 : 0;
}

}  // namespace

// The mask is tested before any formatting, so a disabled line costs little. Longer text is cut at
// 1023 characters.
void ikcp_log_line(const ikcpcb* kcp, int mask, const char* fmt, ...) {
  if (!ikcp_log_on(kcp, mask)) return;
  char line[kLogLine];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  kcp->writelog(line, const_cast<ikcpcb*>(kcp), kcp->user);
}

int32_t ikcp_timediff(uint32_t later, uint32_t earlier) {
  return diff(later, earlier);
}

void ikcp_nop() {}

// Call this before the first ikcp_create and not while blocks are alive: memory taken from one
// allocator would otherwise go to the other's free. Null arguments bring back the standard
// functions. Packet buffers do not go through this pair.
void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*)) {
  g_malloc = new_malloc;
  g_free = new_free;
}

ikcpcb* ikcp_create(uint32_t conv, void* user, pkt_queue_t* snd_queue, pkt_queue_t* rcv_queue) {
  void* mem = kmalloc(sizeof(ikcpcb));
  if (!mem) return nullptr;
  // The memory comes from kmalloc, so the object is built in place and its destructor is called by
  // hand, here on failure and in ikcp_release. The empty braces zero the fields that are not set
  // below.
  auto* kcp = new (mem) ikcpcb{};
  kcp->conv = conv;
  kcp->user = user;
  kcp->snd_pkt_queue = snd_queue;
  kcp->rcv_pkt_queue = rcv_queue;
  kcp->mtu = IKCP_MTU_DEF;
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  // rmt_wnd is a guess until the peer's first header arrives; rmt_wnd_heard tells the two states
  // apart.
  kcp->snd_wnd = kcp->rcv_wnd = kcp->rmt_wnd = kcp->cwnd = IKCP_WND_DEF;
  kcp->rx_rto = kRtoDef;
  kcp->rx_minrto = kRtoMin;
  kcp->interval = kIntervalDef;
  kcp->ts_flush = kIntervalDef;
  kcp->ssthresh = kThreshInit;
  kcp->dead_link = kDeadLink;
  list_init(&kcp->snd_queue);
  list_init(&kcp->rcv_queue);
  list_init(&kcp->snd_buf);
  list_init(&kcp->rcv_buf);
  kcp->buffer = static_cast<char*>(kmalloc((kcp->mtu + IKCP_OVERHEAD) * 3));
  if (!kcp->buffer || ikcp_pacing_init(kcp) != 0) {
    kfree(kcp->buffer);
    kcp->~ikcpcb();
    kfree(mem);
    return nullptr;
  }
  return kcp;
}

// Frees the segments in all four lists without taking a lock, so no other thread may still be
// sending or reading. The packet queues given to ikcp_create are not released here.
void ikcp_release(ikcpcb* kcp) {
  assert(kcp);
  free_list(&kcp->snd_buf);
  free_list(&kcp->rcv_buf);
  free_list(&kcp->snd_queue);
  free_list(&kcp->rcv_queue);
  kfree(kcp->buffer);
  kfree(kcp->acklist);
  ikcp_pacing_free(kcp);
  kcp->~ikcpcb();
  kfree(kcp);
}

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_cb cb) {
  kcp->output = cb;
}
void ikcp_set_input_cb(ikcpcb* kcp, ikcp_input_cb cb) {
  kcp->input_cb = cb;
}
void ikcp_set_writelog(ikcpcb* kcp, ikcp_log_cb cb) {
  kcp->writelog = cb;
}
void ikcp_set_logmask(ikcpcb* kcp, int mask) {
  kcp->logmask = mask;
}

// Queues a packet buffer as one segment without copying its payload. Once both pointers are found
// non-null the buffer belongs to this call, and on failure it is freed, so the caller must not
// touch it again either way. The payload is not split by mss, so the caller has to keep it within
// one datagram.
int ikcp_send_mbuf(ikcpcb* kcp, pkt_buf_t* buf, int len) {
  if (!kcp || !buf) return -1;
  if (kcp->stream) {
    pkt_buf_free(buf);
    return -1;
  }
  // Takes the space in front of the payload for the record and the wire header. After the push
  // buf->len includes that space, hence the subtraction in the length check.
  uint8_t* rec = pkt_buf_push_header(buf, IKCP_SEND_HEADROOM);
  // The record is used in place, so it must sit where a record can be addressed.
  if (!rec || reinterpret_cast<uintptr_t>(rec) % alignof(ikcpseg) != 0 || len < 0 ||
      len > buf->len - IKCP_SEND_HEADROOM) {
    pkt_buf_free(buf);
    return -1;
  }
  auto* seg = reinterpret_cast<ikcpseg*>(rec);
  std::memset(seg, 0, sizeof *seg);
  seg->prev = seg->next = seg;
  seg->len = static_cast<uint32_t>(len);
  seg->frg = 0;
  seg->flags = IKCP_SEG_IN_PKTBUF;
  seg->buf = buf;
  seg->data = rec + IKCP_SEND_HEADROOM;
  std::lock_guard lock(kcp->snd_lock);
  list_add_tail(&kcp->snd_queue, seg);
  kcp->nsnd_que.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int ikcp_send(ikcpcb* kcp, const char* buffer, int len) {
  assert(kcp->mss > 0);
  if (len < 0) return -1;
  std::lock_guard lock(kcp->snd_lock);
  if (kcp->stream && !list_empty(&kcp->snd_queue)) {
    ikcpseg* old = kcp->snd_queue.prev;
    // Stream mode tops up the last queued segment while it is a heap one with room. With mss 1000,
    // 700 bytes queued and 500 new ones, a 1000-byte segment replaces the old and 200 bytes go on
    // to the loop below. One segment replaces another, so nsnd_que stays the same.
    if (!(old->flags & IKCP_SEG_IN_PKTBUF) && old->len < kcp->mss) {
      const uint32_t extend = static_cast<uint32_t>(len) < kcp->mss - old->len
                                  ? static_cast<uint32_t>(len)
                                  : kcp->mss - old->len;
      ikcpseg* seg = seg_new_heap(static_cast<int>(old->len + extend));
      if (!seg) return -2;
      std::memcpy(seg->data, old->data, old->len);
      if (buffer && extend) {
        std::memcpy(seg->data + old->len, buffer, extend);
        buffer += extend;
      }
      seg->len = old->len + extend;
      seg->frg = 0;
      list_add_after(old, seg);
      list_del(old);
      seg_delete(old);
      len -= static_cast<int>(extend);
    }
    if (len <= 0) return 0;
  }
  // Rounds up: 2500 bytes at mss 1000 make 3 pieces. An empty message still makes one empty
  // segment.
  const int count = len <= static_cast<int>(kcp->mss)
                        ? 1
                        : (len + static_cast<int>(kcp->mss) - 1) / static_cast<int>(kcp->mss);
  if (count >= IKCP_FRAG_MAX) return -2;
  for (int i = 0; i < count; i++) {
    const int size = len > static_cast<int>(kcp->mss) ? static_cast<int>(kcp->mss) : len;
    ikcpseg* seg = seg_new_heap(size);
    if (!seg) return -2;
    if (buffer && size > 0) std::memcpy(seg->data, buffer, static_cast<size_t>(size));
    seg->len = static_cast<uint32_t>(size);
    // Counts down to 0, which marks the last piece: three pieces carry 2, 1 and 0, and the
    // receiver joins segments until it meets the 0. Stream data has no message ends, so each
    // segment there is complete in itself.
    seg->frg = kcp->stream ? 0 : static_cast<uint32_t>(count - i - 1);
    list_add_tail(&kcp->snd_queue, seg);
    kcp->nsnd_que.fetch_add(1, std::memory_order_relaxed);
    if (buffer) buffer += size;
    len -= size;
  }
  return 0;
}

// Reads bytes from the first queued segment only and ignores frg. A short buffer takes a part and
// leaves the rest in place: from 1000 bytes, a capacity of 600 returns 600 with rd_off 600 and len
// 400, and the next call returns the 400. 0 means nothing was queued, the segment was empty or
// capacity was not positive.
int ikcp_recv_mbufwithdata(ikcpcb* kcp, char* dst, int capacity) {
  assert(kcp);
  if (capacity < 0) return 0;
  std::unique_lock lock(kcp->rcv_lock);
  if (list_empty(&kcp->rcv_queue)) return 0;
  ikcpseg* seg = kcp->rcv_queue.next;
  if (static_cast<uint32_t>(capacity) < seg->len) {
    std::memcpy(dst, seg->data + seg->rd_off, static_cast<size_t>(capacity));
    seg->rd_off += static_cast<uint32_t>(capacity);
    seg->len -= static_cast<uint32_t>(capacity);
    kcp->wait_rcv_bytes.fetch_sub(capacity, std::memory_order_relaxed);
    return capacity;
  }
  // Must be read before the count drops, to notice that this read is what ends a full queue.
  const bool was_full = kcp->nrcv_que.load(std::memory_order_relaxed) >= kcp->rcv_wnd;
  list_del(seg);
  kcp->nrcv_que.fetch_sub(1, std::memory_order_relaxed);
  kcp->wait_rcv_bytes.fetch_sub(static_cast<int32_t>(seg->len), std::memory_order_relaxed);
  // Off the list, the segment belongs to this reader alone, so the copy can run without holding up
  // the receiving thread.
  lock.unlock();
  const int n = static_cast<int>(seg->len);
  if (n) std::memcpy(dst, seg->data + seg->rd_off, static_cast<size_t>(n));
  IKCP_LOG(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
  seg_delete(seg);
  // Told only once the buffer is back: a window answer before that would still say 0.
  if (kcp->told_closed.exchange(false, std::memory_order_relaxed) || was_full)
    kcp->probe.fetch_or(kAskTell);
  return n;
}

// Hands the first segment's packet buffer to the caller, who must free it; null when nothing is
// queued. The pull skips the record and any bytes that ikcp_recv_mbufwithdata has already read.
// The record lies in that same buffer, so the counts are settled before it.
pkt_buf_t* ikcp_recv_mbuf(ikcpcb* kcp) {
  assert(kcp);
  std::lock_guard lock(kcp->rcv_lock);
  if (list_empty(&kcp->rcv_queue)) return nullptr;
  ikcpseg* seg = kcp->rcv_queue.next;
  list_del(seg);
  kcp->nrcv_que.fetch_sub(1, std::memory_order_relaxed);
  kcp->wait_rcv_bytes.fetch_sub(static_cast<int32_t>(seg->len), std::memory_order_relaxed);
  pkt_buf_t* buf = seg->buf;
  pkt_buf_pull(buf, IKCP_RECV_HEADROOM + static_cast<int>(seg->rd_off));
  return buf;
}

// Size of the first message, or -1 while it is incomplete: a first segment with frg 2 needs 3
// segments queued. It takes no lock, because ikcp_recv calls it with rcv_lock held.
int ikcp_peeksize(const ikcpcb* kcp) {
  assert(kcp);
  if (list_empty(&kcp->rcv_queue)) return -1;
  const ikcpseg* seg = kcp->rcv_queue.next;
  if (seg->frg == 0) return static_cast<int>(seg->len);
  if (kcp->nrcv_que.load(std::memory_order_relaxed) < seg->frg + 1) return -1;
  int length = 0;
  for (const ikcpseg* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
    length += static_cast<int>(p->len);
    if (p->frg == 0) break;
  }
  return length;
}

// Reads one whole message. A negative len peeks: the message is copied if it fits in -len bytes
// and stays queued. Returns -1 when nothing is queued, -2 when the message is incomplete and -3
// when the space is too small; in these cases nothing is removed.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len) {
  assert(kcp);
  std::lock_guard lock(kcp->rcv_lock);
  const bool peek = len < 0;
  if (list_empty(&kcp->rcv_queue)) return -1;
  const int peeksize = ikcp_peeksize(kcp);
  if (peeksize < 0) return -2;
  if (peeksize > (peek ? -len : len)) return -3;
  const bool recover = kcp->nrcv_que.load(std::memory_order_relaxed) >= kcp->rcv_wnd;
  int copied = 0;
  for (ikcpseg* p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
    ikcpseg* seg = p;
    // Fetched first, because list_del links the segment to itself and seg_delete then frees it.
    // frg is copied out below for the same reason.
    p = p->next;
    if (buffer) {
      std::memcpy(buffer, seg->data + seg->rd_off, seg->len);
      buffer += seg->len;
    }
    copied += static_cast<int>(seg->len);
    const uint32_t frg = seg->frg;
    IKCP_LOG(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
    if (!peek) {
      list_del(seg);
      seg_delete(seg);
      kcp->nrcv_que.fetch_sub(1, std::memory_order_relaxed);
    }
    if (frg == 0) break;
  }
  assert(copied == peeksize);
  while (!list_empty(&kcp->rcv_buf)) {
    ikcpseg* seg = kcp->rcv_buf.next;
    if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que.load(std::memory_order_relaxed) >= kcp->rcv_wnd)
      break;
    list_del(seg);
    list_add_tail(&kcp->rcv_queue, seg);
    kcp->nrcv_buf.fetch_sub(1, std::memory_order_relaxed);
    kcp->nrcv_que.fetch_add(1, std::memory_order_relaxed);
    kcp->wait_rcv_bytes.fetch_add(static_cast<int32_t>(seg->len), std::memory_order_relaxed);
    kcp->rcv_nxt++;
  }
  if (!peek && kcp->told_closed.exchange(false, std::memory_order_relaxed))
    kcp->probe.fetch_or(kAskTell);
  // The queue was full and has room again, so the next flush announces the window rather than
  // leave the peer to its probe timer.
  if (recover && kcp->nrcv_que.load(std::memory_order_relaxed) < kcp->rcv_wnd)
    kcp->probe.fetch_or(kAskTell);
  if (!peek) kcp->wait_rcv_bytes.fetch_sub(copied, std::memory_order_relaxed);
  return copied;
}

int ikcp_input(ikcpcb* kcp, const char* data, long size, uint32_t current) {
  // Acknowledgement times and resends made during this call use this time, so it is set before
  // anything else.
  kcp->current = current;
  const uint32_t prev_nsnd_buf = kcp->nsnd_buf.load(std::memory_order_relaxed);
  const uint32_t prev_una = kcp->snd_una;
  IKCP_LOG(kcp, IKCP_LOG_UPDATE, "kcpinput conv %d current update %d", static_cast<int>(kcp->conv),
           static_cast<int>(current));
  if (!data || size < IKCP_OVERHEAD) return -1;
  IKCP_LOG(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));

  // Set by the last data segment that got a packet buffer. A datagram that holds only
  // acknowledgements or probes therefore returns -1 too, just as one for another conv does.
  int result = -1;
  bool have_una_sample = false, have_exact = false, have_sel = false, got_ack = false;
  int32_t una_sample = 0, exact_sample = 0, sel_sample = 0;
  uint32_t maxack = 0;
  // Skipped segments are resent only once the whole datagram's acknowledgements are in: a
  // batch of delayed ACKs arrives in the receiver's order, and an ACK for a later sn often
  // comes before the one for an earlier sn in the same datagram.
  bool have_skip = false;
  uint32_t skip_to = 0;
  auto resend_skipped = [&] {
    if (!have_skip) return;
    for (ikcpseg* seg = kcp->snd_buf.next; seg != &kcp->snd_buf; seg = seg->next) {
      if (diff(seg->sn, skip_to) >= 0) break;
      // send_alone raises xmit from 1 to 2, so further acknowledgements past the same gap do not
      // send it again; only a count of 5, 9 and so on qualifies once more.
      if (seg->xmit % 4 == 1) {  // skipped once: resend at once instead of waiting
        send_alone(kcp, seg);
        ikcp_trace(kcp, IKCP_TRACE_PKT_SEND, static_cast<long>(seg->sn), 0, 1);
        // One smoothed round trip, which is less than the full timeout, since the timeout adds at
        // least an interval on top.
        seg->resendts = current + static_cast<uint32_t>(kcp->rx_srtt);
      }
    }
  };
  // Where the last ACK's search of the send buffer ended: a batch of ACKs mostly rises, so the
  // next search starts there instead of at the head. Forgotten whenever una frees segments.
  ikcpseg* ack_hint = nullptr;
  const auto* p = reinterpret_cast<const uint8_t*>(data);

  while (size >= IKCP_OVERHEAD) {
    const ikcp_wire_hdr h = ikcp_decode_hdr(p);
    int bad = 0;
    if (h.conv != kcp->conv) {
      bad = -1;
    } else if (h.len > static_cast<unsigned long>(size - IKCP_OVERHEAD)) {
      bad = -2;
    } else if (h.cmd < IKCP_CMD_PUSH || h.cmd > IKCP_CMD_WINS) {
      bad = -3;
    }
    if (bad) {
      resend_skipped();  // the acknowledgements before the bad segment stand
      return bad;
    }
    IKCP_LOG(kcp, IKCP_LOG_INPUT, "[RI] cmd=%lu sn=%lu una=%lu ts=%lu wnd=%lu",
             static_cast<unsigned long>(h.cmd), static_cast<unsigned long>(h.sn),
             static_cast<unsigned long>(h.una), static_cast<unsigned long>(h.ts),
             static_cast<unsigned long>(h.wnd));
    kcp->rmt_wnd = h.wnd;
    // Datagrams may come out of order over several paths: the furthest end told stands.
    if (!kcp->rmt_wnd_heard || diff(h.una + h.wnd, kcp->rmt_edge) > 0)
      kcp->rmt_edge = h.una + h.wnd;
    // Before the first header rmt_edge has no meaning, so that header sets it whatever its value.
    // After una 10 with wnd 20 the edge is 30, and a late header with una 5 and wnd 20 does not
    // pull it back to 25.
    kcp->rmt_wnd_heard = 1;

    // Cumulative acknowledgement.
    bool first = true, ambiguous = false;
    // Measured on the lowest segment this una frees. If any of the freed segments was sent more
    // than once the sample is dropped, as it is unclear which sending was answered.
    int32_t sample = 0;
    while (!list_empty(&kcp->snd_buf) && diff(h.una, kcp->snd_buf.next->sn) > 0) {
      ikcpseg* seg = kcp->snd_buf.next;
      if (first) sample = diff(current, seg->ts);
      if (seg->xmit != 1) ambiguous = true;
      first = false;
      drop_acked(kcp, seg);
      ack_hint = nullptr;
    }
    if (!first && !ambiguous && !have_una_sample) {
      have_una_sample = true;
      una_sample = sample;
    }
    if (!first)
      IKCP_LOG(kcp, IKCP_LOG_INPUT, "kcp parse una kcp wait_snd_bytes %d\n",
               kcp->wait_snd_bytes.load());
    // Must come before the range test on h.sn below, which compares against the new snd_una.
    shrink_buf(kcp);

    if (h.cmd == IKCP_CMD_ACK) {
      ikcp_trace(kcp, IKCP_TRACE_ACK_RECV, static_cast<long>(h.una));
      // True for a selective acknowledgement. Its sample comes from the echoed time stamp, so it
      // works for resent segments too, but it is used only when neither better sample exists.
      if (h.una != h.sn + 1) {
        ikcp_trace(kcp, IKCP_TRACE_ACK_RECV, -static_cast<long>(h.sn));
        if (!have_sel) {
          have_sel = true;
          sel_sample = diff(current, h.ts);
        }
      }
      // Takes only an sn still in flight; an old or invented one would otherwise move skip_to and
      // trigger resends.
      if (diff(h.sn, kcp->snd_una) >= 0 && diff(h.sn, kcp->snd_nxt) < 0) {
        ikcpseg* seg = kcp->snd_buf.next;
        if (ack_hint && ack_hint != &kcp->snd_buf && diff(ack_hint->sn, h.sn) <= 0) seg = ack_hint;
        while (seg != &kcp->snd_buf && diff(seg->sn, h.sn) < 0) seg = seg->next;
        ack_hint = seg;
        if (seg != &kcp->snd_buf && seg->sn == h.sn) {
          if (seg->xmit == 1 && !have_exact) {
            have_exact = true;
            exact_sample = diff(current, seg->ts);
          }
          // Moved on before drop_acked frees the segment, so the hint does not point at released
          // memory.
          ack_hint = seg->next;
          drop_acked(kcp, seg);
        }
        shrink_buf(kcp);
        // Keeps the highest sn acknowledged in this datagram. With 5 to 9 in flight and an ACK for
        // 8, segments 5, 6 and 7 count as skipped when the datagram has been read.
        if (!have_skip || diff(h.sn, skip_to) > 0) skip_to = h.sn;
        have_skip = true;
      }
      if (!got_ack || diff(h.sn, maxack) > 0) maxack = h.sn;
      got_ack = true;
      IKCP_LOG(kcp, IKCP_LOG_IN_ACK, "kcp parse ack kcp wait_snd_bytes %d\n",
               kcp->wait_snd_bytes.load());
    } else if (h.cmd == IKCP_CMD_PUSH) {
      IKCP_LOG(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu nxt=%lu rcvwnd=%lu",
               static_cast<unsigned long>(h.sn), static_cast<unsigned long>(h.ts),
               static_cast<unsigned long>(kcp->rcv_nxt), static_cast<unsigned long>(kcp->rcv_wnd));
      if (diff(h.sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0) {
        IKCP_LOG(kcp, IKCP_LOG_DROP, "[RI] [DROP] outof rcvwin sn=%lu rcvwnd=%lu rcvnxt=%lu",
                 static_cast<unsigned long>(h.sn), static_cast<unsigned long>(kcp->rcv_wnd),
                 static_cast<unsigned long>(kcp->rcv_nxt));
        ikcp_trace(kcp, IKCP_TRACE_INVXMIT, static_cast<long>(h.sn), 0, 10);
        ack_unstored(kcp, h.ts);
      } else if (diff(h.sn, kcp->rcv_nxt) < 0) {
        IKCP_LOG(kcp, IKCP_LOG_DROP, "[RI] [DROP] a late pkt sn=%lu rcvnxt=%lu",
                 static_cast<unsigned long>(h.sn), static_cast<unsigned long>(kcp->rcv_nxt));
        ikcp_trace(kcp, IKCP_TRACE_INVXMIT, static_cast<long>(h.sn), 1, 0);
        // This data was delivered already, so acknowledging it lets the peer forget it, unlike the
        // data beyond the window above.
        ack_push(kcp, h.sn, h.ts);
      } else if (h.len > static_cast<uint32_t>(PKT_BUF_STORAGE - IKCP_RECV_HEADROOM)) {
        resend_skipped();
        return -2;  // more than one packet buffer can hold: never copied
      } else {
        const uint32_t wnd = wnd_unused(kcp);
        pkt_buf_t* buf =
            diff(h.sn, kcp->rcv_nxt + wnd) < 0 || room_beyond_window(kcp, wnd)
                ? pkt_buf_alloc(kcp->rcv_pkt_queue, static_cast<int>(h.len) + IKCP_RECV_HEADROOM, 0)
                : nullptr;
        if (!buf) {
          // No answer at all: the peer still holds the segment and sends it again when its timer
          // runs out, by when the reader may have made room.
          IKCP_LOG(kcp, IKCP_LOG_DROP, "[RI] [DROP] there is no mem");
        } else {
          IKCP_LOG(kcp, IKCP_LOG_IN_DATA, "[RI] [DATA] a new pkt sn=%lu",
                   static_cast<unsigned long>(h.sn));
          // The record is built at the front of the packet buffer, with the payload after the
          // headroom, so a stored segment needs no allocation of its own.
          auto* seg = reinterpret_cast<ikcpseg*>(buf->data);
          std::memset(seg, 0, sizeof *seg);
          seg->prev = seg->next = seg;
          seg->conv = h.conv;
          seg->cmd = h.cmd;
          seg->frg = h.frg;
          seg->wnd = h.wnd;
          seg->ts = h.ts;
          seg->sn = h.sn;
          seg->una = h.una;
          seg->len = h.len;
          seg->flags = IKCP_SEG_IN_PKTBUF;
          seg->buf = buf;
          seg->data = buf->data + IKCP_RECV_HEADROOM;
          result = parse_data(kcp, seg, p + IKCP_OVERHEAD);
        }
      }
    } else if (h.cmd == IKCP_CMD_WASK) {
      IKCP_LOG(kcp, IKCP_LOG_IN_PROBE, "input probe");
      kcp->probe.fetch_or(kAskTell);
    } else {
      IKCP_LOG(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(h.wnd));
    }
    p += IKCP_OVERHEAD + h.len;
    size -= IKCP_OVERHEAD + static_cast<long>(h.len);
  }

  resend_skipped();

  // One sample at most per datagram, the most reliable first: cumulative, then a selective one on
  // a segment sent once, then the echoed time stamp. The floor is tested against snd_una as it was
  // before this datagram. Negative samples, from a clock or echo that ran ahead, are ignored.
  if (prev_una > kRttSampleFloor) {
    if (have_una_sample) {
      if (una_sample >= 0) update_rtt(kcp, una_sample);
    } else if (have_exact) {
      if (exact_sample >= 0) update_rtt(kcp, exact_sample);
    } else if (have_sel && sel_sample >= 0) {
      update_rtt(kcp, sel_sample);
    }
  }
  if (have_exact || have_una_sample || have_sel)
    IKCP_LOG(kcp, IKCP_LOG_IN_DATA | IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld",
             static_cast<unsigned long>(maxack), static_cast<long>(kcp->rx_srtt),
             static_cast<long>(kcp->rx_rto));

  if (got_ack && diff(maxack, kcp->snd_una) >= 0 && diff(maxack, kcp->snd_nxt) < 0) {
    // Each datagram adds at most 1 to a segment, however many acknowledgements it holds. With
    // fastresend 2, two datagrams have to pass a segment by before ikcp_flush resends it.
    for (ikcpseg* seg = kcp->snd_buf.next; seg != &kcp->snd_buf; seg = seg->next) {
      if (diff(maxack, seg->sn) < 0) break;
      if (seg->sn != maxack) seg->fastack++;
    }
  }

  const uint32_t now_nsnd_buf = kcp->nsnd_buf.load(std::memory_order_relaxed);
  const uint32_t left = prev_nsnd_buf > now_nsnd_buf ? prev_nsnd_buf - now_nsnd_buf : 0;
  const uint32_t mss = kcp->mss;
  // One step for each segment this datagram freed, and no growth past the peer's window. Below
  // ssthresh each step adds a whole segment.
  for (uint32_t i = 0; i < left && kcp->cwnd < kcp->rmt_wnd; i++) {
    if (kcp->cwnd < kcp->ssthresh) {
      kcp->cwnd++;
      kcp->incr += mss;
    } else {
      if (kcp->incr < mss) kcp->incr = mss;
      // Slower growth above ssthresh, gathered in bytes. With mss 1000, cwnd 10 and incr 10000,
      // the steps give 10350, 10696 and 11039; the third passes 11000 and cwnd becomes 11.
      kcp->incr += (mss * mss) / kcp->incr + (mss / 4);
      if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd++;
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
      break;
    }
  }
  return result;
}

void ikcp_flush(ikcpcb* kcp) {
  if (!kcp->updated) return;
  const uint32_t current = kcp->current;

  // Acknowledgements wait a little so that several can share a datagram. The list goes first
  // because writing any entry also disarms the cumulative one, which then need not be sent.
  if (kcp->ackcount > 0 &&
      diff(current, kcp->ack_first_time) > static_cast<int32_t>(IKCP_ACK_DELAY))
    flush_acklist(kcp);
  if (kcp->cumack_armed && diff(current, kcp->cumack_time) > static_cast<int32_t>(IKCP_ACK_DELAY))
    send_cumack(kcp);

  const uint32_t wnd = wnd_to_tell(kcp);

  if (kcp->rmt_wnd == 0) {
    // A zero wait means the window has only just closed: the first probe goes out in this flush
    // and the timer starts. Any later window above zero resets both fields.
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = kProbeInit;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe.fetch_or(kAskSend);
    } else if (diff(current, kcp->ts_probe) >= 0) {
      if (kcp->probe_wait < kProbeInit) {
        kcp->probe_wait = kProbeInit + kProbeInit / 2;
      } else {
        kcp->probe_wait += kcp->probe_wait / 2;
      }
      if (kcp->probe_wait > kProbeLimit) kcp->probe_wait = kProbeLimit;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe.fetch_or(kAskSend);
      IKCP_LOG(kcp, IKCP_LOG_OUT_PROBE, "time to probe remote rcvwnd");
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }

  OutBuf out(kcp);
  // Takes and clears the bits in one step, so a request set by a reader at the same moment is
  // either served now or kept for the next flush.
  const uint32_t probe = kcp->probe.exchange(0);
  if (probe & kAskSend)
    out.header(ikcp_wire_hdr{kcp->conv, IKCP_CMD_WASK, 0, static_cast<uint16_t>(wnd), 0, 0,
                             kcp->rcv_nxt, 0});
  if (probe & kAskTell) {
    out.header(ikcp_wire_hdr{kcp->conv, IKCP_CMD_WINS, 0, static_cast<uint16_t>(wnd), 0, 0,
                             kcp->rcv_nxt, 0});
    IKCP_LOG(kcp, IKCP_LOG_OUT_PROBE, "reponse to wnd ask rcvwnd=%lu",
             static_cast<unsigned long>(wnd));
  }

  // The smallest of our window, the peer's and, unless nocwnd is set, the congestion window. It
  // limits only what moves out of snd_queue: with snd_una 100 and cwnd 32, numbers up to 131 may
  // be in flight. Segments already in snd_buf are resent regardless.
  uint32_t cwnd = kcp->snd_wnd < kcp->rmt_wnd ? kcp->snd_wnd : kcp->rmt_wnd;
  if (!kcp->nocwnd && kcp->cwnd < cwnd) cwnd = kcp->cwnd;

  {
    std::lock_guard lock(kcp->snd_lock);
    while (diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !list_empty(&kcp->snd_queue)) {
      ikcpseg* seg = kcp->snd_queue.next;
      list_del(seg);
      list_add_tail(&kcp->snd_buf, seg);
      kcp->nsnd_que.fetch_sub(1, std::memory_order_relaxed);
      kcp->nsnd_buf.fetch_add(1, std::memory_order_relaxed);
      kcp->wait_snd_bytes.fetch_add(static_cast<int32_t>(seg->len), std::memory_order_relaxed);
      seg->conv = kcp->conv;
      seg->cmd = IKCP_CMD_PUSH;
      seg->wnd = wnd;
      seg->ts = current;
      // Numbers are given here and not when the caller sends, so snd_buf is in sn order, which the
      // searches in ikcp_input rely on. An xmit of 0 marks the segment as new for the sending
      // loop.
      seg->sn = kcp->snd_nxt++;
      seg->una = kcp->rcv_nxt;
      seg->resendts = current;
      seg->rto = static_cast<uint32_t>(kcp->rx_rto);
      seg->fastack = 0;
      seg->xmit = 0;
    }
  }
  out.flush();  // probes go out on their own

  const uint32_t resent =
      kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
  // Extra wait on the first sending only: with a timeout of 200 a segment is resent after 300, or
  // after 200 in nodelay mode. Later timeouts use the current rx_rto and do not grow with each
  // attempt.
  const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 1) : 0;
  bool lost = false, fast = false, sent_data = false;
  // Starts the count afresh, so probes do not use up the datagrams allowed for data.
  out.sent = 0;

  for (ikcpseg* seg = kcp->snd_buf.next; seg != &kcp->snd_buf; seg = seg->next) {
    // Limits the burst of one flush. Segments not reached keep their state, so new or overdue ones
    // are sent by a later flush.
    if (out.sent > IKCP_FLUSH_DATAGRAMS - 1) break;
    bool needsend = false;
    if (seg->xmit == 0) {
      needsend = true;
      seg->rto = static_cast<uint32_t>(kcp->rx_rto);
      seg->resendts = current + seg->rto + rtomin;
      ikcp_trace(kcp, IKCP_TRACE_PKT_SEND, static_cast<long>(seg->sn), 0, 0);
    } else if (diff(current, seg->resendts) >= 0) {
      needsend = true;
      kcp->xmit++;
      seg->resendts = current + static_cast<uint32_t>(kcp->rx_rto);
      lost = true;
      ikcp_trace(kcp, IKCP_TRACE_PKT_SEND, static_cast<long>(seg->sn), 1, 0);
    } else if (seg->fastack >= resent) {
      needsend = true;
      fast = true;
      // Starts counting again, so the next fast resend needs the full number of passes once more.
      seg->fastack = 0;
      seg->resendts = current + seg->rto;
      ikcp_trace(kcp, IKCP_TRACE_PKT_SEND, static_cast<long>(seg->sn), 1, 0);
    }
    if (!needsend) continue;
    sent_data = true;
    seg->wnd = wnd;
    seg->ts = current;
    seg->una = kcp->rcv_nxt;
    seg->xmit++;
    IKCP_LOG(kcp, IKCP_LOG_OUT_DATA, "[RO] sn=%lu una=%lu ts=%lu wnd=%lu xmit=%lu",
             static_cast<unsigned long>(seg->sn), static_cast<unsigned long>(seg->una),
             static_cast<unsigned long>(seg->ts), static_cast<unsigned long>(seg->wnd),
             static_cast<unsigned long>(seg->xmit));
    if (seg->flags & IKCP_SEG_IN_PKTBUF) {
      out.flush();  // keep the order of what was already written
      uint8_t* hdr = reinterpret_cast<uint8_t*>(seg + 1);
      ikcp_encode_hdr(hdr, wire_of(seg));
      output(kcp, hdr, static_cast<int>(seg->len) + IKCP_OVERHEAD);
      out.sent++;
    } else {
      out.make_room(static_cast<int>(seg->len) + IKCP_OVERHEAD);
      ikcp_encode_hdr(reinterpret_cast<uint8_t*>(out.ptr), wire_of(seg));
      out.ptr += IKCP_OVERHEAD;
      if (seg->len) std::memcpy(out.ptr, seg->data, seg->len);
      out.ptr += seg->len;
      if (seg->xmit >= kcp->dead_link) kcp->state = -1;
    }
  }
  out.flush();
  if (sent_data) kcp->cumack_armed = 0;  // the data carries una
  IKCP_LOG(kcp, IKCP_LOG_OUTPUT, "kcp flush kcp wait_snd_bytes %d\n", kcp->wait_snd_bytes.load());

  // Reduces the window once per flight: until snd_una reaches the snd_nxt noted here, further fast
  // resends belong to the same loss. With 20 segments in flight and fastresend 2, ssthresh becomes
  // 14 and cwnd 16.
  if (fast && diff(kcp->snd_una, kcp->recover) >= 0) {
    kcp->recover = kcp->snd_nxt;
    const uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
    kcp->ssthresh = inflight * 7 / 10;
    if (kcp->ssthresh < kThreshMin) kcp->ssthresh = kThreshMin;
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  // A timeout weighs more than a fast resend and overrides it when both happen in one flush. It
  // halves the window used in this flush, so 32 gives ssthresh 16, and starts again from one
  // segment.
  if (lost) {
    kcp->ssthresh = cwnd / 2;
    if (kcp->ssthresh < kThreshMin) kcp->ssthresh = kThreshMin;
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  } else if (kcp->cwnd == 0) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

void ikcp_update(ikcpcb* kcp, uint32_t current) {
  kcp->current = current;
  if (!kcp->updated) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  int32_t slap = diff(current, kcp->ts_flush);
  // A jump of ten seconds or more in either direction is taken as a clock change, and the schedule
  // restarts from now.
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    // Missed intervals are skipped, not made up. With interval 100 and a flush due at 1000, a call
    // at 1050 sets the next to 1100, while a call at 1250 sets it to 1350.
    if (diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ikcp_flush(kcp);
  }
}

// Returns when ikcp_update should next be called: the earliest of the next flush, the first resend
// time in snd_buf and one interval from now. A flush due in 40 and a resend due in 25 give current
// + 25. It walks snd_buf without a lock, so it belongs on the thread that runs input and flush.
uint32_t ikcp_check(const ikcpcb* kcp, uint32_t current) {
  if (!kcp->updated) return current;
  uint32_t ts_flush = kcp->ts_flush;
  if (diff(current, ts_flush) >= 10000 || diff(current, ts_flush) < -10000) ts_flush = current;
  if (diff(current, ts_flush) >= 0) return current;
  int32_t tm_packet = 0x7FFFFFFF;
  const int32_t tm_flush = diff(ts_flush, current);
  for (const ikcpseg* seg = kcp->snd_buf.next; seg != &kcp->snd_buf; seg = seg->next) {
    const int32_t d = diff(seg->resendts, current);
    if (d <= 0) return current;
    if (d < tm_packet) tm_packet = d;
  }
  int32_t minimal = tm_packet < tm_flush ? tm_packet : tm_flush;
  if (minimal >= static_cast<int32_t>(kcp->interval)) minimal = static_cast<int32_t>(kcp->interval);
  return current + static_cast<uint32_t>(minimal);
}

int ikcp_setmtu(ikcpcb* kcp, int mtu) {
  if (mtu < 50) return -1;
  // Allocated before anything changes, so a failure leaves the old mtu and buffer in use.
  char* buffer = static_cast<char*>(kmalloc(static_cast<size_t>(mtu + IKCP_OVERHEAD) * 3));
  if (!buffer) return -2;
  kcp->mtu = static_cast<uint32_t>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kfree(kcp->buffer);
  kcp->buffer = buffer;
  return 0;
}

// A value of zero or less leaves that window as it is, so one side can be changed alone.
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
  if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) kcp->rcv_wnd = static_cast<uint32_t>(rcvwnd);
  return 0;
}

int ikcp_interval(ikcpcb* kcp, int interval) {
  if (interval > 5000) interval = 5000;
  if (interval < 10) interval = 10;
  kcp->interval = static_cast<uint32_t>(interval);
  return 0;
}

// A negative argument keeps the current setting. resend is the number of passes before a fast
// resend, 0 turning it off; a nonzero nc ignores the congestion window. The new timeout floor
// takes effect with the next round-trip sample.
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    kcp->nodelay = nodelay;
    kcp->rx_minrto = nodelay ? kRtoNodelayMin : kRtoMin;
  }
  if (interval >= 0) ikcp_interval(kcp, interval);
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

// Counts segments, not bytes, both those still queued and those sent but unacknowledged.
int ikcp_waitsnd(const ikcpcb* kcp) {
  return static_cast<int>(kcp->nsnd_buf.load(std::memory_order_relaxed) +
                          kcp->nsnd_que.load(std::memory_order_relaxed));
}
// Whether sn lies below the furthest window end the peer has told. Until a header has been heard
// the answer is false, as the starting window is only a guess.
bool ikcp_peer_keeps(const ikcpcb* kcp, uint32_t sn) {
  return kcp->rmt_wnd_heard && diff(sn, kcp->rmt_edge) < 0;
}
int ikcp_rcv_que_count(const ikcpcb* kcp) {
  return static_cast<int>(kcp->nrcv_que.load(std::memory_order_relaxed));
}
// Covers only segments that ikcp_flush has moved to snd_buf; data still in snd_queue is not
// included.
int ikcp_wait_snd_bytes(const ikcpcb* kcp) {
  return kcp->wait_snd_bytes.load(std::memory_order_relaxed);
}
// Covers bytes ready in rcv_queue, not segments waiting behind a gap in rcv_buf.
int ikcp_wait_rcv_bytes(const ikcpcb* kcp) {
  return kcp->wait_rcv_bytes.load(std::memory_order_relaxed);
}

// This and the two below read a raw datagram without a length check, so the caller must have made
// sure that a full header is there.
uint32_t ikcp_pkt_conv(const void* data) {
  return ikcp_decode_hdr(static_cast<const uint8_t*>(data)).conv;
}
uint8_t ikcp_pkt_cmd(const void* data) {
  // The command byte follows the four bytes of conv.
  return static_cast<const uint8_t*>(data)[4];
}
uint32_t ikcp_pkt_sn(const void* data) {
  return ikcp_decode_hdr(static_cast<const uint8_t*>(data)).sn;
}
