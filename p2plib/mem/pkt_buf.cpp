/*
 * Hands out fixed-size packet buffers from a slab and keeps them in FIFO queues with a byte
 * budget. A buffer is charged to a queue when it is allocated, not when it is pushed, and keeps
 * that charge through push and pop until it is freed; b->queue remembers which queue to credit.
 * The list, totals and closed flag are under the queue's mutex, while the charge is an atomic that
 * needs no lock. Within a buffer, data and len mark a window in storage that the header, pull,
 * trim and put calls resize.
 */
#include "p2plib/mem/pkt_buf.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

void link_self(pkt_buf_t* b) {
  b->prev = b->next = b;
}

bool list_empty(pkt_queue_t* q) {
  return q->head.next == &q->head;
}

void list_append(pkt_queue_t* q, pkt_buf_t* b) {
  b->prev = q->head.prev;
  b->next = &q->head;
  q->head.prev->next = b;
  q->head.prev = b;
}

void list_unlink(pkt_buf_t* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
  link_self(b);
}

// Charges one buffer unless the queue's charge has reached its capacity (tested before the new
// charge, so a queue ends at most one buffer above it).
bool charge(pkt_queue_t* q) {
  // A failed exchange reloads c, so the capacity test runs again on the current value.
  int c = q->charged.load(std::memory_order_relaxed);
  do {
    if (c >= q->capacity) return false;
  } while (!q->charged.compare_exchange_weak(c, c + PKT_BUF_CHARGE, std::memory_order_relaxed));
  return true;
}

pkt_buf_t* take_element(pkt_queue_t* q, int total, int headroom, bool charged) {
  // total counts headroom plus data: 1400 with a headroom of 100 puts data 100 bytes into storage
  // with len 1300.
  if (total < headroom || total > PKT_BUF_STORAGE || headroom < 0) return nullptr;
  if (!q->slab || q->slab->elem_size < PKT_BUF_ELEM_SIZE) return nullptr;
  if (charged && !charge(q)) return nullptr;
  auto* b = static_cast<pkt_buf_t*>(slab_alloc(q->slab));
  if (!b) {
    // Gives back the charge taken above, or the queue would lose this room for good.
    if (charged) q->charged.fetch_sub(PKT_BUF_CHARGE, std::memory_order_relaxed);
    return nullptr;
  }
  link_self(b);
  b->queue = q;
  b->storage = reinterpret_cast<uint8_t*>(b + 1);
  b->data = b->storage + headroom;
  b->len = total - headroom;
  b->charge = PKT_BUF_CHARGE;
  b->flags = charged ? 0 : PKT_BUF_UNCHARGED;
  return b;
}

void release(pkt_queue_t* q, pkt_buf_t* b) {
  if (!(b->flags & PKT_BUF_UNCHARGED)) q->charged.fetch_sub(b->charge, std::memory_order_relaxed);
  slab_free(b);
}

}  // namespace

pkt_queue_t* pkt_queue_create(int capacity, slab_t* slab) {
  auto* q = new (std::nothrow) pkt_queue_t;
  if (!q) return nullptr;
  link_self(&q->head);
  q->capacity = capacity;
  q->slab = slab;
  return q;
}

void pkt_queue_destroy(pkt_queue_t* q) {
  if (!q) return;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    q->closed = 1;
    while (!list_empty(q)) {
      pkt_buf_t* b = q->head.next;
      list_unlink(b);
      release(q, b);
    }
  }
  delete q;
}

void pkt_queue_close(pkt_queue_t* q) {
  std::lock_guard<std::mutex> lk(q->mu);
  // Buffers still queued stay until destroy; push, pop and read refuse from now on.
  q->closed = 1;
}

int pkt_queue_is_closed(pkt_queue_t* q) {
  std::lock_guard<std::mutex> lk(q->mu);
  return q->closed ? -1 : 0;
}

int pkt_queue_is_empty(pkt_queue_t* q) {
  std::lock_guard<std::mutex> lk(q->mu);
  return (q->closed || list_empty(q)) ? 1 : 0;
}

int pkt_queue_push(pkt_queue_t* q, pkt_buf_t* b) {
  if (!q || !b) return -1;
  std::lock_guard<std::mutex> lk(q->mu);
  // A refused buffer is not linked, so the caller still has to free it.
  if (q->closed) return -1;
  list_append(q, b);
  q->pushed += b->len;
  return 0;
}

