// Small string helpers of the base layer: case-insensitive compare, hex, search, version texts.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t uni_strncasecmp(const char* a, const char* b, uint32_t n);
int32_t uni_strcmp(const char* a, const char* b);
uint8_t uni_hex_char_value(char c);
// Every pair of hex characters becomes a byte; an odd last character is ignored.
void uni_hex_to_bin(uint8_t* out, const char* hex, uint32_t len);
// Two upper-case digits per byte and a NUL at out[2n].
void uni_bin_to_hex(char* out, const uint8_t* data, uint32_t n);
// Index of the last c at or before strlen - skip - 1; -1 NULL or skip >= strlen; -2 none.
int32_t uni_find_char_backward(const char* text, uint32_t skip, char c);
void uni_sort_bytes(int32_t ascending, uint8_t* buf, uint32_t len);
// A Malloc copy; NULL for NULL or no memory.
char* uni_strdup(const char* text);
// 1 for a dotted version text (digits and '.', see the rules), else 0.
int32_t uni_is_valid_version(const char* text);

#ifdef __cplusplus
}
#endif
