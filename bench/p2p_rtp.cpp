// Cost of cutting a 720p key frame into RTP packets, against protecting the same packets with SRTP.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "p2plib/base/log.h"
#include "p2plib/rtp/frame_list.h"
#include "p2plib/rtp/h264_packetizer.h"
#include "p2plib/rtp/rtp.h"

namespace {

// An access unit shaped like an encoder's IDR: SPS, PPS and a ~150 KB slice.
std::vector<uint8_t> key_frame() {
  std::vector<uint8_t> au;
  // Each NAL is n + 5 bytes: a four-byte start code, the header byte, then n filler bytes.
  // Neighbouring filler bytes differ by 7 modulo 256, so two zero bytes never meet and no false
  // start code can split the slice.
  auto nal = [&](uint8_t hdr, size_t n) {
    for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{1}, hdr}) au.push_back(b);
    for (size_t i = 0; i < n; i++) au.push_back(static_cast<uint8_t>(i * 7 + 1));
  };
  nal(0x67, 12);
  nal(0x68, 4);
  // With this slice the access unit comes to 17 + 9 + 150005 = 150031 bytes.
  nal(0x65, 150000);
  return au;
}

void BM_PacketizeKeyFrame(benchmark::State& state) {
  p2p_log_set_level(P2P_LOG_WARN);
  auto au = key_frame();
  vexo_p2p_memory_pool_t* pool = vexo_p2p_memory_pool_create(256, 1500);
  rtc_frame_t f{au.data(), static_cast<uint32_t>(au.size()), static_cast<uint32_t>(au.size()), 0, 0,
                2};
  size_t packets = 0;
  for (auto _ : state) {
    rtc_packetized_frame_t* frame = vexo_p2p_rtc_packetized_frame_create(pool, &f);
    packets = frame->packet_count;
    // The packet count is read before this call because the frame is gone afterwards. Destroying
    // inside the loop puts the release into the measured time and keeps frames from piling up in
    // the pool.
    vexo_p2p_rtc_packetized_frame_destroy(nullptr, frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
  state.counters["packets"] = static_cast<double>(packets);
  vexo_p2p_memory_pool_destroy(pool);
}
BENCHMARK(BM_PacketizeKeyFrame);

void BM_SrtpProtectKeyFramePackets(benchmark::State& state) {
  p2p_log_set_level(P2P_LOG_WARN);
  srtp_init();
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // AES-128 counter mode takes a 16-byte master key followed by a 14-byte salt, hence 30 bytes.
  // The policy holds only a pointer to them, so the array must outlive srtp_create.
  uint8_t key[30];
  for (int i = 0; i < 30; i++) key[i] = static_cast<uint8_t>(i);
  policy.key = key;
  policy.ssrc.type = ssrc_any_outbound;
  policy.window_size = 1024;
  srtp_t session;
  srtp_create(&session, &policy);
  // The same packets the packetizer makes, each with a valid RTP header and room for the tag.
  auto au = key_frame();
  vexo_p2p_memory_pool_t* pool = vexo_p2p_memory_pool_create(256, 1500);
  rtc_frame_t f{au.data(), static_cast<uint32_t>(au.size()), static_cast<uint32_t>(au.size()), 0, 0,
                2};
  rtc_packetized_frame_t* frame = vexo_p2p_rtc_packetized_frame_create(pool, &f);
  rtp_session_t ses;
  vexo_p2p_rtp_session_init(&ses, 96, 0x11223344);
  std::vector<std::vector<uint8_t>> pkts;
  while (rtc_packet_t* p = vexo_p2p_rtc_packetized_frame_next_packet(frame)) {
    const void* hdr;
    int hlen;
    vexo_p2p_rtp_encode_rtp(&ses, -1, p->marker, p->payload_len, 0, &hdr, &hlen);
    // Only the 12-byte fixed RTP header is copied in front of the payload.
    std::memcpy(rtc_packet_rtp(p), hdr, 12);
    // The packets are copied out whole, so the timed loop below works on plain vectors and not on
    // the frame.
    pkts.emplace_back(rtc_packet_rtp(p), rtc_packet_rtp(p) + p->total_len);
  }
  // srtp_protect encrypts in place and appends a 10-byte tag, so every round starts from a fresh
  // copy in this larger buffer and the stored packet stays plain.
  std::vector<uint8_t> work(1600);
  uint16_t seq = 1;
  for (auto _ : state) {
    for (auto& p : pkts) {
      std::memcpy(work.data(), p.data(), p.size());
      // Each packet gets a new sequence number so replay protection does not refuse it.
      seq++;
      // Bytes 2 and 3 of the RTP header hold the sequence number, high byte first: 258 is written
      // as 1, 2.
      work[2] = static_cast<uint8_t>(seq >> 8);
      work[3] = static_cast<uint8_t>(seq);
      // The length goes in without the tag and comes back with it, so it is set again for each
      // packet.
      int len = static_cast<int>(p.size());
      srtp_protect(session, work.data(), &len);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
  vexo_p2p_rtc_packetized_frame_destroy(nullptr, frame);
  vexo_p2p_memory_pool_destroy(pool);
  srtp_dealloc(session);
}
BENCHMARK(BM_SrtpProtectKeyFramePackets);

}  // namespace

BENCHMARK_MAIN();
