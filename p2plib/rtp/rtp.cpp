/*
 * Keeps the outgoing RTP header of a session and judges the packets that arrive for it. An init
 * call must come first, since it zeroes the whole session. Sending goes through
 * vexo_p2p_rtp_encode_rtp, which advances the stored header and lends it out. Receiving takes two
 * steps: a decode call splits the packet, then a session update checks the header and moves the
 * sequence state on. Header fields stay in network order, the counters beside them in host order.
 */
#include "p2plib/rtp/rtp.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"

namespace {

constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;

// Passing 0 asks for a random SSRC. The result is neither 0 nor all ones; peer_ssrc uses 0 to mean
// that no peer is known yet.
uint32_t draw_ssrc(uint32_t ssrc) {
  while (ssrc == 0 || ssrc == 0xFFFFFFFFu) ssrc = misc_random_u32();
  return ssrc;
}

}  // namespace

int vexo_p2p_rtp_session_init(rtp_session_t* ses, int default_pt, uint32_t ssrc) {
  std::memset(ses, 0, sizeof *ses);
  ses->default_pt = default_pt;
  ses->out.vpxcc = 0x80;
  ses->out.mpt = static_cast<uint8_t>(default_pt & 0x7F);
  ses->out.ssrc = htonl(draw_ssrc(ssrc));
  // Keeping 15 bits starts the counter below 32768, so the 16-bit number on the wire does not wrap
  // early in the stream.
  ses->out_extseq = misc_random_u32() & 0x7FFF;
  ses->out.seq = htons(static_cast<uint16_t>(ses->out_extseq));
  ses->out.ts = 0;
  P2P_LOGD("vexo_p2p_rtp_session_init: ses=%p, default_pt=%d, ssrc=0x%x\n", static_cast<void*>(ses),
           default_pt, ntohl(ses->out.ssrc));
  return 0;
}

int vexo_p2p_rtp_session_init2(rtp_session_t* ses, uint32_t flags, int pt, uint32_t ssrc,
                               uint16_t seq, uint32_t ts) {
  // The plain init clears the session, so it has to run before the sequence number and timestamp
  // are set.
  vexo_p2p_rtp_session_init(ses, (flags & RTP_INIT_PT) ? pt : 0,
                            (flags & RTP_INIT_SSRC) ? ssrc : 0);
  if (flags & RTP_INIT_SEQ) {
    ses->out_extseq = seq;
    ses->out.seq = htons(seq);
  }
  if (flags & RTP_INIT_TS) ses->out.ts = htonl(ts);
  return 0;
}

// *hdr points into the session, so the next call rewrites it. The sequence number rises before
// use: after an init2 with seq 100, the first packet carries 101.
int vexo_p2p_rtp_encode_rtp(rtp_session_t* ses, int pt, int marker, int payload_len,
                            uint32_t ts_step, const void** hdr, int* hdr_len) {
  ses->out.ts = htonl(ntohl(ses->out.ts) + ts_step);
  // A call with no payload moves the timestamp alone, so silence leaves no gap in the sequence
  // numbers.
  if (payload_len != 0) {
    ses->out_extseq++;
    ses->out.seq = htons(static_cast<uint16_t>(ses->out_extseq));
    const int use_pt = pt == -1 ? ses->default_pt : pt;
    ses->out.mpt = static_cast<uint8_t>((marker ? 0x80 : 0) | (use_pt & 0x7F));
  }
  if (hdr) *hdr = &ses->out;
  if (hdr_len) *hdr_len = sizeof(rtp_hdr_t);
  return 0;
}

int vexo_p2p_rtp_decode_rtp2(const void* pkt, int len, rtp_hdr_t* hdr, rtp_ext_t* ext,
                             const void** payload, int* payload_len) {
  const auto* p = static_cast<const uint8_t*>(pkt);
  if (ext) *ext = rtp_ext_t{nullptr, nullptr, 0};
  if (len < static_cast<int>(sizeof(rtp_hdr_t))) return RTP_ERR_SHORT;
  if ((p[0] >> 6) != 2) return RTP_ERR_VERSION;
  // Each CSRC adds 4 bytes: a count of 2 gives a 20-byte header.
  int hlen = 12 + 4 * (p[0] & 0x0F);
  if (len < hlen) return RTP_ERR_SHORT;
  if (p[0] & 0x10) {  // extension: its own 4-byte header must fit before it is read
    if (len < hlen + 4) return RTP_ERR_SHORT;
    const uint8_t* eh = p + hlen;
    const int words = (eh[2] << 8) | eh[3];
    if (ext) *ext = rtp_ext_t{eh, eh + 4, words};
    // The length on the wire leaves out the extension's own header word, hence the + 1: 2 words
    // add 12 bytes.
    hlen += 4 * (words + 1);
    if (len < hlen) {
      if (ext) *ext = rtp_ext_t{nullptr, nullptr, 0};
      return RTP_ERR_SHORT;
    }
  }
  if (hdr) std::memcpy(hdr, p, sizeof *hdr);
  int plen = len - hlen;
  // The last byte counts the padding, itself included: 20 bytes ending in 4 leave 16. The test
  // against plen keeps the result from going negative.
  if ((p[0] & 0x20) && plen > 0) {
    const int pad = p[len - 1];
    if (pad <= plen) plen -= pad;
  }
  if (payload) *payload = p + hlen;
  if (payload_len) *payload_len = plen;
  return 0;
}

int vexo_p2p_rtp_decode_rtp(const void* pkt, int len, rtp_hdr_t* hdr, const void** payload,
                            int* payload_len) {
  return vexo_p2p_rtp_decode_rtp2(pkt, len, hdr, nullptr, payload, payload_len);
}

