// H.264 packetizing into STAP-A and FU-A payloads, packetized frames and the frame and packet
// lists.
#include <gtest/gtest.h>

#include <vector>

#include <cstdlib>

#include "p2plib/rtp/frame_list.h"
#include "p2plib/rtp/h264_packetizer.h"
#include "p2plib/rtp/rtcp.h"

namespace {

// An Annex-B unit: start code, header byte, then n payload bytes counting up.
void add_nal(std::vector<uint8_t>& au, uint8_t header, int n, bool four_byte = true) {
  if (four_byte) au.push_back(0);
  au.insert(au.end(), {0, 0, 1, header});
  for (int i = 0; i < n; i++) au.push_back(static_cast<uint8_t>(0x10 + i % 200));
}

std::vector<rtc_packet_t*> packets_of(rtc_link_t* chain) {
  std::vector<rtc_packet_t*> out;
  for (rtc_link_t* l = chain->next; l != chain; l = l->next)
    out.push_back(reinterpret_cast<rtc_packet_t*>(l));
  return out;
}

void free_chain(rtc_link_t* chain) {
  while (!rtc_link_empty(chain)) {
    rtc_link_t* l = chain->next;
    rtc_link_unlink(l);
    vexo_p2p_memory_pool_free(l);
  }
}

struct Pool {
  vexo_p2p_memory_pool_t* pool;
  explicit Pool(int n, int size = 1500) : pool(vexo_p2p_memory_pool_create(n, size)) {}
  ~Pool() { vexo_p2p_memory_pool_destroy(pool); }
};

rtc_packetized_frame_t* make_frame(vexo_p2p_memory_pool_t* pool, uint64_t pts_ms, int nal_len = 100,
                                   uint32_t type = RTC_FRAME_VIDEO_KEY) {
  std::vector<uint8_t> au;
  add_nal(au, type == RTC_FRAME_VIDEO_KEY ? 0x65 : 0x41, nal_len);
  rtc_frame_t f{au.data(),
                static_cast<uint32_t>(au.size()),
                static_cast<uint32_t>(au.size()),
                pts_ms * 1000,
                pts_ms,
                type};
  return vexo_p2p_rtc_packetized_frame_create(pool, &f);
}

// Pushes frames given as 'K' (key) or 'P' with their times; the times the list holds, oldest first.
std::vector<uint64_t> push_all(rtc_frame_list_t* list,
                               std::initializer_list<std::pair<char, uint64_t>> frames) {
  for (const auto& [kind, pts] : frames)
    EXPECT_EQ(vexo_p2p_rtc_frame_list_push(
                  list, make_frame(list->packet_pool, pts, 100,
                                   kind == 'K' ? RTC_FRAME_VIDEO_KEY : RTC_FRAME_VIDEO)),
              0);
  std::vector<uint64_t> held;
  for (rtc_link_t* l = list->frames.next; l != &list->frames; l = l->next)
    held.push_back(reinterpret_cast<rtc_packetized_frame_t*>(l)->pts);
  return held;
}

}  // namespace

