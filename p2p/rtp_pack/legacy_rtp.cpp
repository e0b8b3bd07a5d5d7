/*
 * Packs audio and video into RTP packets and takes AAC, PCM and H.264 packets apart again, with
 * helpers that read and write ADTS headers and find NAL units in Annex-B data. For video, a caller
 * locates a unit, describes it in an ANNEXB_NALU_S that points into its own data, and asks for it
 * whole or piece by piece. Both video formats share one packer. Sequence numbers and the timestamp
 * that later fragments reuse live in one global table of atomics by client index, so a unit's
 * first piece must be packed before the others.
 */
#include "p2p/rtp_pack/legacy_rtp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "platform/byte_order.h"

namespace {

constexpr uint8_t kPtAac = 97, kPtPcm = 99, kPtPcmu = 0, kPtPcma = 8, kPtH264 = 96, kPtH265 = 95;
constexpr uint32_t kSsrcPcm = 11, kSsrcVideo = 10;
constexpr int kFuA = 28, kH265Fu = 49;

// Counters never reset: a reused client index goes on from its predecessor's sequence.
struct Counters {
  std::atomic<uint32_t> aac_seq[LEGACY_RTP_CLIENTS];
  std::atomic<uint32_t> aac_word[LEGACY_RTP_CLIENTS];
  std::atomic<uint16_t> pcm_seq[LEGACY_RTP_CLIENTS];
  std::atomic<uint16_t> h264_seq[LEGACY_RTP_CLIENTS];
  std::atomic<uint16_t> h265_seq[LEGACY_RTP_CLIENTS];
  // Fragments after the first take the timestamp of their unit's first piece: one per client,
  // so two sessions' fragments never carry each other's time.
  std::atomic<uint32_t> last_video_ts[LEGACY_RTP_CLIENTS];
};
// Static storage, so the counters start at 0.
Counters g_rtp;

bool client_ok(int client) {
  return client >= 0 && client < LEGACY_RTP_CLIENTS;
}

// Version 2 over what the buffer held in the low six bits of byte 0.
void rtp_head(uint8_t* buf, int marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  // The low six bits are RTP's padding flag, extension flag and CSRC count. buf[0] is read before
  // it is written, so the caller's byte shows through: 0x00 gives 0x80.
  buf[0] = static_cast<uint8_t>((buf[0] & 0x3F) | 0x80);
  buf[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
  plat::put_be16(buf + 2, seq);
  plat::put_be32(buf + 4, ts);
  plat::put_be32(buf + 8, ssrc);
}

// Reads three bytes, start4 four; the callers make sure that these exist.
bool start3(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1;
}
bool start4(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Where a piece's payload lies inside the unit's payload (hdr header bytes), or false.
bool piece_span(int piece, int pos, int L, int hdr, int* off, int* n) {
  // A 3001-byte H.264 unit has a body of 3000: the first piece takes bytes 0 to 1249, a middle
  // piece at 1250 the next 1250, and the last piece at 2500 the remaining 500.
  const int body = L - hdr;
  switch (piece) {
    case RTP_PIECE_FIRST:
      // A body shorter than one fragment cannot open a series; such a unit has to go whole.
      if (pos != 0 || body < LEGACY_RTP_FU_SIZE) return false;
      *off = 0;
      *n = LEGACY_RTP_FU_SIZE;
      return true;
    case RTP_PIECE_MIDDLE:
      if (pos < 0 || pos + LEGACY_RTP_FU_SIZE > body) return false;
      *off = pos;
      *n = LEGACY_RTP_FU_SIZE;
      return true;
    case RTP_PIECE_LAST:
      // pos equal to body is allowed and gives an empty last piece, which still carries the end
      // bit. The size of a last piece has no limit here; the buffer check in pack_video bounds it.
      if (pos < 0 || pos > body) return false;
      *off = pos;
      *n = body - pos;
      return true;
  }
  return false;
}

// What tells H.264 and H.265 apart inside pack_video. seq is the start of a per-client array and
// is indexed by client.
struct VideoFlavour {
  uint8_t pt;
  int hdr;  // NAL header bytes
  std::atomic<uint16_t>* seq;
};

// Uses only buf and len of the unit, so the other fields, which vexo_ipc_get_annexb_nalu fills by
// the H.264 layout, do not matter for H.265.
int pack_video(const VideoFlavour& f, const ANNEXB_NALU_S* nalu, int pos, int piece, uint8_t* buf,
               int* pkt_len, int cap, uint32_t ts, int client) {
  if (!nalu || !nalu->buf || !buf || !pkt_len) {
    PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(nalu), static_cast<void*>(buf),
           static_cast<void*>(pkt_len));
    return -1;
  }
  *pkt_len = 0;
  if (!client_ok(client)) {
    PR_ERR("client num [%d]", client);
    return -1;
  }
  if (pos != 0 && (piece == RTP_PIECE_WHOLE || piece == RTP_PIECE_FIRST)) {
    PR_ERR("param error[%d][%d]", pos, piece);
    return -1;
  }
  // An unknown piece code returns 0 with *pkt_len at 0, so a caller has to look at the length as
  // well as the result.
  if (piece < RTP_PIECE_WHOLE || piece > RTP_PIECE_LAST) {
    PR_ERR("param error[%d][%d]", pos, piece);
    return 0;
  }
  const int L = static_cast<int>(nalu->len);
  // Makes sure that the header bytes read below exist.
  if (L < f.hdr) {
    PR_ERR("nalu len error [%d]", L);
    return -1;
  }
  const uint8_t* h = nalu->buf;
  // fetch_add returns the old value, so with the + 1 a client's first packet is number 1. The cast
  // wraps 65535 to 0.
  const uint16_t seq = static_cast<uint16_t>(f.seq[client].fetch_add(1) + 1);
  if (piece == RTP_PIECE_WHOLE) {
    if (cap < L + LEGACY_RTP_HEAD_LEN) {
      PR_ERR("buffer too small [%d][%d]", cap, L);
      return -1;
    }
    g_rtp.last_video_ts[client] = ts;
    rtp_head(buf, 1, f.pt, seq, ts, kSsrcVideo);
    memcpy(buf + 12, h, static_cast<size_t>(L));
    // Clears the forbidden bit of the H.264 header and keeps the rest; an H.265 header goes out
    // unchanged.
    if (f.hdr == 1) buf[12] = static_cast<uint8_t>(h[0] & 0x7F);
    *pkt_len = L + LEGACY_RTP_HEAD_LEN;
    return 0;
  }
  int off = 0, n = 0;
  if (!piece_span(piece, pos, L, f.hdr, &off, &n)) {
    PR_ERR("piece outside the unit [%d][%d][%d]", piece, pos, L);
    return -1;
  }
  const int fu_hdr = f.hdr + 1;  // FU indicator (H.264) or payload header (H.265), then FU header
  if (cap < LEGACY_RTP_HEAD_LEN + fu_hdr + n) {
    PR_ERR("buffer too small [%d][%d]", cap, n);
    return -1;
  }
  if (piece == RTP_PIECE_FIRST) g_rtp.last_video_ts[client] = ts;
  // Middle and last pieces ignore their own ts argument and repeat the stored one, because an RTP
  // receiver groups the packets of a frame by their timestamp.
  const uint32_t use_ts = piece == RTP_PIECE_FIRST ? ts : g_rtp.last_video_ts[client].load();
  rtp_head(buf, piece == RTP_PIECE_LAST, f.pt, seq, use_ts, kSsrcVideo);
  uint8_t type;
  // The unit's own header is not sent but split over two bytes. For 0x65 the indicator is 0x7C,
  // and the FU header is 0x85 on the first piece, 0x05 on a middle one and 0x45 on the last.
  if (f.hdr == 1) {
    type = h[0] & 0x1F;
    buf[12] = static_cast<uint8_t>((h[0] & 0x60) | kFuA);
  } else {
    type = (h[0] >> 1) & 0x3F;
    // Puts type 49 in place of the unit's type and keeps the bits around it. The header 0x26 0x01,
    // type 19, becomes 0x62 0x01, and the first piece's FU header is 0x93.
    buf[12] = static_cast<uint8_t>((h[0] & 0x81) | kH265Fu << 1);
    buf[13] = h[1];
  }
  const uint8_t se = piece == RTP_PIECE_FIRST ? 0x80 : piece == RTP_PIECE_LAST ? 0x40 : 0;
  buf[12 + f.hdr] = static_cast<uint8_t>(se | type);
  // Skips the unit's header in the source, since the receiver rebuilds it from the bytes written
  // above.
  memcpy(buf + 12 + fu_hdr, h + f.hdr + off, static_cast<size_t>(n));
  *pkt_len = LEGACY_RTP_HEAD_LEN + fu_hdr + n;
  return 0;
}

}  // namespace

uint32_t legacy_rtp_max_frame_size(void) {
  // This one value both limits the units that vexo_ipc_get_annexb_nalu accepts and sizes the
  // buffer of vexo_ipc_h264_ctx_create.
  const int max = vexo_ipc_ring_buffer_get_max_frame_size();
  return max > 0 ? static_cast<uint32_t>(max) : uint32_t{LEGACY_RTP_DEF_MAX_FRAME};
}

int vexo_ipc_parse_adts_header(const uint8_t* d, ADTS_HEADER_S* a) {
  if (!d || !a) {
    PR_ERR("input param error[%p][%p]", static_cast<const void*>(d), static_cast<void*>(a));
    return -2;
  }
  // Cleared before the sync test, so a buffer that is not ADTS leaves all fields 0. There is no
  // length argument: the caller must have 7 readable bytes at d.
  memset(a, 0, sizeof(*a));
  if (d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) {
    PR_TRACE("not aac data");
    return -1;
  }
  a->id = (d[1] >> 3) & 1;
  a->layer = (d[1] >> 1) & 3;
  a->protection_absent = d[1] & 1;
  a->profile = (d[2] >> 6) & 3;
  a->sf_index = (d[2] >> 2) & 0xF;
  a->private_bit = (d[2] >> 1) & 1;
  a->channel_configuration = (d[2] & 1) << 2 | (d[3] >> 6);
  a->original = (d[3] >> 5) & 1;
  a->home = (d[3] >> 4) & 1;
  a->copyright_identification_bit = (d[3] >> 3) & 1;
  a->copyright_identification_start = (d[3] >> 2) & 1;
  // Thirteen bits spread over three bytes. With the low two bits of d[3] at 0, d[4] = 0x2E and
  // d[5] = 0x60, the length is 46 * 8 + 3 = 371.
  a->aac_frame_length = (d[3] & 3u) << 11 | d[4] << 3 | d[5] >> 5;
  a->adts_buffer_fullness = (d[5] & 0x1Fu) << 6 | d[6] >> 2;
  a->no_raw_data_blocks_in_frame = d[6] & 3;
  return 0;
}

int vexo_ipc_show_adts_info(const ADTS_HEADER_S* a) {
  if (!a) return -2;
  PR_TRACE(
      "ADTS INFO:\nid = %d\nlayer = %d\nprotection_absent = %d\nprofile = %d\nsf_index = "
      "%d\nprivate_bit = %d\nchannel_configuration = %d\noriginal = %d\nhome = "
      "%d\naac_frame_length = %d\n",
      a->id, a->layer, a->protection_absent, a->profile, a->sf_index, a->private_bit,
      a->channel_configuration, a->original, a->home, a->aac_frame_length);
  return 0;
}

int vexo_ipc_comb_adts_header(uint32_t profile, uint32_t sf, uint32_t ch, uint32_t len,
                              uint8_t out[7]) {
  if (!out || len <= 6) {
    PR_ERR("input param error[%u][%p]", len, static_cast<void*>(out));
    return -2;
  }
  out[0] = 0xFF;
  // The rest of the sync word, then id 1, layer 0 and protection_absent 1: no CRC follows, so the
  // header is 7 bytes long.
  out[1] = 0xF9;
  // The fields are joined without masks, so profile must fit in 2 bits, sf in 4, ch in 3 and len
  // in 13.
  out[2] = static_cast<uint8_t>(profile << 6 | sf << 2 | ch >> 2);
  out[3] = static_cast<uint8_t>((ch << 6 | len >> 11) & 0xFF);
  out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
  // The five ones here and the six at the top of out[6] make the buffer fullness 0x7FF, which in
  // ADTS marks a variable bit rate.
  out[5] = static_cast<uint8_t>((len << 5 | 0x1F) & 0xFF);
  out[6] = 0xFC;
  return 0;
}

int vexo_ipc_pack_aac_rtp(const uint8_t* frame, int n, int* pkt_len, uint8_t* buf, int client) {
  if (!frame || !pkt_len || !buf || n < 0 || !client_ok(client)) {
    PR_ERR("input param error\n");
    return -2;
  }
  PR_TRACE("%p %p %d", static_cast<const void*>(frame), static_cast<void*>(buf), n);
  // The old values go out: a client's first packet has sequence 0 and the next one 2, while the
  // word in the SSRC field goes 0, then 4. The timestamp field stays 0.
  const uint32_t seq = g_rtp.aac_seq[client].fetch_add(2);
  const uint32_t word = g_rtp.aac_word[client].fetch_add(4);
  rtp_head(buf, 1, kPtAac, static_cast<uint16_t>(seq), 0, word);
  *pkt_len = 0;
  // AAC is not split into fragments here, so a frame over the limit gives 0 with a packet length
  // of 0.
  if (n > LEGACY_RTP_AAC_MAX) return 0;
  // 0x0010 says that 16 bits of AU header follow. These hold the size in the top 13 bits and index
  // 0 in the low 3, so a 371-byte frame gives 0x0B98.
  plat::put_be16(buf + 12, 0x0010);
  plat::put_be16(buf + 14, static_cast<uint32_t>(n) << 3);
  memcpy(buf + 16, frame, static_cast<size_t>(n));
  *pkt_len = n + LEGACY_RTP_AAC_HEAD_LEN;
  PR_TRACE("rtp_len [%d] ", *pkt_len);
  return 0;
}

int vexo_ipc_unpack_aac_rtp(const uint8_t* pkt, int len, uint8_t* out, int cap, uint16_t* out_len) {
  if (!pkt || !out || !out_len) {
    PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(pkt), static_cast<void*>(out),
           static_cast<void*>(out_len));
    return -2;
  }
  // -1 stands for a packet too short to hold the AU header; the length is tested before bytes 14
  // and 15 are read.
  const int au = len >= LEGACY_RTP_AAC_HEAD_LEN ? (pkt[14] << 8 | pkt[15]) >> 3 : -1;
  *out_len = static_cast<uint16_t>(au < 0 ? 0 : au);
  // The length has to match exactly, so a packet with bytes after its first AU is refused.
  // *out_len already holds the declared size by then, so callers must go by the return value.
  if (au < 0 || len != au + LEGACY_RTP_AAC_HEAD_LEN || au > cap) {
    PR_ERR("data error [%d][%d][%d]", len, au, cap);
    return -1;
  }
  memcpy(out, pkt + LEGACY_RTP_AAC_HEAD_LEN, static_cast<size_t>(au));
  return 0;
}

