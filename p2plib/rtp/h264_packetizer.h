// Cuts an Annex-B H.264 access unit into RTP payloads: one STAP-A per small NAL unit, FU-A
// fragments otherwise.
#pragma once
#include <cstdint>

#include "p2plib/mem/memory_pool.h"
#include "p2plib/rtp/frame_list.h"

constexpr int H264_MAX_RTP_PAYLOAD = 1190;

// Number of packets appended to the chain, or -1 (packets made so far stay on the chain).
int vexo_p2p_h264_packetize(const uint8_t* data, int len, rtc_link_t* chain,
                            vexo_p2p_memory_pool_t* pool);
int h264_find_next_nal_unit(const uint8_t* p, const uint8_t* end, const uint8_t** start,
                            const uint8_t** stop, uint8_t* header);
int h264_packetize_nal(const uint8_t* payload, int n, uint8_t header, rtc_link_t* chain,
                       vexo_p2p_memory_pool_t* pool);
int h264_packetize_nal_stapa(const uint8_t* payload, int n, uint8_t header, rtc_link_t* chain,
                             vexo_p2p_memory_pool_t* pool);
int h264_packetize_nal_fua(const uint8_t* payload, int n, uint8_t header, rtc_link_t* chain,
                           vexo_p2p_memory_pool_t* pool);
