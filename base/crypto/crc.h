// CRC-32 (zlib / IEEE 802.3) and CRC-8/MAXIM checksums, with the exported CRC-32 table.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The 256-entry table of the reflected polynomial 0xEDB88320 (read-only).
extern const uint32_t crc_tab[256];

// CRC-32 of len bytes: initial 0xFFFFFFFF, reflected, final complement. 0 for length 0.
uint32_t hash_crc32(const uint8_t* data, size_t len);

// The three steps of hash_crc32 for data that arrives in pieces.
uint32_t crc32_init_value(void);
uint32_t crc32_update(uint32_t reg, const uint8_t* data, size_t len);
uint32_t crc32_final_value(uint32_t reg);

// CRC-8/MAXIM (reflected 0x8C, initial 0, no final complement). 0 for length 0.
uint8_t hash_crc8(const uint8_t* data, size_t len);

#ifdef __cplusplus
}
#endif
