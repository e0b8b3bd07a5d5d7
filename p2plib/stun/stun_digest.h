// Digests the STUN codec and the TURN credentials need: SHA-1, HMAC-SHA1, MD5 and CRC-32,
// under the library's own names, computed by mbedtls and zlib.
#pragma once
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <cstddef>
#include <cstdint>

struct vexo_p2p_sha1_ctx {
  mbedtls_sha1_context lib;
};
void vexo_p2p_sha1_init(vexo_p2p_sha1_ctx* c);
void vexo_p2p_sha1_update(vexo_p2p_sha1_ctx* c, const void* data, size_t len);
void vexo_p2p_sha1_final(vexo_p2p_sha1_ctx* c, uint8_t out[20]);

// Holds a keyed mbedtls context from init until final, which releases it. final and the
// one-call form give 0, or -1 (and 20 zero bytes) when mbedtls found no memory.
struct vexo_p2p_hmac_sha1_ctx {
  mbedtls_md_context_t lib;
  bool ready;
};
void vexo_p2p_hmac_sha1_init(vexo_p2p_hmac_sha1_ctx* c, const uint8_t* key, size_t key_len);
void vexo_p2p_hmac_sha1_update(vexo_p2p_hmac_sha1_ctx* c, const void* data, size_t len);
int vexo_p2p_hmac_sha1_final(vexo_p2p_hmac_sha1_ctx* c, uint8_t out[20]);
int vexo_p2p_hmac_sha1(const uint8_t* key, size_t key_len, const void* data, size_t len,
                       uint8_t out[20]);

struct vexo_p2p_md5_ctx {
  mbedtls_md5_context lib;
};
void vexo_p2p_md5_init(vexo_p2p_md5_ctx* c);
void vexo_p2p_md5_update(vexo_p2p_md5_ctx* c, const void* data, size_t len);
void vexo_p2p_md5_final(vexo_p2p_md5_ctx* c, uint8_t out[16]);
void vexo_p2p_md5(const void* data, size_t len, uint8_t out[16]);

// CRC-32 (ISO-HDLC): reflected 0xEDB88320, initial 0xFFFFFFFF, final complement.
uint32_t vexo_p2p_crc32(const void* data, size_t len);

// Compares n bytes in time independent of where they differ; 0 when equal.
int vexo_p2p_const_time_cmp(const uint8_t* a, const uint8_t* b, size_t n);
