// Heap helpers of the library: zeroed and plain blocks and counted byte strings.
#pragma once
#include <cstddef>

struct misc_str_t {
  char* ptr;  // heap copy followed by a NUL byte, or null
  int len;
};

void* misc_zalloc(size_t size);
void* misc_malloc(size_t size);
void misc_memdup(misc_str_t* dst, const void* src, int len);
void misc_str_free(misc_str_t s);
int misc_str_cmp(misc_str_t a, misc_str_t b);
