// Reliable ordered message streams over datagrams: the KCP segment protocol with in-place packet
// buffers.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "p2plib/mem/pkt_buf.h"

enum {
  IKCP_CMD_PUSH = 81,
  IKCP_CMD_ACK = 82,
  IKCP_CMD_WASK = 83,
  IKCP_CMD_WINS = 84,
};
constexpr int IKCP_OVERHEAD = 24;
constexpr uint32_t IKCP_MTU_DEF = 1400;
constexpr uint32_t IKCP_WND_DEF = 200;
constexpr int IKCP_FRAG_MAX = 200;        // a message of this many fragments or more is refused
constexpr int IKCP_FLUSH_DATAGRAMS = 31;  // most datagrams one flush walk sends
constexpr uint32_t IKCP_ACK_DELAY = 100;  // acknowledgements wait longer than this

enum { IKCP_SEG_IN_PKTBUF = 1 };

// A segment: the record is followed by its data (heap segments), by the wire header and the
// payload (send segments in packet buffers) or by the payload (received segments).
struct ikcpseg {
  ikcpseg *prev, *next;
  uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
  uint32_t resendts, rto, fastack, xmit;
  uint32_t flags;
  pkt_buf_t* buf;
  uint32_t rd_off;  // bytes of the data already read
  uint8_t* data;
};

// Head-room a sender reserves in front of a payload: the record and the wire header.
constexpr int IKCP_SEND_HEADROOM = static_cast<int>(sizeof(ikcpseg)) + IKCP_OVERHEAD;
// Bytes of a received segment's buffer in front of the payload.
constexpr int IKCP_RECV_HEADROOM = static_cast<int>(sizeof(ikcpseg));

struct ikcpcb;
struct ikcp_pacing_t;

typedef int (*ikcp_output_cb)(const char* buf, int len, ikcpcb* kcp, void* user);
typedef void (*ikcp_log_cb)(const char* text, ikcpcb* kcp, void* user);
// Writes the transformed wire payload to dst; its new length, or negative on failure.
typedef int (*ikcp_input_cb)(void* user, int len, const uint8_t* src, uint8_t* dst);

struct ikcp_ack_entry {
  uint32_t sn, ts;
};

struct ikcpcb {
  uint32_t conv, mtu, mss;
  int32_t state;
  uint32_t snd_una, snd_nxt, rcv_nxt;
  uint32_t ssthresh;
  int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
  uint32_t recover;
  uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd;
  // Where the peer's told window ends (una + wnd, the furthest heard); rmt_wnd_heard: any told.
  uint32_t rmt_edge;
  int32_t rmt_wnd_heard;
  std::atomic<uint32_t> probe;    // readers ask for a window answer from their own threads
  std::atomic<bool> told_closed;  // a window of 0 went out: the next buffer given back says so
  uint32_t current, interval, ts_flush, xmit;
  std::atomic<uint32_t> nrcv_buf, nsnd_buf, nrcv_que, nsnd_que;
  std::atomic<int32_t> wait_snd_bytes, wait_rcv_bytes;
  int32_t nodelay, updated;
  uint32_t ts_probe, probe_wait;
  uint32_t dead_link, incr;
  uint32_t cumack_time;
  int32_t cumack_armed;
  uint32_t cumack_ts;
  std::mutex snd_lock;
  ikcpseg snd_queue;
  std::mutex rcv_lock;
  ikcpseg rcv_queue, snd_buf, rcv_buf;
  ikcp_ack_entry* acklist;
  uint32_t ackcount, ack_first_time, ackblock;
  void* user;
  pkt_queue_t *snd_pkt_queue, *rcv_pkt_queue;
  char* buffer;
  int32_t fastresend, nocwnd, stream;
  int32_t logmask;
  ikcp_pacing_t* pacing;
  ikcp_output_cb output;
  ikcp_log_cb writelog;
  ikcp_input_cb input_cb;
  std::atomic<uint32_t> transform_errors;  // received segments whose transform failed
};

enum {
  IKCP_LOG_OUTPUT = 0x1,
  IKCP_LOG_INPUT = 0x2,
  IKCP_LOG_RECV = 0x8,
  IKCP_LOG_IN_DATA = 0x10,
  IKCP_LOG_IN_ACK = 0x20,
  IKCP_LOG_IN_PROBE = 0x40,
  IKCP_LOG_IN_WINS = 0x80,
  IKCP_LOG_OUT_DATA = 0x100,
  IKCP_LOG_OUT_ACK = 0x200,
  IKCP_LOG_OUT_PROBE = 0x400,
  IKCP_LOG_DROP = 0x1000,
  IKCP_LOG_PACING = 0x2000,
  IKCP_LOG_RTT = 0x4000,
  IKCP_LOG_UPDATE = 0x8000,
};

ikcpcb* ikcp_create(uint32_t conv, void* user, pkt_queue_t* snd_queue, pkt_queue_t* rcv_queue);
void ikcp_release(ikcpcb* kcp);
void ikcp_setoutput(ikcpcb* kcp, ikcp_output_cb output);
void ikcp_set_input_cb(ikcpcb* kcp, ikcp_input_cb cb);
void ikcp_set_writelog(ikcpcb* kcp, ikcp_log_cb cb);
void ikcp_set_logmask(ikcpcb* kcp, int mask);
void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*));

int ikcp_send_mbuf(ikcpcb* kcp, pkt_buf_t* buf, int len);
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);
int ikcp_recv_mbufwithdata(ikcpcb* kcp, char* dst, int capacity);
pkt_buf_t* ikcp_recv_mbuf(ikcpcb* kcp);
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);
int ikcp_peeksize(const ikcpcb* kcp);

int ikcp_input(ikcpcb* kcp, const char* data, long size, uint32_t current);
void ikcp_update(ikcpcb* kcp, uint32_t current);
uint32_t ikcp_check(const ikcpcb* kcp, uint32_t current);
void ikcp_flush(ikcpcb* kcp);

int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_interval(ikcpcb* kcp, int interval);
int ikcp_waitsnd(const ikcpcb* kcp);
// Whether the peer has room kept for data segment sn: it lies below the end of a window the peer
// has told. The window this engine tells only opens, so such a segment is never dropped unstored.
bool ikcp_peer_keeps(const ikcpcb* kcp, uint32_t sn);
int ikcp_rcv_que_count(const ikcpcb* kcp);
int ikcp_wait_snd_bytes(const ikcpcb* kcp);
int ikcp_wait_rcv_bytes(const ikcpcb* kcp);
uint32_t ikcp_pkt_conv(const void* data);
uint8_t ikcp_pkt_cmd(const void* data);
uint32_t ikcp_pkt_sn(const void* data);
int32_t ikcp_timediff(uint32_t later, uint32_t earlier);
void ikcp_nop();
