// The transfer protocol's RTP packets: ADTS headers, AAC with an AU header (97), PCM and G.711
// (99, 0, 8), Annex-B NAL units, H.264 (96) and H.265 (95) whole or in 1250-byte fragments.
#pragma once

#include <cstdint>

extern "C" {

enum {
  LEGACY_RTP_CLIENTS = 20,    // client indexes 0..19 keep their own counters
  LEGACY_RTP_FU_SIZE = 1250,  // NAL payload bytes of one fragment
  LEGACY_RTP_AAC_MAX = 1416,
  LEGACY_RTP_PCM_MAX = 1414,
  LEGACY_RTP_HEAD_LEN = 12,
  LEGACY_RTP_AAC_HEAD_LEN = 16,
  LEGACY_RTP_DEF_MAX_FRAME = 307200,  // when the ring buffer reports no maximum frame size
};

// Piece codes of the video packers.
enum { RTP_PIECE_WHOLE = 0, RTP_PIECE_FIRST = 1, RTP_PIECE_MIDDLE = 2, RTP_PIECE_LAST = 3 };

typedef struct ADTS_HEADER_S {
  uint32_t syncword;  // left 0
  uint32_t id;
  uint32_t layer;
  uint32_t protection_absent;
  uint32_t profile;
  uint32_t sf_index;
  uint32_t private_bit;
  uint32_t channel_configuration;
  uint32_t original;
  uint32_t home;
  uint32_t copyright_identification_bit;
  uint32_t copyright_identification_start;
  uint32_t aac_frame_length;  // header included
  uint32_t adts_buffer_fullness;
  uint32_t no_raw_data_blocks_in_frame;
} ADTS_HEADER_S;

typedef struct ANNEXB_NALU_S {
  uint32_t startcodeprefix_len;  // 3 or 4
  uint32_t len;                  // without the start code
  uint32_t forbidden_bit;        // header & 0x80
  uint32_t nal_reference_idc;    // header & 0x60
  uint32_t nal_unit_type;        // header & 0x1f
  uint8_t* buf;                  // the NAL header byte
} ANNEXB_NALU_S;

// 0; -1 not ADTS; -2 NULL.
int vexo_ipc_parse_adts_header(const uint8_t* data, ADTS_HEADER_S* adts);
int vexo_ipc_show_adts_info(const ADTS_HEADER_S* adts);
// Writes the 7 header bytes. 0; -2 NULL out or a frame length of 6 or less.
int vexo_ipc_comb_adts_header(uint32_t profile, uint32_t sf_index, uint32_t channels,
                              uint32_t frame_len, uint8_t out[7]);

// One AAC frame (without ADTS header) into buf, which holds n + 16 bytes. *pkt_len is n + 16,
// or 0 when n is above 1416. 0; -2 NULL or client index out of range.
int vexo_ipc_pack_aac_rtp(const uint8_t* frame, int n, int* pkt_len, uint8_t* buf, int client);
// The AU of a packet into out (cap bytes). 0; -1 length mismatch or out too small; -2 NULL.
int vexo_ipc_unpack_aac_rtp(const uint8_t* pkt, int len, uint8_t* out, int cap, uint16_t* out_len);

// PCM (99), G.711 mu-law (0 for codec 133) or A-law (8 for 134) into buf of cap bytes.
// *pkt_len is n + 12, or 0 when n is above 1414. 0; -2 NULL, client out of range or buf too small.
int vexo_ipc_pack_pcm_rtp(const uint8_t* data, int n, uint32_t codec, int* pkt_len, uint8_t* buf,
                          int cap, uint32_t ts, int unused, int client);
// Everything after the 12-byte header into out (cap bytes). 0; -2 NULL, short packet or out too
// small.
int vexo_ipc_unpack_pcm_rtp(const uint8_t* pkt, int len, uint8_t* out, int cap, uint16_t* out_len);

// Offset of the first start code and in *nal_len the length of that unit (its start code
// included); -1 none, NULL, or len below 4.
int vexo_ipc_get_nal_offset(const uint8_t* buf, int len, int* nal_len);
// Describes the unit at data (starting with its start code, len bytes in all). 0; -1.
int vexo_ipc_get_annexb_nalu(ANNEXB_NALU_S* nalu, uint8_t* data, int len);

// One piece of a NAL unit into buf (cap bytes): pos counts NAL bytes after the header (two for
// H.265). Whole units and first fragments take ts; the others that of the client's last whole
// or first piece. 0 (a piece code above 3 packs nothing); -1 NULL, bad position, a piece that
// does not lie inside the unit, buf too small or client out of range.
int vexo_ipc_pack_h264_rtp_pack(const ANNEXB_NALU_S* nalu, int pos, int piece, uint8_t* buf,
                                int* pkt_len, int cap, uint32_t ts, int unused, int client);
int vexo_ipc_pack_h265_rtp_pack(const ANNEXB_NALU_S* nalu, int pos, int piece, uint8_t* buf,
                                int* pkt_len, int cap, uint32_t ts, int unused, int client);
// Appends the Annex-B bytes of one H.264 packet at buf + *pos (cap bytes in all). 0; -1.
int vexo_ipc_unpack_h264_rtp(const uint8_t* pkt, int len, uint8_t* buf, int cap, int* pos);

typedef struct H264_CTX_S H264_CTX_S;
H264_CTX_S* vexo_ipc_h264_ctx_create(void);
void vexo_ipc_h264_ctx_free(H264_CTX_S* ctx);

// The ring buffer's largest frame, or 307200 when it reports none.
uint32_t legacy_rtp_max_frame_size(void);

}  // extern "C"
