/*
 * Stores a byte stream in a fixed block: pushes write at wpos, pops read at rpos, and both wrap to
 * the start. The two positions are equal when the ring is empty and also when it is full, so the
 * used count tells these apart. Closing makes push and pop answer -1 even if bytes remain, while
 * peek and the counters go on working.
 */
#include "p2plib/base/circle_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// Between calls, used stays within 0 and size, wpos equals (rpos + used) % size, and total_in -
// total_out equals used.
struct circle_buffer {
  std::mutex mu;  // guards everything below
  uint8_t* storage = nullptr;
  int size = 0;
  int used = 0;
  int rpos = 0;
  int wpos = 0;
  bool closed = false;
  uint64_t total_in = 0;
  uint64_t total_out = 0;
};

circle_buffer* circle_buffer_create(int size) {
  if (size <= 0) return nullptr;
  auto* cb = new (std::nothrow) circle_buffer;
  if (!cb) return nullptr;
  cb->storage = static_cast<uint8_t*>(malloc(size));
  if (!cb->storage) {
    delete cb;
    return nullptr;
  }
  cb->size = size;
  return cb;
}

// Takes no lock, so no other thread may still be using the buffer.
void circle_buffer_destroy(circle_buffer* cb) {
  if (!cb) return;
  free(cb->storage);
  delete cb;
}

void circle_buffer_close(circle_buffer* cb) {
  std::lock_guard<std::mutex> lk(cb->mu);
  cb->closed = true;
}

int circle_buffer_is_closed(circle_buffer* cb) {
  std::lock_guard<std::mutex> lk(cb->mu);
  return cb->closed ? -1 : 0;
}

int circle_buffer_used(circle_buffer* cb) {
  std::lock_guard<std::mutex> lk(cb->mu);
  return cb->used;
}

int circle_buffer_free_space(circle_buffer* cb) {
  std::lock_guard<std::mutex> lk(cb->mu);
  return cb->size - cb->used;
}

// Exposes the stored bytes without consuming them. With size 10, rpos 8 and used 5, the pieces are
// 2 bytes at offset 8 and 3 at the start. The pointers outlive the lock, so they hold good only
// until those bytes are popped and overwritten.
int circle_buffer_peek(circle_buffer* cb, uint8_t** start, int* len, uint8_t** wrap_start,
                       int* wrap_len) {
  std::lock_guard<std::mutex> lk(cb->mu);
  const int first = std::min(cb->used, cb->size - cb->rpos);
  if (start) *start = cb->storage + cb->rpos;
  if (len) *len = first;
  if (wrap_start) *wrap_start = cb->storage;
  if (wrap_len) *wrap_len = cb->used - first;
  return cb->used;
}

// Stores what fits and returns that count. With size 10, used 6, wpos 7 and len 8, n is 4: three
// bytes go to the end, one to the start, and wpos becomes 1. The optional outputs tell where the
// bytes landed and are not written on the early returns.
int circle_buffer_push_back(circle_buffer* cb, const void* data, int len, uint8_t** p1, int* l1,
                            uint8_t** p2, int* l2) {
  std::lock_guard<std::mutex> lk(cb->mu);
  if (cb->closed) return -1;
  if (!data || len <= 0) return 0;
  const int n = std::min(len, cb->size - cb->used);
  const int first = std::min(n, cb->size - cb->wpos);
  const auto* src = static_cast<const uint8_t*>(data);
  memcpy(cb->storage + cb->wpos, src, first);
  memcpy(cb->storage, src + first, n - first);
  if (p1) *p1 = cb->storage + cb->wpos;
  if (l1) *l1 = first;
  if (p2) *p2 = cb->storage;
  if (l2) *l2 = n - first;
  cb->wpos = (cb->wpos + n) % cb->size;
  cb->used += n;
  cb->total_in += n;
  return n;
}

// A null dst discards the bytes, which suits data already read through peek. Zero means nothing to
// read, -1 means closed.
int circle_buffer_pop_front(circle_buffer* cb, void* dst, int len) {
  std::lock_guard<std::mutex> lk(cb->mu);
  if (cb->closed) return -1;
  if (len <= 0) return 0;
  const int n = std::min(len, cb->used);
  const int first = std::min(n, cb->size - cb->rpos);
  if (dst) {
    auto* out = static_cast<uint8_t*>(dst);
    memcpy(out, cb->storage + cb->rpos, first);
    memcpy(out + first, cb->storage, n - first);
  }
  cb->rpos = (cb->rpos + n) % cb->size;
  cb->used -= n;
  cb->total_out += n;
  return n;
}

uint64_t circle_buffer_total_in(circle_buffer* cb) {
  std::lock_guard<std::mutex> lk(cb->mu);
  return cb->total_in;
}

uint64_t circle_buffer_total_out(circle_buffer* cb) {
  std::lock_guard<std::mutex> lk(cb->mu);
  return cb->total_out;
}