int vexo_ipc_pack_pcm_rtp(const uint8_t* data, int n, uint32_t codec, int* pkt_len, uint8_t* buf,
                          int cap, uint32_t ts, int, int client) {
  if (!data || !pkt_len || !buf || n < 0 || !client_ok(client)) {
    PR_ERR("input param error\n");
    return -2;
  }
  *pkt_len = 0;
  if (n <= LEGACY_RTP_PCM_MAX && cap < n + LEGACY_RTP_HEAD_LEN) {
    PR_ERR("buffer too small [%d][%d]", cap, n);
    return -2;
  }
  // A codec other than 133 and 134 goes out as PCM. The three share one sequence counter per
  // client and one SSRC.
  const uint8_t pt = codec == 133 ? kPtPcmu : codec == 134 ? kPtPcma : kPtPcm;
  const uint16_t seq = static_cast<uint16_t>(g_rtp.pcm_seq[client].fetch_add(1) + 1);
  rtp_head(buf, 0, pt, seq, ts, kSsrcPcm);
  if (n > LEGACY_RTP_PCM_MAX) return 0;
  memcpy(buf + 12, data, static_cast<size_t>(n));
  *pkt_len = n + LEGACY_RTP_HEAD_LEN;
  return 0;
}

int vexo_ipc_unpack_pcm_rtp(const uint8_t* pkt, int len, uint8_t* out, int cap, uint16_t* out_len) {
  // The payload type is not looked at, so the caller has to know the codec. A packet of just 12
  // bytes passes and gives an empty payload.
  if (!pkt || !out || !out_len || len < LEGACY_RTP_HEAD_LEN || len - LEGACY_RTP_HEAD_LEN > cap) {
    PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(pkt), static_cast<void*>(out),
           static_cast<void*>(out_len));
    return -2;
  }
  memcpy(out, pkt + 12, static_cast<size_t>(len - 12));
  *out_len = static_cast<uint16_t>(len - 12);
  return 0;
}

