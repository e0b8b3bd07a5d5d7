// Standard Base64 (RFC 4648, '=' padding) for records and signatures.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The alphabet "A-Z a-z 0-9 + /".
extern const char* base64char;

// Encodes len bytes into out (room for 4 * ceil(len / 3) + 1 characters), NUL-terminated.
// A length of 0 or less gives the empty text. Returns out (NULL when out is NULL).
char* base64_encode(const uint8_t* data, char* out, int len);

// Decodes whole groups of 4 characters up to the text's NUL into out, which holds
// out_cap bytes. A character outside the alphabet counts as 63; '=' as the third or
// fourth character of a group ends the text. Returns the number of bytes; -1 for a NULL
// argument or a text that is not whole groups of 4; -2 when out_cap is too small.
int base64_decode(const char* text, uint8_t* out, size_t out_cap);

#ifdef __cplusplus
}
#endif
