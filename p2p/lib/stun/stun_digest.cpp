/*
 * Computes SHA-1, HMAC-SHA1, MD5 and CRC-32 and compares digests, without a crypto library. SHA-1
 * and MD5 contexts each hold chaining words, a byte count and a 64-byte buffer, and both go
 * through one block feeder with their own compression step. A digest runs init, then updates, then
 * final; final feeds its padding through update, so it uses up the context and a new message needs
 * init again. HMAC is two SHA-1 runs: the inner one stays open across updates, the outer one runs
 * inside final.
 */
#include "p2p/lib/stun/stun_digest.h"

#include <array>
#include <cstring>

namespace {

// The library keeps its own CRC-32 table.
constexpr std::array<uint32_t, 256> make_crc_tab() {
    // Entry i is what eight right shifts make of byte i, with the reflected polynomial mixed in
    // each time a 1 bit falls out. Entry 128 shifts seven times down to 1, and the eighth step
    // leaves 0xEDB88320 itself.
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTab = make_crc_tab();

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined. The callers here stay
// between 1 and 30.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void sha1_block(uint32_t s[5], const uint8_t *p) {
    uint32_t w[80];
    // SHA-1 reads its words big-endian; md5_block reads the same bytes little-endian.
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) | p[4 * i + 3];
    // Each further word mixes four earlier ones, the nearest 3 back, so the loop has to run
    // upward.
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6; }
        const uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    // Adding to the incoming state, not replacing it, chains this block to those before it.
    s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e;
}

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Indexed by step 0 to 63 like the constants above, so the order of both tables is part of the
// algorithm.
constexpr int kMd5R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_block(uint32_t s[4], const uint8_t *p) {
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = p[4 * i] | (uint32_t(p[4 * i + 1]) << 8) | (uint32_t(p[4 * i + 2]) << 16) | (uint32_t(p[4 * i + 3]) << 24);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    // Each round of 16 steps reads the sixteen words once, in its own order: step 16 takes word 1,
    // step 17 word 6, step 18 word 11.
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        const uint32_t t = d;
        d = c;
        c = b;
        // The old b is already in c, and a still has its old value until the next line, so these
        // assignments can't be reordered.
        b = b + rol(a + f + kMd5K[i] + m[g], kMd5R[i]);
        a = t;
    }
    s[0] += a; s[1] += b; s[2] += c; s[3] += d;
}

// Shared 64-byte block feeding of SHA-1 and MD5.
template <typename Ctx, typename Block>
void feed(Ctx *c, const void *data, size_t len, Block block) {
    const auto *p = static_cast<const uint8_t *>(data);
    // With 60 bytes held and 100 arriving, 4 complete the buffer and go through block, 64 are
    // hashed straight from the input, and the last 32 wait at the start of buf.
    size_t used = c->count % 64;
    c->count += len;
    if (used) {
        const size_t n = len < 64 - used ? len : 64 - used;
        memcpy(c->buf + used, p, n);
        p += n;
        len -= n;
        // Without this return a part-filled buffer would be hashed as if it were a whole block.
        if (used + n < 64) return;
        block(c->state, c->buf);
    }
    for (; len >= 64; p += 64, len -= 64) block(c->state, p);
    memcpy(c->buf, p, len);
}

}  // namespace

void vexo_p2p_sha1_init(vexo_p2p_sha1_ctx *c) {
    c->state[0] = 0x67452301; c->state[1] = 0xEFCDAB89; c->state[2] = 0x98BADCFE;
    c->state[3] = 0x10325476; c->state[4] = 0xC3D2E1F0;
    c->count = 0;
}

void vexo_p2p_sha1_update(vexo_p2p_sha1_ctx *c, const void *data, size_t len) { feed(c, data, len, sha1_block); }

void vexo_p2p_sha1_final(vexo_p2p_sha1_ctx *c, uint8_t out[20]) {
    // Taken before the padding, because update adds the padding to count too and the digest must
    // carry the length of the message alone.
    const uint64_t bits = c->count * 8;
    uint8_t pad[72] = {0x80};
    const size_t used = c->count % 64;
    // Pads so that the 8 length bytes end a block. With 3 bytes held n is 53, and 3 + 53 + 8 = 64.
    // With 56 held the length no longer fits, so n is 64 and the padding runs on to 128; that is
    // the longest case, 72 bytes, the size of pad.
    const size_t n = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; i++) pad[n + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    vexo_p2p_sha1_update(c, pad, n + 8);
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 4; k++) out[4 * i + k] = static_cast<uint8_t>(c->state[i] >> (24 - 8 * k));
}