TEST(P2pH264, CutsUnitsAtTheFragmentBoundary) {
  struct Case {
    int n;
    std::vector<int> payloads;  // payload length of each packet
  };
  const Case cases[] = {
      {1190, {1194}}, {1191, {1192, 3}}, {2380, {1192, 1192}}, {2381, {1192, 1192, 3}}, {0, {4}},
  };
  Pool pool(16);
  for (const auto& c : cases) {
    std::vector<uint8_t> au;
    add_nal(au, 0x65, c.n);
    rtc_link_t chain;
    rtc_link_init(&chain);
    ASSERT_EQ(vexo_p2p_h264_packetize(au.data(), static_cast<int>(au.size()), &chain, pool.pool),
              static_cast<int>(c.payloads.size()))
        << c.n;
    auto pkts = packets_of(&chain);
    for (size_t i = 0; i < pkts.size(); i++) {
      EXPECT_EQ(pkts[i]->payload_len, c.payloads[i]) << c.n << " packet " << i;
      EXPECT_EQ(pkts[i]->total_len, c.payloads[i] + 12);
      const uint8_t* p = rtc_packet_payload(pkts[i]);
      if (pkts.size() == 1) {
        EXPECT_EQ(p[0], (0x65 & 0xE0) | 24);
        EXPECT_EQ((p[1] << 8) | p[2], c.n + 1);
        EXPECT_EQ(p[3], 0x65);
      } else {
        EXPECT_EQ(p[0], (0x65 & 0xE0) | 28);
        EXPECT_EQ(p[1] & 0x1F, 5);
        EXPECT_EQ(!!(p[1] & 0x80), i == 0);
        EXPECT_EQ(!!(p[1] & 0x40), i == pkts.size() - 1);
      }
    }
    free_chain(&chain);
  }
  EXPECT_EQ(vexo_p2p_memory_pool_free_count(pool.pool), 16);
}

TEST(P2pH264, AccessUnitBecomesOneMarkedFrame) {
  std::vector<uint8_t> au;
  add_nal(au, 0x67, 10);        // SPS
  add_nal(au, 0x68, 4, false);  // PPS behind a three-byte start code
  add_nal(au, 0x65, 3000);      // IDR in three fragments
  Pool pool(16);
  rtc_frame_t f{au.data(),
                static_cast<uint32_t>(au.size()),
                static_cast<uint32_t>(au.size()),
                1234567,
                1234,
                RTC_FRAME_VIDEO_KEY};
  rtc_packetized_frame_t* frame = vexo_p2p_rtc_packetized_frame_create(pool.pool, &f);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->packet_count, 5u);
  EXPECT_EQ(frame->pts, 1234u);
  EXPECT_EQ(frame->first_seq, -1);
  auto pkts = packets_of(&frame->packets);
  ASSERT_EQ(pkts.size(), 5u);
  // The four-byte start code in front of the PPS leaves no trailing zero on the SPS.
  EXPECT_EQ(pkts[0]->payload_len, 10 + 4);
  EXPECT_EQ(rtc_packet_payload(pkts[0])[3], 0x67);
  EXPECT_EQ(pkts[1]->payload_len, 4 + 4);
  for (size_t i = 0; i < pkts.size(); i++) EXPECT_EQ(pkts[i]->marker, i == 4 ? 1 : 0);
  // Walking the current packet visits each once.
  int walked = 0;
  while (vexo_p2p_rtc_packetized_frame_next_packet(frame)) walked++;
  EXPECT_EQ(walked, 5);
  vexo_p2p_rtc_packetized_frame_destroy(nullptr, frame);
  EXPECT_EQ(vexo_p2p_memory_pool_free_count(pool.pool), 16);
}

TEST(P2pH264, RefusesBadDataAndReturnsPartialFrames) {
  Pool pool(2);
  const uint8_t no_start[] = {1, 2, 3, 4, 5};
  const uint8_t only_start[] = {0, 0, 0, 1};
  rtc_frame_t f{const_cast<uint8_t*>(no_start), 5, 5, 0, 0, 1};
  EXPECT_EQ(vexo_p2p_rtc_packetized_frame_create(pool.pool, &f), nullptr);
  f = rtc_frame_t{const_cast<uint8_t*>(only_start), 4, 4, 0, 0, 1};
  EXPECT_EQ(vexo_p2p_rtc_packetized_frame_create(pool.pool, &f), nullptr);
  // Three fragments from a two-block pool: the frame fails and its blocks come back.
  std::vector<uint8_t> au;
  add_nal(au, 0x65, 3000);
  f = rtc_frame_t{
      au.data(), static_cast<uint32_t>(au.size()), static_cast<uint32_t>(au.size()), 0, 0, 1};
  EXPECT_EQ(vexo_p2p_rtc_packetized_frame_create(pool.pool, &f), nullptr);
  EXPECT_EQ(vexo_p2p_memory_pool_free_count(pool.pool), 2);
  // A block too small for the payload is refused.
  Pool tiny(2, 200);
  std::vector<uint8_t> big;
  add_nal(big, 0x65, 300);
  f = rtc_frame_t{
      big.data(), static_cast<uint32_t>(big.size()), static_cast<uint32_t>(big.size()), 0, 0, 1};
  EXPECT_EQ(vexo_p2p_rtc_packetized_frame_create(tiny.pool, &f), nullptr);
  EXPECT_EQ(vexo_p2p_memory_pool_free_count(tiny.pool), 2);
}

