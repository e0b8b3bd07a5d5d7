// AES-128-CBC with PKCS#7 padding, the raw cipher of the media encryptor.
#pragma once

#include <cstdint>

extern "C" {

// Appends the PKCS#7 padding (1..16 bytes of that count; 16 for a multiple of 16, including 0) to
// buf, which must hold len + 16 bytes; returns the padded length.
uint32_t __pkcs7_pad16(uint8_t* buf, uint32_t len);

// Pads (1..16 bytes) and encrypts; out must hold len + 16 bytes; *out_len = padded length. The
// caller's IV is not changed. 0; -2 missing argument or key not settable.
__attribute__((visibility("default"))) int OpensslAES_CBC128_encrypt(const uint8_t* in,
                                                                     uint32_t len, uint8_t* out,
                                                                     uint32_t* out_len,
                                                                     const uint8_t* key,
                                                                     const uint8_t* iv);
// Decrypts len bytes (a non-zero multiple of 16) into out (len bytes) and removes the padding.
// 0; -2 missing argument, a length that is no whole number of blocks, or a key not settable;
// -1 bad padding (a count outside 1..16 or padding bytes that differ), *out_len then 0.
__attribute__((visibility("default"))) int OpensslAES_CBC128_decrypt(const uint8_t* in,
                                                                     uint32_t len, uint8_t* out,
                                                                     uint32_t* out_len,
                                                                     const uint8_t* key,
                                                                     const uint8_t* iv);

}  // extern "C"
