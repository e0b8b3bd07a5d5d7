// Hooks through which a hardware AES engine can replace the software path (none installed here).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Block hooks: a non-NULL slot replaces the software path of that operation.
typedef struct {
  int (*ecb_encrypt)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out);
  int (*ecb_decrypt)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out);
  int (*cbc_encrypt)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv,
                     uint8_t* out);
  int (*cbc_decrypt)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv,
                     uint8_t* out);
} AES_BLOCK_OPS_S;

// Context hooks, six slots in this order.
typedef struct {
  // param: {0 encrypt or 1 decrypt, 1}; a negative result is an error.
  int (*create)(void** handle, const uint32_t param[2], int flag);
  int (*destroy)(void* handle, int flag);
  int (*set_key)(void* handle, const uint8_t* key, uint32_t key_bits);
  void* reserved1;
  void* reserved2;
  int (*crypt)(void* handle, uint8_t* iv, uint32_t key_bits, const uint8_t* in, uint32_t len,
               uint8_t* out);
} AES_CTX_OPS_S;

typedef struct {
  uint32_t state;  // 1 ready, 0 not
  AES_CTX_OPS_S ops;
  void* handle;
} AES_HW_CTX_S;

// Copies the given tables (either may be NULL) into the module's hook tables; 0.
int aes_hw_register(const AES_BLOCK_OPS_S* block_ops, const AES_CTX_OPS_S* ctx_ops);
// Clears the four block hooks; returns its argument.
int aes_hw_unregister(int arg);
// Copies the six context hooks (slots NULL when none were registered); -1 for NULL.
int aes_hw_get_ctx_ops(AES_CTX_OPS_S* out);

// Prepares a hardware AES-128 encryption context: -1 (state 0) without a create hook or
// when create or set key fails; else state 1 and the set-key result.
int aes_hw_ctx_create(AES_HW_CTX_S* ctx, const uint8_t key[16]);
int aes_hw_ctx_destroy(AES_HW_CTX_S* ctx);
int aes_hw_ctx_setkey(AES_HW_CTX_S* ctx, const uint8_t key[16]);
// Pads (PKCS#7) and encrypts AES-128-CBC into out; -1 without a crypt hook or when
// *out_len is below the padded length; on success *out_len = padded length.
int aes_hw_ctx_encrypt(AES_HW_CTX_S* ctx, uint8_t iv[16], uint32_t key_bits, const uint8_t* in,
                       uint32_t len, uint8_t* out, uint32_t* out_len);

// The installed block hooks, for the AES helpers' dispatch (a copy, taken under a lock).
AES_BLOCK_OPS_S aes_hw_block_ops(void);

#ifdef __cplusplus
}
#endif