pkt_buf_t* pkt_queue_pop(pkt_queue_t* q) {
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->closed || list_empty(q)) return nullptr;
  pkt_buf_t* b = q->head.next;
  list_unlink(b);
  q->popped += b->len;
  return b;
}

// Takes bytes from the first buffer only, never joining two: with 1000 bytes in it, n = 300
// returns 300 and leaves 700, while n = 2000 returns 1000 and frees the buffer. An empty queue
// gives 0, a closed one -1.
int pkt_queue_read(pkt_queue_t* q, void* dst, int n) {
  pkt_buf_t* foreign = nullptr;  // charged to another queue: returned after this lock is dropped
  int r;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    if (q->closed) return -1;
    if (list_empty(q) || n <= 0) return 0;
    pkt_buf_t* b = q->head.next;
    if (b->len > n) {
      memcpy(dst, b->data, n);
      b->data += n;
      b->len -= n;
      r = n;
    } else {
      r = b->len;
      memcpy(dst, b->data, r);
      list_unlink(b);
      if (b->queue == q)
        release(q, b);
      else
        foreign = b;
    }
    q->popped += r;
  }
  pkt_buf_free(foreign);
  return r;
}

uint64_t pkt_queue_in_bytes(pkt_queue_t* q) {
  std::lock_guard<std::mutex> lk(q->mu);
  return q->pushed;
}

uint64_t pkt_queue_out_bytes(pkt_queue_t* q) {
  std::lock_guard<std::mutex> lk(q->mu);
  return q->popped;
}

int pkt_queue_used_bytes(pkt_queue_t* q) {
  // Only the charge above the base counts: 201 buffers charge 321600 and give 1600, while 200 or
  // fewer give 0.
  return std::max(0, q->charged.load(std::memory_order_relaxed) - PKT_QUEUE_USED_BASE);
}

int pkt_queue_free_bytes(pkt_queue_t* q) {
  // Can go negative, because charge tests before adding: capacity 3000 admits two buffers, 3200
  // bytes, and leaves -200.
  return q->capacity - q->charged.load(std::memory_order_relaxed);
}

pkt_buf_t* pkt_buf_alloc(pkt_queue_t* q, int total, int headroom) {
  if (!q) return nullptr;
  return take_element(q, total, headroom, true);
}

pkt_buf_t* pkt_buf_alloc_uncharged(pkt_queue_t* q, int total, int headroom) {
  if (!q) return nullptr;
  return take_element(q, total, headroom, false);
}

pkt_buf_t* pkt_buf_alloc_copy(pkt_queue_t* q, int total, int headroom, int tailroom,
                              const void* src, int n) {
  if (!q || tailroom < 0 || n < 0 || headroom < 0) return nullptr;
  if (headroom + tailroom > total || total - headroom < n) return nullptr;
  pkt_buf_t* b = take_element(q, total, headroom, true);
  if (!b) return nullptr;
  // len is the whole span between headroom and tailroom, whatever n is: 1000, 100 and 50 give 850.
  b->len = total - headroom - tailroom;
  if (src && n > 0) memcpy(b->data, src, n);
  return b;
}

void pkt_buf_free(pkt_buf_t* b) {
  if (!b) return;
  pkt_queue_t* q = b->queue;
  if (!q) {
    slab_free(b);
    return;
  }
  release(q, b);
}

uint8_t* pkt_buf_push_header(pkt_buf_t* b, int n) {
  // Grows into the headroom in front, so no payload moves; fails when too little headroom is left.
  if (!b || n < 0 || b->data - b->storage < n) return nullptr;
  b->data -= n;
  b->len += n;
  return b->data;
}

uint8_t* pkt_buf_pull(pkt_buf_t* b, int n) {
  if (!b || n < 0 || b->len < n) return nullptr;
  b->data += n;
  b->len -= n;
  return b->data;
}

uint8_t* pkt_buf_trim(pkt_buf_t* b, int n) {
  if (!b || n < 0 || b->len < n) return nullptr;
  b->len -= n;
  return b->data;
}

uint8_t* pkt_buf_put(pkt_buf_t* b, int n) {
  if (!b || n < 0) return nullptr;
  if ((b->storage + PKT_BUF_STORAGE) - (b->data + b->len) < n) return nullptr;
  b->len += n;
  return b->data;
}
