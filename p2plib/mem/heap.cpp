/*
 * Wraps the C heap so that a zero-size request still asks for one byte, and copies, frees and
 * compares counted byte strings.
 */
#include "p2plib/mem/heap.h"

#include <cstdlib>
#include <cstring>

void* misc_zalloc(size_t size) {
  return calloc(1, size ? size : 1);
}

void* misc_malloc(size_t size) {
  return malloc(size ? size : 1);
}

void misc_memdup(misc_str_t* dst, const void* src, int len) {
  if (!dst) return;
  dst->ptr = nullptr;
  dst->len = 0;
  if (len <= 0 || !src) return;
  auto* p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!p) return;
  memcpy(p, src, len);
  // The extra byte holds this terminator; len excludes it.
  p[len] = 0;
  dst->ptr = p;
  dst->len = len;
}

void misc_str_free(misc_str_t s) {
  if (s.len) free(s.ptr);
}

int misc_str_cmp(misc_str_t a, misc_str_t b) {
  // Length decides before content: "b" sorts before "aa".
  if (a.len != b.len) return a.len - b.len;
  if (a.len == 0) return 0;
  return memcmp(a.ptr, b.ptr, a.len);
}
