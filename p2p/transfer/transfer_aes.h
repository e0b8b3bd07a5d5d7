// The hardware AES hooks the transfer module hands the RTC library, over the SDK's AES context
// operations; a board without a registered engine gets none and the library's own AES serves.
#pragma once

#include <cstdint>

#include "p2plib/rtc/rtc_api.h"

extern "C" {
// A context for AES-128-CBC in the given direction ("encrypt", else decrypt) with a 16-byte
// key; the first argument (the cipher mode) is not looked at. 0, -1 without the operations, or
// the engine's error (the context is destroyed when the key is refused).
int vexo_p2p_hw_aes_create(void** ctx, const char* mode, const char* direction, const uint8_t* key,
                           int key_bits);
void vexo_p2p_hw_aes_destroy(void* ctx);
// len bytes (a multiple of 16) with the context's one crypt operation; 0, -1 without it.
int vexo_p2p_hw_aes_encrypt(void* ctx, int len, uint8_t iv[16], const uint8_t* in, uint8_t* out);
int vexo_p2p_hw_aes_decrypt(void* ctx, int len, uint8_t iv[16], const uint8_t* in, uint8_t* out);
}

// Fills the four hooks when the engine offers both create and destroy: true; else leaves them
// empty and returns false.
bool transfer_aes_hooks(vexo_p2p_rtc_aes_cb* out);