void vexo_p2p_hmac_sha1_init(vexo_p2p_hmac_sha1_ctx *c, const uint8_t *key, size_t key_len) {
    uint8_t k[64] = {};
    // A key longer than a block is replaced by its 20-byte digest; one of exactly 64 bytes is used
    // as it is. Whatever is shorter stays zero-padded in k.
    if (key_len > 64) {
        vexo_p2p_sha1_ctx h;
        vexo_p2p_sha1_init(&h);
        vexo_p2p_sha1_update(&h, key, key_len);
        vexo_p2p_sha1_final(&h, k);
    } else if (key_len) {
        memcpy(k, key, key_len);
    }
    uint8_t ipad[64];
    for (int i = 0; i < 64; i++) {
        ipad[i] = k[i] ^ 0x36;
        c->opad[i] = k[i] ^ 0x5c;
    }
    // The inner hash starts with the masked key block, so later calls need opad but not the key.
    vexo_p2p_sha1_init(&c->inner);
    vexo_p2p_sha1_update(&c->inner, ipad, 64);
}

void vexo_p2p_hmac_sha1_update(vexo_p2p_hmac_sha1_ctx *c, const void *data, size_t len) {
    vexo_p2p_sha1_update(&c->inner, data, len);
}

// Hashes opad followed by the inner digest. The inner context is closed here, so another message
// needs the HMAC init again, with the key.
void vexo_p2p_hmac_sha1_final(vexo_p2p_hmac_sha1_ctx *c, uint8_t out[20]) {
    uint8_t ih[20];
    vexo_p2p_sha1_final(&c->inner, ih);
    vexo_p2p_sha1_ctx o;
    vexo_p2p_sha1_init(&o);
    vexo_p2p_sha1_update(&o, c->opad, 64);
    vexo_p2p_sha1_update(&o, ih, 20);
    vexo_p2p_sha1_final(&o, out);
}

void vexo_p2p_hmac_sha1(const uint8_t *key, size_t key_len, const void *data, size_t len, uint8_t out[20]) {
    vexo_p2p_hmac_sha1_ctx c;
    vexo_p2p_hmac_sha1_init(&c, key, key_len);
    vexo_p2p_hmac_sha1_update(&c, data, len);
    vexo_p2p_hmac_sha1_final(&c, out);
}

void vexo_p2p_md5_init(vexo_p2p_md5_ctx *c) {
    c->state[0] = 0x67452301; c->state[1] = 0xefcdab89; c->state[2] = 0x98badcfe; c->state[3] = 0x10325476;
    c->count = 0;
}

void vexo_p2p_md5_update(vexo_p2p_md5_ctx *c, const void *data, size_t len) { feed(c, data, len, md5_block); }

void vexo_p2p_md5_final(vexo_p2p_md5_ctx *c, uint8_t out[16]) {
    const uint64_t bits = c->count * 8;
    uint8_t pad[72] = {0x80};
    const size_t used = c->count % 64;
    const size_t n = used < 56 ? 56 - used : 120 - used;
    // MD5 stores the length low byte first, where SHA-1 stores it high byte first; the padding is
    // otherwise the same.
    for (int i = 0; i < 8; i++) pad[n + i] = static_cast<uint8_t>(bits >> (8 * i));
    vexo_p2p_md5_update(c, pad, n + 8);
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++) out[4 * i + k] = static_cast<uint8_t>(c->state[i] >> (8 * k));
}

void vexo_p2p_md5(const void *data, size_t len, uint8_t out[16]) {
    vexo_p2p_md5_ctx c;
    vexo_p2p_md5_init(&c);
    vexo_p2p_md5_update(&c, data, len);
    vexo_p2p_md5_final(&c, out);
}

uint32_t vexo_p2p_crc32(const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    // Starting from all ones makes leading zero bytes change the result. With len 0 the two
    // inversions cancel and the CRC is 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) c = kCrcTab[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

int vexo_p2p_const_time_cmp(const uint8_t *a, const uint8_t *b, size_t n) {
    // Gathers the differences of all n bytes with no early exit, so the run time does not tell
    // where the first difference lies. 0 means equal, also for n of 0; any other value only says
    // that they differ, not which is larger.
    uint8_t d = 0;
    for (size_t i = 0; i < n; i++) d |= a[i] ^ b[i];
    return d;
}
