// AES-128 (and AES-192-CBC) helpers over mbedtls: ECB/CBC with PKCS#7, raw whole blocks.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Padded forms. encode: a new Malloc buffer of length + 16 holding the data with PKCS#7
// padding, encrypted; *out_len is the padded length. decode: a new buffer of length + 1
// with the data decrypted and a NUL after it; *out_len = length, padding left in place
// (see aes128_unpad_len). 0; -2 a NULL argument or length 0 (decode: also not a multiple
// of 16); -3 no memory. On an error *out is NULL. Free with aes128_free_data.
// The IV is only read: CBC chaining runs on an internal copy.
int aes128_ecb_encode(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                      const uint8_t key[16]);
int aes128_ecb_decode(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                      const uint8_t key[16]);
int aes128_cbc_encode(const uint8_t* data, uint32_t len, const uint8_t key[16],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len);
int aes128_cbc_decode(const uint8_t* data, uint32_t len, const uint8_t key[16],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len);

// Raw forms: whole 16-byte blocks into out (which may equal data). 0; -2 when the length
// is 0 or not a multiple of 16 or an argument is NULL. An installed hardware hook of the
// operation serves it, else the software path.
int aes128_ecb_encode_raw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]);
int aes128_ecb_decode_raw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]);
int aes128_cbc_encode_raw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out);
int aes128_cbc_decode_raw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out);

// AES-192-CBC with a 24-byte key, software only.
int aes192_cbc_encode(const uint8_t* data, uint32_t len, const uint8_t key[24],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len);
int aes192_cbc_decode(const uint8_t* data, uint32_t len, const uint8_t key[24],
                      const uint8_t iv[16], uint8_t** out, uint32_t* out_len);
int aes192_cbc_encode_raw(const uint8_t* data, uint32_t len, const uint8_t key[24],
                          const uint8_t iv[16], uint8_t* out);
int aes192_cbc_decode_raw(const uint8_t* data, uint32_t len, const uint8_t key[24],
                          const uint8_t iv[16], uint8_t* out);

// Appends 16 - (len mod 16) bytes of that value (room for them is the caller's);
// returns the new length.
uint32_t aes128_pkcs7_pad(uint8_t* buf, uint32_t len);
// The length without its PKCS#7 padding; -1 for NULL, a length that is 0 or not a
// multiple of 16, a pad count outside 1..16 or pad bytes that differ.
int aes128_unpad_len(const uint8_t* buf, uint32_t len);
// Free of a buffer from the padded forms; 0; -2 for NULL.
int aes128_free_data(uint8_t* buf);

// The software path: a fresh AES context per call, cleared afterwards; 0, -2 bad arguments.
int aes128_ecb_encrypt_sw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]);
int aes128_ecb_decrypt_sw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t key[16]);
int aes128_cbc_encrypt_sw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out);
int aes128_cbc_decrypt_sw(const uint8_t* data, uint32_t len, const uint8_t key[16],
                          const uint8_t iv[16], uint8_t* out);

#ifdef __cplusplus
}
#endif