TEST(P2pFrameList, DropsOldFramesAndKeepsCurrentFrameValid) {
  rtc_frame_list_t* list = vexo_p2p_rtc_frame_list_create(10, 20, 0, 1500);
  ASSERT_TRUE(list);
  for (uint64_t pts : {0u, 1000u, 2500u})
    ASSERT_EQ(vexo_p2p_rtc_frame_list_push(list, make_frame(list->packet_pool, pts)), 0);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_cur_frame(list)->pts, 0u);
  vexo_p2p_rtc_frame_list_check_limit(list, nullptr, 2000);
  rtc_packetized_frame_t* cur = vexo_p2p_rtc_frame_list_cur_frame(list);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->pts, 1000u);  // age 1500 stays, the 2500 ms old one went
  EXPECT_EQ(cur->frame_no, 2u);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_next_frame(list)->pts, 2500u);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_next_frame(list), nullptr);
  vexo_p2p_rtc_frame_list_set_close(list);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_is_closed(list), -1);
  rtc_packetized_frame_t* late = make_frame(list->packet_pool, 3000);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_push(list, late), -1);
  vexo_p2p_rtc_packetized_frame_destroy(list, late);
  vexo_p2p_rtc_frame_list_destroy(list);
}

// A viewer takes the packets of one RTP timestamp (time in ms x 90) as one picture: frames handed
// over in the same millisecond, or a moment earlier, still get times of their own, in order; a
// clock set back by more than a second is followed.
TEST(P2pFrameList, EveryFrameKeepsATimeOfItsOwn) {
  rtc_frame_list_t* list = vexo_p2p_rtc_frame_list_create(10, 20, 0, 1500);
  ASSERT_TRUE(list);
  const struct {
    uint64_t pushed, kept;
  } cases[] = {{5000, 5000}, {5000, 5001}, {5000, 5002}, {4990, 5003},
               {5040, 5040}, {3000, 3000}, {3040, 3040}};
  for (const auto& c : cases) {
    rtc_packetized_frame_t* f = make_frame(list->packet_pool, c.pushed);
    ASSERT_EQ(vexo_p2p_rtc_frame_list_push(list, f), 0);
    EXPECT_EQ(f->pts, c.kept) << "pushed at " << c.pushed;
  }
  vexo_p2p_rtc_frame_list_destroy(list);
}

