// RTP decoding, sequence tracking and RTCP header/NACK parsing on arbitrary datagrams.
#include <cstdint>
#include <cstdlib>

#include "p2plib/base/log.h"
#include "p2plib/rtp/rtcp.h"
#include "p2plib/rtp/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (p2p_log_set_quiet(1), true);
  (void)quiet;
  const int len = static_cast<int>(size);
  rtp_hdr_t hdr;
  rtp_ext_t ext;
  const void* payload;
  int plen;
  if (vexo_p2p_rtp_decode_rtp2(data, len, &hdr, &ext, &payload, &plen) == 0) {
    static rtp_session_t ses = [] {
      rtp_session_t s;
      vexo_p2p_rtp_session_init(&s, 96, 1);
      return s;
    }();
    rtp_seq_status_t st;
    vexo_p2p_rtp_session_update(&ses, &hdr, &st);
    // Touch every byte the decoder says is there, so a wrong bound shows as an overflow.
    uint8_t sum = 0;
    for (int i = 0; i < plen; i++)
      sum = static_cast<uint8_t>(sum ^ static_cast<const uint8_t*>(payload)[i]);
    for (int i = 0; ext.data && i < ext.length_words * 4; i++)
      sum = static_cast<uint8_t>(sum ^ ext.data[i]);
    asm volatile("" : : "r"(sum));
  }
  if (rtc_is_rtcp(data, len)) {
    rtcp_header_t h;
    rtcp_payload_t p;
    uint32_t pad;
    if (rtcp_parse_packet(data, len, &h, &p, &pad) > 0) {
      rtcp_ssrc_pair_t ssrcs;
      uint16_t* lost = nullptr;
      rtcp_parse_nack(p.data, static_cast<int>(p.len), &ssrcs, &lost);
      std::free(lost);
    }
  }
  return 0;
}
