// The media encryptor: the device's cloud media key and AES-128-CBC under a fresh IV per call.
//
// Three holders of a cloud storage key exist side by side, each fetched from the same cloud API
// ("storage.secret.get"): this encryptor, kept in the key-value record "cloud_enc_key" and checked
// against the MD5 the streamer is given; the cloud layer's picture cipher, which keeps the key it
// fetched first for the life of the process; and the cloud storage key check, which keeps its own
// MD5 record ("md5_encrypt_key"). A key changed by the cloud reaches each of them separately.
#pragma once

#include <cstdint>

#include "camera/encryptor/aes_cbc.h"

extern "C" {

typedef struct IPC_ENCRYPTOR_S {
  uint32_t inited;     // 1 once the key was loaded
  uint32_t key_valid;  // 1 when key holds a key fetched or read
  char key[24];        // the 16-character key, NUL-padded
  // Encrypts under a fresh IV of 16 hexadecimal digits, written to iv (no terminator); out holds
  // len + 16 bytes. 0; -1 when no key can be had; -2 missing argument.
  int (*Encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv);
  // Decrypts with the given 16-byte IV. 0; -1 no key or bad padding; -2 missing argument.
  int (*Decrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                 const uint8_t* iv);
  int (*OpensslAES_CBC128_encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                                   const uint8_t* key, const uint8_t* iv);
  // Compares the key's MD5 (32 lower-case hexadecimal digits) with md5 and fetches the key again
  // when they differ. 0 when equal or fetched; -1 not loaded; else the fetch's error.
  int (*CheckAndUpdateEncKey)(const char* md5);
} IPC_ENCRYPTOR_S;

// The one instance, loaded on first use; its inited stays 0 while no key could be had (the next
// call tries again). Read key only through Encrypt and Decrypt, which copy it under the lock.
IPC_ENCRYPTOR_S* GetEncryptorInstance(void);
// Fetches the key from the cloud and stores it. 0; -803 no usable "encryptKey"; else the call's
// error, the previous key staying in place.
int UpdateEncryptInfo(void);

}  // extern "C"
