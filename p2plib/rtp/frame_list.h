// Packetized video frames of a WebRTC session, kept for sending and retransmission, and plain RTP
// packet lists.
#pragma once
#include <uv.h>
#include <cstdint>

#include "p2plib/mem/memory_pool.h"
#include "p2plib/rtp/rtc_frame.h"

struct rtc_link_t {
  rtc_link_t* prev;
  rtc_link_t* next;
};

// One RTP packet at the start of a pool block; the 12-byte RTP header and the payload follow the
// record.
struct rtc_packet_t {
  rtc_link_t link;
  int capacity;     // the pool's block size
  int total_len;    // header + extra + payload as sent (the protected length after SRTP)
  int rtp_hdr_len;  // 12
  int extra_len;    // 0
  int payload_len;
  int marker;          // 1 on a video frame's last packet
  int retrans_budget;  // 3 when packetized
  int retrans_interval_ms;
  uint64_t last_send_ms;
  uint64_t rtp_ts;
  uint32_t rtp_seq;
  uint32_t seq_taken;  // 0 once the sender stamped the sequence number
};

// Bytes a block needs in front of a packet's payload: the record (natural size) and the RTP header.
constexpr int RTC_PACKET_HEAD = static_cast<int>(sizeof(rtc_packet_t)) + 12;

inline uint8_t* rtc_packet_rtp(rtc_packet_t* p) {
  return reinterpret_cast<uint8_t*>(p) + sizeof(rtc_packet_t);
}
inline uint8_t* rtc_packet_payload(rtc_packet_t* p) {
  return rtc_packet_rtp(p) + p->rtp_hdr_len + p->extra_len;
}

struct rtc_packetized_frame_t {
  rtc_link_t link;
  rtc_packet_t* cur_packet;
  uint32_t type;
  uint32_t len;
  uint64_t ts;   // ms
  uint64_t pts;  // ms
  rtc_link_t packets;
  uint32_t frame_no;
  int32_t first_seq;  // -1 until the first packet is sent
  uint32_t packet_count;
};

struct rtc_frame_list_t {
  rtc_link_t frames;
  rtc_packetized_frame_t* cur_frame;
  uv_mutex_t mutex;
  vexo_p2p_memory_pool_t* packet_pool;
  vexo_p2p_memory_pool_t* frame_pool;
  uint32_t closed;
  uint32_t reserved[3];
  uint64_t newest_pts;
  uint64_t frame_counter;
  rtc_packet_t** hash;
  uint32_t hash_mask;
  int min_free_packets;
  bool await_key;  // a frame was dropped unsent: frames that refer to it are not taken
};

struct rtc_packet_list_t {
  rtc_link_t packets;
  uv_mutex_t mutex;
  uint32_t closed;
  uint32_t queued;
  uint32_t capacity;
  vexo_p2p_memory_pool_t* pool;
};

rtc_frame_list_t* vexo_p2p_rtc_frame_list_create(int frame_count, int packet_count,
                                                 int min_free_packets, int packet_block_size);
void vexo_p2p_rtc_frame_list_destroy(rtc_frame_list_t* list);
int vexo_p2p_rtc_frame_list_push(rtc_frame_list_t* list, rtc_packetized_frame_t* frame);
int vexo_p2p_rtc_frame_list_pop(rtc_frame_list_t* list, rtc_packetized_frame_t** frame);
rtc_packetized_frame_t* vexo_p2p_rtc_frame_list_cur_frame(rtc_frame_list_t* list);
rtc_packetized_frame_t* vexo_p2p_rtc_frame_list_next_frame(rtc_frame_list_t* list);
void vexo_p2p_rtc_frame_list_check_limit(rtc_frame_list_t* list, void* ignored,
                                         uint64_t max_age_ms);
int vexo_p2p_rtc_frame_list_find_packet(rtc_frame_list_t* list, uint32_t seq,
                                        rtc_packet_t** packet);
int vexo_p2p_rtc_frame_list_set_packet(rtc_frame_list_t* list, uint32_t seq, rtc_packet_t* packet);
void vexo_p2p_rtc_frame_list_set_close(rtc_frame_list_t* list);
int vexo_p2p_rtc_frame_list_is_closed(rtc_frame_list_t* list);
void vexo_p2p_rtc_frame_list_dump(rtc_frame_list_t* list);

rtc_packetized_frame_t* vexo_p2p_rtc_packetized_frame_create(vexo_p2p_memory_pool_t* pool,
                                                             const rtc_frame_t* frame);
void vexo_p2p_rtc_packetized_frame_destroy(rtc_frame_list_t* list, rtc_packetized_frame_t* frame);
rtc_packet_t* vexo_p2p_rtc_packetized_frame_first_packet(rtc_packetized_frame_t* frame);
rtc_packet_t* vexo_p2p_rtc_packetized_frame_last_packet(rtc_packetized_frame_t* frame);
rtc_packet_t* vexo_p2p_rtc_packetized_frame_cur_packet(rtc_packetized_frame_t* frame);
rtc_packet_t* vexo_p2p_rtc_packetized_frame_next_packet(rtc_packetized_frame_t* frame);
void vexo_p2p_rtc_packetized_frame_dump(rtc_packetized_frame_t* frame);
void vexo_p2p_rtc_packet_dump(rtc_packet_t* packet);

rtc_packet_list_t* vexo_p2p_rtc_packet_list_create(int packet_count, int packet_block_size);
void vexo_p2p_rtc_packet_list_destroy(rtc_packet_list_t* list);
int vexo_p2p_rtc_packet_list_push(rtc_packet_list_t* list, rtc_packet_t* packet);
int vexo_p2p_rtc_packet_list_pop(rtc_packet_list_t* list, rtc_packet_t** packet);
void vexo_p2p_rtc_packet_list_set_close(rtc_packet_list_t* list);
int vexo_p2p_rtc_packet_list_is_closed(rtc_packet_list_t* list);

// Intrusive circular list steps shared by the packetizer and the lists (caller holds any lock).
inline void rtc_link_init(rtc_link_t* head) {
  head->prev = head->next = head;
}
inline bool rtc_link_empty(const rtc_link_t* head) {
  return head->next == head;
}
inline void rtc_link_append(rtc_link_t* head, rtc_link_t* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}
inline void rtc_link_unlink(rtc_link_t* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = node;
}