int vexo_ipc_get_nal_offset(const uint8_t* buf, int len, int* nal_len) {
  if (!buf || !nal_len || len < 4) {
    PR_ERR("input param error [%p] [%p] [%d]", static_cast<const void*>(buf),
           static_cast<void*>(nal_len), len);
    return -1;
  }
  int i = 0;
  int sc = 0;
  // Stopping four bytes before the end keeps start4 inside the buffer. A start code that begins in
  // those last four bytes is not reported.
  for (; i < len - 4; ++i) {
    if (start4(buf + i)) {
      sc = 4;
      break;
    }
    if (start3(buf + i)) {
      sc = 3;
      break;
    }
  }
  if (i >= len - 4) return -1;
  // Begins after the unit's own start code. A four-byte code is met at its first zero, so that
  // zero counts to the next unit. In 00 00 00 01 65 AA 00 00 01 41 BB CC the scan stops at 6, so
  // the offset is 0 and the length 6.
  for (int j = i + sc; j < len - 4; ++j) {
    if (start4(buf + j) || start3(buf + j)) {
      *nal_len = j - i;
      return i;
    }
  }
  *nal_len = len - i;
  return i;
}

int vexo_ipc_get_annexb_nalu(ANNEXB_NALU_S* nalu, uint8_t* data, int len) {
  if (!nalu || !data || len <= 3 || static_cast<uint32_t>(len) > legacy_rtp_max_frame_size()) {
    PR_ERR("error param [%p] [%p] [%d]\n", static_cast<void*>(nalu), static_cast<void*>(data), len);
    return -1;
  }
  uint32_t sc = start3(data) ? 3 : start4(data) ? 4 : 0;
  if (!sc || static_cast<uint32_t>(len) <= sc) {
    PR_ERR("nalu head not 00 00 00 01 or 00 00 01");
    return -1;
  }
  nalu->startcodeprefix_len = sc;
  nalu->len = static_cast<uint32_t>(len) - sc;
  // Points into data without copying, so data must outlive nalu. Everything after the start code
  // counts as one unit; no further start code is searched for.
  nalu->buf = data + sc;
  nalu->forbidden_bit = nalu->buf[0] & 0x80;
  // The bits stay in place and are not shifted down: header 0x65 gives 0x60 here, not 3.
  nalu->nal_reference_idc = nalu->buf[0] & 0x60;
  nalu->nal_unit_type = nalu->buf[0] & 0x1F;
  return 0;
}