// Frames wait unsent until DTLS is done: a key frame that grew too old meanwhile goes, and so do
// the frames after it that refer to it, up to the next key frame; with none in the list, frames
// pushed later wait for one. Frames already sent stay for retransmission whatever follows them.
TEST(P2pFrameList, AFrameDroppedUnsentTakesItsDependentsWithIt) {
  rtc_frame_list_t* list = vexo_p2p_rtc_frame_list_create(10, 20, 0, 1500);
  ASSERT_TRUE(list);
  push_all(list, {{'K', 0}, {'P', 150}, {'P', 200}, {'K', 1200}, {'P', 1240}});
  vexo_p2p_rtc_frame_list_check_limit(list, nullptr, 2000);  // nothing old yet
  EXPECT_EQ(push_all(list, {{'P', 2100}}), (std::vector<uint64_t>{0, 150, 200, 1200, 1240, 2100}));
  vexo_p2p_rtc_frame_list_check_limit(list, nullptr, 2000);
  EXPECT_EQ(push_all(list, {}), (std::vector<uint64_t>{1200, 1240, 2100}));
  EXPECT_EQ(vexo_p2p_rtc_frame_list_cur_frame(list)->pts, 1200u);
  vexo_p2p_rtc_frame_list_destroy(list);

  list = vexo_p2p_rtc_frame_list_create(10, 20, 0, 1500);
  push_all(list, {{'K', 0}, {'P', 150}, {'P', 2100}});
  vexo_p2p_rtc_frame_list_check_limit(list, nullptr, 2000);
  EXPECT_EQ(push_all(list, {}), std::vector<uint64_t>{});
  EXPECT_EQ(push_all(list, {{'P', 2140}}), std::vector<uint64_t>{});
  EXPECT_EQ(push_all(list, {{'K', 2180}, {'P', 2220}}), (std::vector<uint64_t>{2180, 2220}));
  EXPECT_EQ(vexo_p2p_rtc_frame_list_cur_frame(list)->pts, 2180u);
  vexo_p2p_rtc_frame_list_destroy(list);

  list = vexo_p2p_rtc_frame_list_create(10, 20, 0, 1500);
  push_all(list, {{'K', 0}, {'P', 150}});
  vexo_p2p_rtc_frame_list_next_frame(list);  // both sent
  vexo_p2p_rtc_frame_list_next_frame(list);
  push_all(list, {{'P', 2100}});
  vexo_p2p_rtc_frame_list_check_limit(list, nullptr, 2000);
  EXPECT_EQ(push_all(list, {}), (std::vector<uint64_t>{150, 2100}));
  EXPECT_EQ(vexo_p2p_rtc_frame_list_cur_frame(list)->pts, 2100u);
  vexo_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pFrameList, ShortPoolDropsEvenYoungFrames) {
  // 6 blocks, keep at least 4 free: two single-packet frames leave 4, a third leaves 3.
  rtc_frame_list_t* list = vexo_p2p_rtc_frame_list_create(10, 6, 4, 1500);
  for (uint64_t pts : {0u, 10u, 20u})
    vexo_p2p_rtc_frame_list_push(list, make_frame(list->packet_pool, pts));
  vexo_p2p_rtc_frame_list_check_limit(list, nullptr, 2000);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_cur_frame(list)->pts, 10u);
  EXPECT_EQ(vexo_p2p_memory_pool_free_count(list->packet_pool), 4);
  vexo_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pFrameList, RetransmissionFindsSentPacketsBySequence) {
  rtc_frame_list_t* list = vexo_p2p_rtc_frame_list_create(10, 8, 0, 1500);  // mask 7
  EXPECT_EQ(list->hash_mask, 7u);
  rtc_packetized_frame_t* frame = make_frame(list->packet_pool, 0, 3000);
  vexo_p2p_rtc_frame_list_push(list, frame);
  auto pkts = packets_of(&frame->packets);
  // The sender stamps consecutive sequence numbers and records each sent packet.
  for (size_t i = 0; i < pkts.size(); i++) {
    pkts[i]->rtp_seq = 100 + static_cast<uint32_t>(i);
    pkts[i]->seq_taken = 0;
    vexo_p2p_rtc_frame_list_set_packet(list, pkts[i]->rtp_seq, pkts[i]);
  }
  rtc_packet_t* found = nullptr;
  ASSERT_EQ(vexo_p2p_rtc_frame_list_find_packet(list, 101, &found), 0);
  EXPECT_EQ(found, pkts[1]);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_find_packet(list, 99, &found), -1);
  // 108 shares 100's slot: it replaces it, and 100 is gone.
  rtc_packetized_frame_t* other = make_frame(list->packet_pool, 40);
  vexo_p2p_rtc_frame_list_push(list, other);
  rtc_packet_t* op = vexo_p2p_rtc_packetized_frame_first_packet(other);
  op->rtp_seq = 108;
  vexo_p2p_rtc_frame_list_set_packet(list, 108, op);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_find_packet(list, 100, &found), -1);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_find_packet(list, 108, &found), 0);
  // Dropping a frame clears the slots that point at its packets.
  vexo_p2p_rtc_frame_list_check_limit(list, nullptr, 40);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_find_packet(list, 101, &found), -1);
  EXPECT_EQ(vexo_p2p_rtc_frame_list_find_packet(list, 108, &found), 0);
  vexo_p2p_rtc_frame_list_destroy(list);
  rtc_frame_list_t* one = vexo_p2p_rtc_frame_list_create(1, 5000, 0, 1500);
  EXPECT_EQ(one->hash_mask, 0u);
  vexo_p2p_rtc_frame_list_destroy(one);
}

