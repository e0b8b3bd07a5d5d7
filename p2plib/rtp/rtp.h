// RTP sending state and received-packet checks (RFC 3550 header and sequence tracking).
#pragma once
#include <cstdint>

enum {
  RTP_ERR_VERSION = 120122,  // version other than 2
  RTP_ERR_SHORT = 120125,    // packet shorter than its header
};

// The 12-byte fixed header as it stands on the wire: multi-byte fields in network order.
struct rtp_hdr_t {
  uint8_t vpxcc;  // version 2 bits, padding, extension, CSRC count 4 bits
  uint8_t mpt;    // marker 1 bit, payload type 7 bits
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
};
static_assert(sizeof(rtp_hdr_t) == 12);

struct rtp_ext_t {
  const uint8_t* header;  // {profile u16, length u16}, or null
  const uint8_t* data;
  int length_words;
};

// Receive sequence state.
struct rtp_seq_t {
  uint16_t max_seq;
  uint32_t cycles;  // wraps x 65536
  uint32_t base_seq;
  uint32_t bad_seq;
  uint32_t probation;
};

enum {
  RTP_SEQ_BAD = 1 << 0,
  RTP_SEQ_BAD_PT = 1 << 1,
  RTP_SEQ_BAD_SSRC = 1 << 2,
  RTP_SEQ_DUP = 1 << 3,
  RTP_SEQ_ORDER = 1 << 4,
  RTP_SEQ_PROBATION = 1 << 5,
  RTP_SEQ_RESTART = 1 << 6,
};

struct rtp_seq_status_t {
  uint32_t flags;
  uint16_t distance;
};

struct rtp_session_t {
  rtp_hdr_t out;  // outgoing header template
  rtp_seq_t seq;
  int default_pt;
  uint32_t out_extseq;
  uint32_t peer_ssrc;  // 0 until the first packet
  uint32_t received;
};

enum { RTP_INIT_PT = 1, RTP_INIT_SSRC = 2, RTP_INIT_SEQ = 4, RTP_INIT_TS = 8 };

int vexo_p2p_rtp_session_init(rtp_session_t* ses, int default_pt, uint32_t ssrc);
int vexo_p2p_rtp_session_init2(rtp_session_t* ses, uint32_t flags, int pt, uint32_t ssrc,
                               uint16_t seq, uint32_t ts);
int vexo_p2p_rtp_encode_rtp(rtp_session_t* ses, int pt, int marker, int payload_len,
                            uint32_t ts_step, const void** hdr, int* hdr_len);
int vexo_p2p_rtp_decode_rtp2(const void* pkt, int len, rtp_hdr_t* hdr, rtp_ext_t* ext,
                             const void** payload, int* payload_len);
int vexo_p2p_rtp_decode_rtp(const void* pkt, int len, rtp_hdr_t* hdr, const void** payload,
                            int* payload_len);

void vexo_p2p_rtp_seq_init(rtp_seq_t* seq, uint16_t s);
void vexo_p2p_rtp_seq_update(rtp_seq_t* seq, uint16_t s, rtp_seq_status_t* status);
int vexo_p2p_rtp_session_update2(rtp_session_t* ses, const rtp_hdr_t* hdr, rtp_seq_status_t* status,
                                 int check_pt);
int vexo_p2p_rtp_session_update(rtp_session_t* ses, const rtp_hdr_t* hdr, rtp_seq_status_t* status);

uint32_t rtp_get_timestamp(const rtp_hdr_t* hdr);
int rtp_set_timestamp(rtp_hdr_t* hdr, uint32_t ts);
uint16_t rtp_get_seq(const rtp_hdr_t* hdr);
void vexo_p2p_rtp_dump_rtp_hdr(const rtp_hdr_t* hdr);