void vexo_p2p_rtp_seq_init(rtp_seq_t* seq, uint16_t s) {
  seq->base_seq = s;
  // One below s, so that the update for s itself counts as the next in order.
  seq->max_seq = static_cast<uint16_t>(s - 1);
  // 65537 lies outside the 16-bit range, so no packet can match it.
  seq->bad_seq = kSeqMod + 1;
  seq->cycles = 0;
  seq->probation = kMinSequential;
}

void vexo_p2p_rtp_seq_update(rtp_seq_t* seq, uint16_t s, rtp_seq_status_t* status) {
  // Unsigned 16-bit distance, which survives the wrap: from 65534 to 1 it is 3.
  const uint16_t udelta = static_cast<uint16_t>(s - seq->max_seq);
  rtp_seq_status_t st{0, 0};
  if (seq->probation) {
    if (s == static_cast<uint16_t>(seq->max_seq + 1)) {
      st.distance = 1;
      seq->probation--;
      seq->max_seq = s;
      if (seq->probation) st.flags |= RTP_SEQ_PROBATION;
    } else {
      st.flags |= RTP_SEQ_BAD | (s == seq->max_seq ? RTP_SEQ_DUP : RTP_SEQ_ORDER);
      // The packet that broke the run counts as the first of a new one, so a single successor ends
      // probation.
      seq->probation = 1;
      seq->max_seq = s;
    }
  } else if (udelta == 0) {
    st.flags |= RTP_SEQ_DUP;
  } else if (udelta < kMaxDropout) {
    if (s < seq->max_seq) seq->cycles += kSeqMod;
    seq->max_seq = s;
    st.distance = udelta;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    // A large jump is believed once the following number arrives too. With max_seq 100, packet
    // 10000 is refused and sets bad_seq to 10001; packet 10001 then restarts the state there.
    if (s == seq->bad_seq) {
      seq->base_seq = s;
      seq->max_seq = s;
      seq->cycles = 0;
      seq->bad_seq = kSeqMod + 1;
      st.flags |= RTP_SEQ_RESTART | RTP_SEQ_PROBATION;
      st.distance = 1;
    } else {
      seq->bad_seq = (s + 1u) & (kSeqMod - 1);
      st.flags |= RTP_SEQ_BAD | RTP_SEQ_ORDER;
    }
  } else {
    // Here the packet is 1 to 99 behind max_seq: late, but not marked RTP_SEQ_BAD.
    st.flags |= RTP_SEQ_ORDER;
  }
  if (status) *status = st;
}

int vexo_p2p_rtp_session_update2(rtp_session_t* ses, const rtp_hdr_t* hdr, rtp_seq_status_t* status,
                                 int check_pt) {
  rtp_seq_status_t st{0, 0};
  const uint32_t ssrc = ntohl(hdr->ssrc);
  if (ses->peer_ssrc == 0) {
    ses->peer_ssrc = ssrc;
  } else if (ssrc != ses->peer_ssrc) {
    st.flags |= RTP_SEQ_BAD_SSRC;
    ses->peer_ssrc = ssrc;
  }
  if (check_pt && (hdr->mpt & 0x7F) != ses->default_pt) {
    st.flags |= RTP_SEQ_BAD | RTP_SEQ_BAD_PT;
    // Returns before the sequence state is touched, so a foreign payload type cannot disturb it.
    if (status) *status = st;
    return 0;
  }
  const uint16_t s = ntohs(hdr->seq);
  if (ses->received == 0) vexo_p2p_rtp_seq_init(&ses->seq, s);
  rtp_seq_status_t seq_st;
  vexo_p2p_rtp_seq_update(&ses->seq, s, &seq_st);
  st.flags |= seq_st.flags;
  st.distance = seq_st.distance;
  if (!(st.flags & RTP_SEQ_BAD) || (st.flags & RTP_SEQ_RESTART)) ses->received++;
  if (status) *status = st;
  return 0;
}

int vexo_p2p_rtp_session_update(rtp_session_t* ses, const rtp_hdr_t* hdr,
                                rtp_seq_status_t* status) {
  return vexo_p2p_rtp_session_update2(ses, hdr, status, 1);
}

uint32_t rtp_get_timestamp(const rtp_hdr_t* hdr) {
  return hdr ? ntohl(hdr->ts) : 0xFFFFFFFFu;
}

int rtp_set_timestamp(rtp_hdr_t* hdr, uint32_t ts) {
  if (!hdr) return -1;
  hdr->ts = htonl(ts);
  return 0;
}

uint16_t rtp_get_seq(const rtp_hdr_t* hdr) {
  // 0xFFFF is also a valid sequence number, so a caller cannot tell a null header by the result.
  return hdr ? ntohs(hdr->seq) : 0xFFFF;
}

void vexo_p2p_rtp_dump_rtp_hdr(const rtp_hdr_t* hdr) {
  if (!hdr) return;
  char buf[256];
  const int ret =
      std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u %u %u %u", hdr->vpxcc >> 6,
                    (hdr->vpxcc >> 5) & 1, (hdr->vpxcc >> 4) & 1, hdr->vpxcc & 0x0F, hdr->mpt >> 7,
                    hdr->mpt & 0x7F, ntohs(hdr->seq), ntohl(hdr->ts), ntohl(hdr->ssrc));
  assert(ret < (int)sizeof(buf));
  (void)ret;
  P2P_LOGT("rtp: %s\n", buf);
}
