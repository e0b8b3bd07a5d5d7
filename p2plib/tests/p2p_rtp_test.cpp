// RTP sending state, received-packet checks and RTCP parsing.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "p2plib/rtp/rtcp.h"
#include "p2plib/rtp/rtp.h"

// Both given values, zero and all ones, must be replaced by init, so neither may come back as the
// session's SSRC.
TEST(P2pRtp, SessionDrawsSsrcAndSequenceAndEncodesTicks) {
  for (uint32_t given : {0u, 0xFFFFFFFFu}) {
    rtp_session_t s;
    vexo_p2p_rtp_session_init(&s, 96, given);
    const uint32_t ssrc = ntohl(s.out.ssrc);
    EXPECT_NE(ssrc, 0u);
    EXPECT_NE(ssrc, 0xFFFFFFFFu);
    const uint32_t start = s.out_extseq;
    // The bound keeps the start in the lower half of the 16-bit range, so start + 1 below is at
    // most 0x8000 and cannot wrap.
    EXPECT_LE(start, 0x7FFFu);

    const void* hdr;
    int hlen;
    // A zero-length payload is a clock tick: only the timestamp moves.
    vexo_p2p_rtp_encode_rtp(&s, -1, 0, 0, 3000, &hdr, &hlen);
    EXPECT_EQ(rtp_get_timestamp(&s.out), 3000u);
    EXPECT_EQ(rtp_get_seq(&s.out), static_cast<uint16_t>(start));

    // A payload type of -1 selects the one given at init, here 96. A call with payload advances
    // the sequence number before the header is handed out, so the first packet carries start + 1.
    vexo_p2p_rtp_encode_rtp(&s, -1, 1, 100, 0, &hdr, &hlen);
    EXPECT_EQ(hlen, 12);
    const auto* b = static_cast<const uint8_t*>(hdr);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x80 | 96);
    EXPECT_EQ(rtp_get_seq(&s.out), static_cast<uint16_t>(start + 1));
    vexo_p2p_rtp_encode_rtp(&s, 0, 0, 100, 0, &hdr, &hlen);
    // b still holds the pointer from the previous call, yet it shows the new header: successive
    // calls reuse the same storage, so a header must be sent or copied before the next encode.
    EXPECT_EQ(b[1], 0);
  }
  rtp_session_t fixed;
  // The flags name which of the following arguments apply: payload type, SSRC, sequence number and
  // timestamp, in that order.
  vexo_p2p_rtp_session_init2(&fixed, RTP_INIT_PT | RTP_INIT_SSRC | RTP_INIT_SEQ | RTP_INIT_TS, 97,
                             0x1234, 65535, 7);
  EXPECT_EQ(ntohl(fixed.out.ssrc), 0x1234u);
  EXPECT_EQ(rtp_get_timestamp(&fixed.out), 7u);
  EXPECT_EQ(rtp_get_timestamp(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(rtp_get_seq(nullptr), 0xFFFF);
}

TEST(P2pRtp, DecodeChecksEveryLengthBeforeReading) {
  struct Case {
    std::vector<uint8_t> pkt;
    int want;
    int payload_len;
  };
  // The fixed header takes 12 bytes, which leaves 8 of payload. The top two bits of the first byte
  // are the version, so 0x80 is version 2 and 0x40 version 1.
  std::vector<uint8_t> plain(20, 0);
  plain[0] = 0x80;
  std::vector<uint8_t> v1 = plain;
  v1[0] = 0x40;
  std::vector<uint8_t> cc15(40, 0);
  cc15[0] = 0x8F;  // 12 + 60 header bytes in a 40-byte packet
  std::vector<uint8_t> ext_hdr_missing(14, 0);
  ext_hdr_missing[0] = 0x90;  // extension bit, only 2 of its 4 header bytes present
  std::vector<uint8_t> ext_long(20, 0);
  ext_long[0] = 0x90;
  ext_long[14] = 0;
  ext_long[15] = 2;  // two words announced, one present
  // 12 bytes of header, 4 of extension header and one 4-byte extension word leave 4 of the 24 as
  // payload.
  std::vector<uint8_t> ext_ok(24, 0);
  ext_ok[0] = 0x90;
  ext_ok[15] = 1;
  // 0xA0 adds the padding bit, and the last byte counts the padding including itself: 8 - 3 = 5.
  std::vector<uint8_t> padded(20, 0);
  padded[0] = 0xA0;
  padded[19] = 3;
  // A count of 9 exceeds the 8 bytes after the header. The packet is still accepted, with its
  // payload left untrimmed at 8.
  std::vector<uint8_t> pad_too_big(20, 0);
  pad_too_big[0] = 0xA0;
  pad_too_big[19] = 9;
  const Case cases[] = {
      {plain, 0, 8},
      {v1, RTP_ERR_VERSION, 0},
      {cc15, RTP_ERR_SHORT, 0},
      {{0x80, 0, 0}, RTP_ERR_SHORT, 0},
      {ext_hdr_missing, RTP_ERR_SHORT, 0},
      {ext_long, RTP_ERR_SHORT, 0},
      {ext_ok, 0, 4},
      {padded, 0, 5},
      {pad_too_big, 0, 8},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    rtp_hdr_t h;
    rtp_ext_t ext;
    const void* payload = nullptr;
    int plen = -1;
    EXPECT_EQ(vexo_p2p_rtp_decode_rtp2(c.pkt.data(), static_cast<int>(c.pkt.size()), &h, &ext,
                                       &payload, &plen),
              c.want)
        << "case " << i;
    // The payload length is compared only for accepted packets; the last column of the failing
    // rows is not checked.
    if (c.want == 0) {
      EXPECT_EQ(plen, c.payload_len) << "case " << i;
    }
  }
}

TEST(P2pRtp, SequenceTrackingFollowsProbationJumpsAndRestart) {
  rtp_seq_t seq;
  vexo_p2p_rtp_seq_init(&seq, 100);
  struct Step {
    uint16_t s;
    uint32_t flags;
    uint16_t distance;
  };
  // The steps share one tracker, so their order matters. From 102, the jump to 5000 is refused,
  // but its direct successor 5001 proves the sender restarted there and begins a new probation,
  // which 5002 ends. 4990 is then only 12 behind and is flagged as out of order without being bad.
  const Step steps[] = {
      {100, RTP_SEQ_PROBATION, 1},
      {101, 0, 1},  // probation passed
      {102, 0, 1},
      {102, RTP_SEQ_DUP, 0},
      {5000, RTP_SEQ_BAD | RTP_SEQ_ORDER, 0},
      {5001, RTP_SEQ_RESTART | RTP_SEQ_PROBATION, 1},
      {5002, 0, 1},
      {4990, RTP_SEQ_ORDER, 0},  // old packet
  };
  for (const auto& st : steps) {
    rtp_seq_status_t status;
    vexo_p2p_rtp_seq_update(&seq, st.s, &status);
    EXPECT_EQ(status.flags, st.flags) << st.s;
    EXPECT_EQ(status.distance, st.distance) << st.s;
  }
  // Wrap-around counts a cycle.
  rtp_seq_t w;
  vexo_p2p_rtp_seq_init(&w, 65534);
  rtp_seq_status_t status;
  for (uint16_t s : {65534, 65535, 0, 1}) vexo_p2p_rtp_seq_update(&w, s, &status);
  // Cycles grow in units of 65536, so cycles + max_seq = 65537, which is 65534 plus the three
  // packets that followed.
  EXPECT_EQ(w.cycles, 65536u);
  EXPECT_EQ(w.max_seq, 1);
}

TEST(P2pRtp, SessionUpdateTracksPeerSsrcAndPayloadType) {
  rtp_session_t s;
  vexo_p2p_rtp_session_init(&s, 0, 1);
  // The fields are in network byte order, as they would arrive in a packet.
  rtp_hdr_t h{0x80, 0, htons(10), 0, htonl(0xAA)};
  rtp_seq_status_t st;
  vexo_p2p_rtp_session_update(&s, &h, &st);
  EXPECT_EQ(s.peer_ssrc, 0xAAu);
  EXPECT_EQ(st.flags, static_cast<uint32_t>(RTP_SEQ_PROBATION));
  EXPECT_EQ(s.received, 1u);
  h.seq = htons(11);
  h.ssrc = htonl(0xBB);
  vexo_p2p_rtp_session_update(&s, &h, &st);
  // A changed SSRC is reported, but the session adopts the new peer and still counts the packet,
  // as the total of 2 further down shows.
  EXPECT_TRUE(st.flags & RTP_SEQ_BAD_SSRC);
  EXPECT_EQ(s.peer_ssrc, 0xBBu);
  h.mpt = 8;  // not the default payload type
  h.seq = htons(12);
  vexo_p2p_rtp_session_update(&s, &h, &st);
  // The session was set up for payload type 0, so type 8 is refused and the received count stays
  // at 2.
  EXPECT_EQ(st.flags, static_cast<uint32_t>(RTP_SEQ_BAD | RTP_SEQ_BAD_PT));
  EXPECT_EQ(s.received, 2u);
  vexo_p2p_rtp_session_update2(&s, &h, &st, 0);  // without the check it counts
  EXPECT_EQ(s.received, 3u);
}

TEST(P2pRtcp, RecognisesAndValidatesCommonHeader) {
  struct Case {
    std::vector<uint8_t> pkt;
    int is_rtcp;
    int parsed;
  };
  // The two functions judge separately: the parser accepts type 96, which rtc_is_rtcp rejects,
  // while rtc_is_rtcp accepts packets whose length or padding the parser refuses. The length field
  // counts 32-bit words after the 4-byte header, so 1 means 8 bytes in total and 2 would need 12.
  const Case cases[] = {
      {{0x80, 200, 0, 1, 1, 2, 3, 4}, 1, 8},   // sender report, one word
      {{0x80, 205, 0, 0}, 1, 4},               // empty feedback
      {{0x80, 96, 0, 0}, 0, 4},                // RTP payload type: not RTCP
      {{0x40, 200, 0, 0}, 0, -1},              // version 1
      {{0x80, 200, 0}, 0, -1},                 // too short
      {{0x80, 200, 0, 2, 1, 2, 3, 4}, 1, -1},  // announces more than it holds
      {{0xA0, 200, 0, 0}, 1, -1},              // padding with empty payload
      {{0xA0, 200, 0, 1, 1, 2, 3, 0}, 1, -1},  // padding count 0
      {{0xA0, 200, 0, 1, 1, 2, 3, 5}, 1, -1},  // padding beyond the payload
      {{0xA0, 200, 0, 1, 1, 2, 3, 2}, 1, 8},   // two bytes of padding
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    EXPECT_EQ(rtc_is_rtcp(c.pkt.data(), static_cast<int>(c.pkt.size())), c.is_rtcp) << "case " << i;
    rtcp_header_t h;
    rtcp_payload_t p;
    uint32_t pad = 0;
    EXPECT_EQ(rtcp_parse_packet(c.pkt.data(), static_cast<int>(c.pkt.size()), &h, &p, &pad),
              c.parsed)
        << "case " << i;
    // Index 9 is the last row, so adding or moving rows must keep this in step. Its 4 payload
    // bytes lose 2 to padding, yet the parser's result of 8 covers the whole packet.
    if (i == 9) {
      EXPECT_EQ(p.len, 2u);
      EXPECT_EQ(pad, 2u);
    }
  }
  uint8_t hdr[4];
  // The 12 payload bytes become 3 words in the length field, and the count of 1 lands in the low
  // bits beside version 2.
  EXPECT_EQ(rtcp_build_header(hdr, 1, 205, 12), 4);
  EXPECT_EQ(hdr[0], 0x81);
  EXPECT_EQ(hdr[3], 3);
}

TEST(P2pRtcp, NackExpandsPidAndMaskWithoutRepeats) {
  // Mask bit n stands for the packet id plus n + 1, so 0x0005 on 100 adds 101 and 103.
  const uint8_t fb[] = {0, 0,   0,    1,    0, 0, 0, 2,  // sender and media SSRC
                        0, 100, 0x00, 0x05,              // 100, 101, 103
                        0, 101, 0x00, 0x00};             // 101 again
  rtcp_ssrc_pair_t ssrcs;
  uint16_t* lost = nullptr;
  ASSERT_EQ(rtcp_parse_nack(fb, sizeof fb, &ssrcs, &lost), 3);
  EXPECT_EQ(ssrcs.sender, 1u);
  EXPECT_EQ(ssrcs.media, 2u);
  EXPECT_EQ(lost[0], 100);
  EXPECT_EQ(lost[1], 101);
  EXPECT_EQ(lost[2], 103);
  // The parser allocates the list and the caller releases it with free.
  std::free(lost);
  const uint8_t wrap[] = {0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0x00, 0x01};
  ASSERT_EQ(rtcp_parse_nack(wrap, sizeof wrap, &ssrcs, &lost), 2);
  EXPECT_EQ(lost[1], 0);  // 65535 + 1 wraps
  std::free(lost);
  // 11 bytes cannot hold both SSRCs and one 4-byte entry. The failure also clears lost, which
  // still held the freed pointer, so a caller cannot free it twice.
  EXPECT_EQ(rtcp_parse_nack(fb, 11, &ssrcs, &lost), -1);
  EXPECT_EQ(lost, nullptr);
}
