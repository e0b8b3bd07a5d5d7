// AES-128-CBC with PKCS#7 padding, the raw cipher of the media encryptor.
#pragma once

#include <cstdint>

extern "C" {

// Pads (1..16 bytes) and encrypts; out must hold len + 16 bytes; *out_len = padded length.
// 0; -2 missing argument or key not settable.
__attribute__((visibility("default"))) int OpensslAES_CBC128_encrypt(const uint8_t* in,
                                                                     uint32_t len, uint8_t* out,
                                                                     uint32_t* out_len,
                                                                     const uint8_t* key,
                                                                     const uint8_t* iv);
// Decrypts len bytes (a multiple of 16) and removes the padding. 0; -2 missing argument or key;
// -1 bad padding.
__attribute__((visibility("default"))) int OpensslAES_CBC128_decrypt(const uint8_t* in,
                                                                     uint32_t len, uint8_t* out,
                                                                     uint32_t* out_len,
                                                                     const uint8_t* key,
                                                                     const uint8_t* iv);

}  // extern "C"
