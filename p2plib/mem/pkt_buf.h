// Fixed packet buffers from a slab, charged in bytes to the queue of the data channel that holds
// them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "p2plib/mem/slab.h"

constexpr int PKT_BUF_STORAGE = 1568;        // payload room of one buffer
constexpr int PKT_BUF_CHARGE = 1600;         // bytes charged to a queue per buffer
constexpr int PKT_QUEUE_USED_BASE = 320000;  // 200 buffers: the reliable transport's default window
enum { PKT_BUF_UNCHARGED = 1 };

struct pkt_queue_t;

struct pkt_buf_t {
  pkt_buf_t *prev, *next;  // to itself when in no queue
  pkt_queue_t* queue;      // charged to, or taken from
  uint8_t* storage;        // PKT_BUF_STORAGE bytes right after this header
  uint8_t* data;
  int len;
  int charge;
  int flags;
};

// Element size a slab needs to serve packet buffers.
constexpr int PKT_BUF_ELEM_SIZE = static_cast<int>(sizeof(pkt_buf_t)) + PKT_BUF_STORAGE;

struct pkt_queue_t {
  pkt_buf_t head;  // list anchor (circular)
  std::mutex mu;   // guards the list, byte totals and flag
  // Taking and giving back a buffer touches only this count (and the slab): no queue lock per
  // packet.
  std::atomic<int> charged{0};
  int capacity = 0;
  slab_t* slab = nullptr;
  int closed = 0;
  uint64_t pushed = 0;
  uint64_t popped = 0;
};

pkt_queue_t* pkt_queue_create(int capacity, slab_t* slab);
void pkt_queue_destroy(pkt_queue_t* q);
void pkt_queue_close(pkt_queue_t* q);
int pkt_queue_is_closed(pkt_queue_t* q);
int pkt_queue_is_empty(pkt_queue_t* q);
int pkt_queue_push(pkt_queue_t* q, pkt_buf_t* b);
pkt_buf_t* pkt_queue_pop(pkt_queue_t* q);
int pkt_queue_read(pkt_queue_t* q, void* dst, int n);
uint64_t pkt_queue_in_bytes(pkt_queue_t* q);
uint64_t pkt_queue_out_bytes(pkt_queue_t* q);
int pkt_queue_used_bytes(pkt_queue_t* q);
int pkt_queue_free_bytes(pkt_queue_t* q);

pkt_buf_t* pkt_buf_alloc(pkt_queue_t* q, int total, int headroom);
pkt_buf_t* pkt_buf_alloc_uncharged(pkt_queue_t* q, int total, int headroom);
pkt_buf_t* pkt_buf_alloc_copy(pkt_queue_t* q, int total, int headroom, int tailroom,
                              const void* src, int n);
void pkt_buf_free(pkt_buf_t* b);
uint8_t* pkt_buf_push_header(pkt_buf_t* b, int n);
uint8_t* pkt_buf_pull(pkt_buf_t* b, int n);
uint8_t* pkt_buf_trim(pkt_buf_t* b, int n);
uint8_t* pkt_buf_put(pkt_buf_t* b, int n);