TEST(P2pFrameList, NackNamesThePacketsToResend) {
  rtc_frame_list_t* list = vexo_p2p_rtc_frame_list_create(10, 64, 0, 1500);
  rtc_packetized_frame_t* frame = make_frame(list->packet_pool, 0, 6000);  // six fragments
  vexo_p2p_rtc_frame_list_push(list, frame);
  auto pkts = packets_of(&frame->packets);
  ASSERT_EQ(pkts.size(), 6u);
  for (size_t i = 0; i < pkts.size(); i++) {
    pkts[i]->rtp_seq = 65533 + static_cast<uint32_t>(i);  // crosses the 16-bit wrap
    vexo_p2p_rtc_frame_list_set_packet(list, pkts[i]->rtp_seq, pkts[i]);
  }
  // The viewer lost 65533, 65535 and 1: PID 65533 with bits 1 and 3 set.
  const uint8_t fb[] = {0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFD, 0x00, 0x0A};
  uint16_t* lost = nullptr;
  ASSERT_EQ(rtcp_parse_nack(fb, sizeof fb, nullptr, &lost), 3);
  const size_t want[] = {0, 2, 4};
  for (int i = 0; i < 3; i++) {
    rtc_packet_t* p = nullptr;
    // The sender keeps 32-bit sequence numbers; a NACK names their low 16 bits.
    uint32_t seq = lost[i] >= 65533 ? lost[i] : 65536u + lost[i];
    ASSERT_EQ(vexo_p2p_rtc_frame_list_find_packet(list, seq, &p), 0) << lost[i];
    EXPECT_EQ(p, pkts[want[i]]);
  }
  std::free(lost);
  vexo_p2p_rtc_frame_list_destroy(list);
}

TEST(P2pPacketList, QueuesInOrderUntilClosed) {
  rtc_packet_list_t* list = vexo_p2p_rtc_packet_list_create(3, 500);
  ASSERT_TRUE(list);
  for (int i = 0; i < 3; i++) {
    auto* p = static_cast<rtc_packet_t*>(vexo_p2p_memory_pool_allocate(list->pool));
    ASSERT_TRUE(p);
    rtc_link_init(&p->link);
    p->rtp_seq = static_cast<uint32_t>(i);
    EXPECT_EQ(vexo_p2p_rtc_packet_list_push(list, p), 0);
  }
  EXPECT_EQ(vexo_p2p_memory_pool_allocate(list->pool), nullptr);
  rtc_packet_t* p = nullptr;
  ASSERT_EQ(vexo_p2p_rtc_packet_list_pop(list, &p), 0);
  EXPECT_EQ(p->rtp_seq, 0u);
  vexo_p2p_memory_pool_free(p);
  EXPECT_EQ(list->queued, 2u);
  vexo_p2p_rtc_packet_list_set_close(list);
  EXPECT_EQ(vexo_p2p_rtc_packet_list_pop(list, &p), -1);
  vexo_p2p_rtc_packet_list_destroy(list);  // the two queued packets go back to the pool
}