int vexo_ipc_pack_h264_rtp_pack(const ANNEXB_NALU_S* nalu, int pos, int piece, uint8_t* buf,
                                int* pkt_len, int cap, uint32_t ts, int, int client) {
  // Stricter than pack_video, which would let a lone header byte pass. A NULL nalu falls through
  // to the check there.
  if (nalu && nalu->len <= 1) {
    PR_ERR("nalu len error [%u]", nalu->len);
    return -1;
  }
  return pack_video({kPtH264, 1, g_rtp.h264_seq}, nalu, pos, piece, buf, pkt_len, cap, ts, client);
}

int vexo_ipc_pack_h265_rtp_pack(const ANNEXB_NALU_S* nalu, int pos, int piece, uint8_t* buf,
                                int* pkt_len, int cap, uint32_t ts, int, int client) {
  return pack_video({kPtH265, 2, g_rtp.h265_seq}, nalu, pos, piece, buf, pkt_len, cap, ts, client);
}

int vexo_ipc_unpack_h264_rtp(const uint8_t* pkt, int len, uint8_t* buf, int cap, int* pos) {
  if (!pkt || !buf || !pos || len < 13 || *pos < 0 || *pos > cap) {
    printf("inout param error\n");
    return -1;
  }
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  const int room = cap - *pos;
  const int type = pkt[12] & 0x1F;
  if (type >= 1 && type <= 23) {
    // vexo_ipc_pack_h264_rtp_pack sets the marker on whole units; a whole unit without it is
    // refused.
    if (!(pkt[1] & 0x80)) {
      printf("rtp data error marker[%d]\n", pkt[1] >> 7);
      return -1;
    }
    // The 12 RTP header bytes give way to a 4-byte start code, so the output is len - 8 bytes.
    if (room < len - 8) return -1;
    memcpy(buf + *pos, kStart, 4);
    memcpy(buf + *pos + 4, pkt + 12, static_cast<size_t>(len - 12));
    *pos += len - 8;
    return 0;
  }
  if (type != kFuA || len < 14) return -1;
  const uint8_t fu = pkt[13];
  const int n = len - 14;
  // Start bit set, end and reserved bits clear. Only this piece writes a start code and rebuilds
  // the NAL header: indicator 0x7C and FU header 0x85 give 0x65 again.
  if ((fu & 0xE0) == 0x80) {
    if (room < n + 5) return -1;
    memcpy(buf + *pos, kStart, 4);
    buf[*pos + 4] = static_cast<uint8_t>((pkt[12] & 0xE0) | (fu & 0x1F));
    memcpy(buf + *pos + 5, pkt + 14, static_cast<size_t>(n));
    *pos += n + 5;
    return 0;
  }
  // Other fragments are simply appended. Sequence numbers and timestamps are not compared, so the
  // caller has to pass packets in order and notice losses itself.
  if (room < n) return -1;
  memcpy(buf + *pos, pkt + 14, static_cast<size_t>(n));
  *pos += n;
  return 0;
}

// The header only declares this type, so its callers hold it by pointer and do not depend on the
// fields.
struct H264_CTX_S {
  uint8_t* buf;
  uint32_t size;
  int32_t pos;
  uint8_t reserved[16];
};

H264_CTX_S* vexo_ipc_h264_ctx_create(void) {
  auto* ctx = static_cast<H264_CTX_S*>(Malloc(sizeof(H264_CTX_S)));
  if (!ctx) return nullptr;
  memset(ctx, 0, sizeof(*ctx));
  // Fixed at creation: a later change of the ring buffer's maximum does not resize buf.
  ctx->size = legacy_rtp_max_frame_size();
  ctx->buf = static_cast<uint8_t*>(Malloc(ctx->size));
  if (!ctx->buf) {
    // Gives the context back, so a failed create leaves nothing allocated.
    Free(ctx);
    return nullptr;
  }
  memset(ctx->buf, 0, ctx->size);
  return ctx;
}

void vexo_ipc_h264_ctx_free(H264_CTX_S* ctx) {
  if (!ctx) return;
  // buf belongs to the context and has to go first, while ctx can still be read.
  Free(ctx->buf);
  Free(ctx);
}
