// Byte ring buffer with two-piece push and pop around the end of its storage.
#pragma once
#include <cstdint>

// Opaque to callers, so the fields can be reached only through the functions below, which handle
// the locking.
struct circle_buffer;

circle_buffer* circle_buffer_create(int size);
void circle_buffer_destroy(circle_buffer* cb);
void circle_buffer_close(circle_buffer* cb);
// Returns -1 when closed and 0 when open, so test for non-zero, not for 1.
int circle_buffer_is_closed(circle_buffer* cb);
int circle_buffer_used(circle_buffer* cb);
int circle_buffer_free_space(circle_buffer* cb);
int circle_buffer_peek(circle_buffer* cb, uint8_t** start, int* len, uint8_t** wrap_start,
                       int* wrap_len);
// May store fewer than len bytes; the caller keeps the remainder.
int circle_buffer_push_back(circle_buffer* cb, const void* data, int len, uint8_t** p1 = nullptr,
                            int* l1 = nullptr, uint8_t** p2 = nullptr, int* l2 = nullptr);
int circle_buffer_pop_front(circle_buffer* cb, void* dst, int len);
uint64_t circle_buffer_total_in(circle_buffer* cb);
uint64_t circle_buffer_total_out(circle_buffer* cb);
