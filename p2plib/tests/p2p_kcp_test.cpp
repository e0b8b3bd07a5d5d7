// The KCP engine: input checks, acknowledgement timing, windows, round-trip estimate,
// retransmission rules, fragmenting and reading; and whole streams through a lossy simulated link.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "p2plib/kcp/ikcp.h"
#include "p2plib/kcp/ikcp_pacing.h"
#include "p2plib/rtc/rtc_internal.h"
#include "p2plib/tests/kcp_harness.h"

using namespace kcptest;

namespace {

int input(Endpoint& e, const std::vector<uint8_t>& d, uint32_t now) {
  return ikcp_input(e.kcp, reinterpret_cast<const char*>(d.data()), static_cast<long>(d.size()),
                    now);
}

std::vector<uint8_t> bytes(int n, uint8_t v = 0x5A) {
  return std::vector<uint8_t>(static_cast<size_t>(n), v);
}

// ACK segments in what the block output, as (sn, una).
std::vector<std::pair<uint32_t, uint32_t>> acks(const Endpoint& e) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& d : e.sent)
    for (size_t off = 0; off + 24 <= d.size(); off += 24 + rd32(&d[off + 20]))
      if (d[off + 4] == IKCP_CMD_ACK) out.emplace_back(rd32(&d[off + 12]), rd32(&d[off + 16]));
  return out;
}

}  // namespace

TEST(Kcp, InputRefusesMalformedDatagrams) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  struct Case {
    std::vector<uint8_t> d;
    int want;
  };
  auto truncated = segment(7, IKCP_CMD_PUSH, 0, 0, 0, bytes(10));
  truncated.resize(30);
  auto huge = segment(7, IKCP_CMD_PUSH, 0, 0, 0, bytes(1600));  // more than a packet buffer holds
  const Case cases[] = {
      {bytes(23), -1},
      {segment(8, IKCP_CMD_PUSH, 0, 0, 0, bytes(4)), -1},  // another conversation
      {truncated, -2},
      {segment(7, 85, 0, 0, 0), -3},
      {segment(7, IKCP_CMD_ACK, 0, 0, 0), -1},  // applied, nothing stored
      {huge, -2},
      {segment(7, IKCP_CMD_PUSH, 0, 0, 0, bytes(10)), 1},
  };
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(input(e, cases[i].d, 10), cases[i].want) << "case " << i;
  EXPECT_EQ(ikcp_rcv_que_count(e.kcp), 1);
  // A lying length never reaches past the datagram: the whole input is refused at that segment.
  auto lying = segment(7, IKCP_CMD_PUSH, 1, 0, 0, bytes(8));
  lying[20] = 0xFF;
  EXPECT_EQ(input(e, lying, 11), -2);
  EXPECT_EQ(ikcp_rcv_que_count(e.kcp), 1);
}

TEST(Kcp, InOrderDataGetsOneDelayedCumulativeAck) {
  Endpoint e;
  ikcp_update(e.kcp, 1000);
  input(e, segment(7, IKCP_CMD_PUSH, 0, 0, 5, bytes(10)), 1000);
  input(e, segment(7, IKCP_CMD_PUSH, 1, 0, 6, bytes(10)), 1005);
  uint32_t first_ack = 0;
  size_t total = 0;
  for (uint32_t t = 1010; t <= 1300; t += 10) {
    ikcp_update(e.kcp, t);
    const auto a = acks(e);
    if (!a.empty() && !first_ack) first_ack = t;
    total += a.size();
    if (!a.empty()) {
      EXPECT_EQ(a[0].first, 1u);   // sn = rcv_nxt - 1
      EXPECT_EQ(a[0].second, 2u);  // una
    }
    e.sent.clear();
  }
  EXPECT_EQ(total, 1u);
  EXPECT_GE(first_ack, 1101u);
  EXPECT_LE(first_ack, 1110u);
}

TEST(Kcp, DataItCannotStoreIsNeverAcknowledgedBySn) {
  Endpoint e(7, 4);  // window of 4 segments
  ikcp_update(e.kcp, 0);
  input(e, segment(7, IKCP_CMD_PUSH, 4, 0, 1, bytes(10)), 0);  // sn = rcv_nxt + rcv_wnd
  EXPECT_EQ(ikcp_rcv_que_count(e.kcp), 0);
  for (uint32_t t = 10; t <= 200; t += 10) ikcp_update(e.kcp, t);
  const auto a = acks(e);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, 0xFFFFFFFFu);  // cumulative: rcv_nxt - 1, nothing beyond
  EXPECT_EQ(a[0].second, 0u);
  e.sent.clear();
  // A late segment (below rcv_nxt) is answered the same way.
  input(e, segment(7, IKCP_CMD_PUSH, 0, 0, 1, bytes(10)), 300);
  input(e, segment(7, IKCP_CMD_PUSH, 0, 0, 1, bytes(10)), 301);
  e.sent.clear();
  for (uint32_t t = 310; t <= 500; t += 10) ikcp_update(e.kcp, t);
  for (const auto& [sn, una] : acks(e)) EXPECT_EQ(una, 1u) << sn;
}

TEST(Kcp, HolesFillInOrderAndRepeatsAreStoredOnce) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  // Holes at 0, 3 and 8; repeats near the head and near the tail; then the holes, lowest last.
  for (uint32_t sn : {1u, 2u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 2u, 10u, 8u, 3u, 1u, 0u})
    input(e, segment(7, IKCP_CMD_PUSH, sn, 0, 1, bytes(10, static_cast<uint8_t>(sn))), 1);
  ASSERT_EQ(ikcp_rcv_que_count(e.kcp), 12);
  char buf[16];
  for (int sn = 0; sn < 12; sn++) {
    ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 10);
    EXPECT_EQ(buf[0], sn);
  }
  EXPECT_EQ(e.kcp->nrcv_buf.load(), 0u);
}

TEST(Kcp, ReceiveQueueIgnoresWindowAndAdvertisesZero) {
  Endpoint e(7, 300);
  ikcp_wndsize(e.kcp, 200, 200);
  ikcp_update(e.kcp, 0);
  for (uint32_t sn = 0; sn < 200; sn++)
    input(e, segment(7, IKCP_CMD_PUSH, sn, 0, 1, bytes(100)), 1);
  for (uint32_t sn = 200; sn < 250; sn++) {
    // Windows advance with rcv_nxt, so these are inside it.
    input(e, segment(7, IKCP_CMD_PUSH, sn, 0, 1, bytes(100)), 2);
  }
  EXPECT_EQ(ikcp_rcv_que_count(e.kcp), 250);
  EXPECT_EQ(ikcp_wait_rcv_bytes(e.kcp), 25000);
  e.sent.clear();
  ikcp_update(e.kcp, 200);
  ASSERT_FALSE(e.sent.empty());
  EXPECT_EQ(e.sent[0][6] | (e.sent[0][7] << 8), 0);  // wnd 0
  char buf[200];
  EXPECT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 100);
  e.sent.clear();
  ikcp_update(e.kcp, 210);
  bool wins = false;
  for (const auto& d : e.sent) wins |= d[4] == IKCP_CMD_WINS;
  EXPECT_TRUE(wins);
}

TEST(Kcp, RoundTripEstimateAndNoTimeoutBackoff) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  std::vector<uint8_t> m = bytes(100);
  uint32_t now = 0;
  // Twelve segments acknowledged 100 ms after sending: samples count only once snd_una passed 10.
  for (uint32_t sn = 0; sn < 12; sn++) {
    e.send(m.data(), 100);
    ikcp_update(e.kcp, now += 10);
    input(e, segment(7, IKCP_CMD_ACK, sn, sn + 1, now), now + 100);
    if (sn < 10) {
      EXPECT_EQ(e.kcp->rx_srtt, 0) << sn;
    }
  }
  EXPECT_EQ(e.kcp->rx_srtt, 100);
  EXPECT_EQ(e.kcp->rx_rttval, 200);
  EXPECT_EQ(e.kcp->rx_rto, 300);
  // An unacknowledged segment goes again every rto, without doubling, and each timeout drops cwnd
  // to 1.
  e.sent.clear();
  e.send(m.data(), 100);
  now = 2000;
  std::vector<uint32_t> send_times;
  for (; now < 3300; now += 10) {
    ikcp_update(e.kcp, now);
    for (const auto& d : e.sent)
      if (d[4] == IKCP_CMD_PUSH) send_times.push_back(now);
    e.sent.clear();
  }
  ASSERT_GE(send_times.size(), 4u);
  for (size_t i = 2; i < send_times.size(); i++) EXPECT_EQ(send_times[i] - send_times[i - 1], 300u);
  EXPECT_EQ(e.kcp->cwnd, 1u);
}

// A selective acknowledgement's time stamp is the peer's echo: a sample from far in the past counts
// as the longest round trip, and the estimate never overflows.
TEST(Kcp, AnEchoFromFarInThePastCountsAsTheLongestRoundTrip) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  std::vector<uint8_t> m = bytes(100);
  uint32_t now = 0;
  for (uint32_t sn = 0; sn < 12; sn++) {  // past the floor under which samples do not count
    e.send(m.data(), 100);
    ikcp_update(e.kcp, now += 10);
    input(e, segment(7, IKCP_CMD_ACK, sn, sn + 1, now), now + 100);
  }
  ASSERT_EQ(e.kcp->rx_srtt, 100);
  e.send(m.data(), 100);
  ikcp_update(e.kcp, now += 10);
  for (int i = 0; i < 4; i++) {  // sn 12 stays outstanding; the ack names a segment never sent
    now += 10;
    input(e, segment(7, IKCP_CMD_ACK, 100, 12, now - 0x7FFFFF00u), now);
  }
  EXPECT_GT(e.kcp->rx_srtt, 100);
  EXPECT_LE(e.kcp->rx_srtt, 60000);
  EXPECT_EQ(e.kcp->rx_rto, 60000);
  EXPECT_GT(e.kcp->rx_rttval, 0);
}

TEST(Kcp, SkippedOnceIsResentAtOnceThenCountsFastAcks) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  std::vector<uint8_t> m = bytes(50);
  for (int i = 0; i < 3; i++) e.send(m.data(), 50);
  ikcp_update(e.kcp, 10);
  e.sent.clear();
  input(e, segment(7, IKCP_CMD_ACK, 1, 0, 10), 20);  // sn 0 skipped
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(rd32(&e.sent[0][12]), 0u);
  e.sent.clear();
  input(e, segment(7, IKCP_CMD_ACK, 2, 0, 10), 25);  // skipped again: xmit 2 now, only counted
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(e.kcp->snd_buf.next->fastack, 2u);  // one per acknowledgement that passed it
}

// Delayed ACKs come batched in the receiver's order: an ACK for a later sn may precede the one
// for an earlier sn in the same datagram. Only what no ACK of the datagram covers is resent.
TEST(Kcp, BatchedAcksResendOnlyWhatTheWholeDatagramLeftOut) {
  struct Case {
    std::vector<uint32_t> acked;  // ACK sns in datagram order
    std::vector<uint32_t> resent;
  } cases[] = {
      {{4, 2, 3, 1, 0}, {}},  // all there, the first one last
      {{5, 3, 1}, {0, 2, 4}},
      {{2, 1}, {0}},
      {{0, 1}, {}},
  };
  for (const Case& c : cases) {
    Endpoint e;
    ikcp_update(e.kcp, 0);
    std::vector<uint8_t> m = bytes(50);
    for (int i = 0; i < 6; i++) e.send(m.data(), 50);
    ikcp_update(e.kcp, 10);
    e.sent.clear();
    std::vector<uint8_t> dgram;
    for (uint32_t sn : c.acked) {
      auto a = segment(7, IKCP_CMD_ACK, sn, 0, 10);
      dgram.insert(dgram.end(), a.begin(), a.end());
    }
    input(e, dgram, 20);
    std::vector<uint32_t> resent;
    for (const auto& d : e.sent) resent.push_back(rd32(&d[12]));
    EXPECT_EQ(resent, c.resent) << "first ACK " << c.acked[0];
  }
}

TEST(Kcp, OneFlushSendsAtMost31Datagrams) {
  Endpoint e(7, 300);
  ikcp_wndsize(e.kcp, 200, 200);
  ikcp_update(e.kcp, 0);
  std::vector<uint8_t> m = bytes(1000);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(e.send(m.data(), 1000));
  e.sent.clear();
  ikcp_update(e.kcp, 10);
  EXPECT_EQ(e.sent.size(), 31u);
  e.sent.clear();
  ikcp_update(e.kcp, 20);
  EXPECT_EQ(e.sent.size(), 31u);
}

TEST(Kcp, SettingsAndFragmenting) {
  Endpoint e(7, 200, false);
  EXPECT_EQ(ikcp_setmtu(e.kcp, 49), -1);
  EXPECT_EQ(ikcp_nodelay(e.kcp, 1, 3, -1, -1), 0);
  EXPECT_EQ(e.kcp->rx_minrto, 30);
  EXPECT_EQ(e.kcp->interval, 10u);
  EXPECT_EQ(e.kcp->fastresend, 0);
  std::vector<char> big(200 * 1376);
  EXPECT_EQ(ikcp_send(e.kcp, big.data(), static_cast<int>(big.size())), -2);
  EXPECT_EQ(ikcp_send(e.kcp, big.data(), 199 * 1376), 0);
  EXPECT_EQ(ikcp_waitsnd(e.kcp), 199);
  EXPECT_EQ(e.kcp->snd_queue.next->frg, 198u);
  EXPECT_EQ(e.kcp->snd_queue.prev->frg, 0u);
  EXPECT_EQ(ikcp_send(e.kcp, big.data(), -1), -1);
}

TEST(Kcp, PartialReadsAndMessageReads) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  std::vector<uint8_t> payload(1000);
  for (int i = 0; i < 1000; i++) payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  input(e, segment(7, IKCP_CMD_PUSH, 0, 0, 0, payload), 1);
  std::vector<uint8_t> got;
  char buf[100];
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 100) << i;
    got.insert(got.end(), buf, buf + 100);
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 0);
  EXPECT_EQ(ikcp_rcv_que_count(e.kcp), 0);
  // A two-fragment message read whole, after a peek.
  input(e, segment(7, IKCP_CMD_PUSH, 1, 0, 0, bytes(10, 1), 200, 1), 2);
  EXPECT_EQ(ikcp_peeksize(e.kcp), -1);
  input(e, segment(7, IKCP_CMD_PUSH, 2, 0, 0, bytes(5, 2), 200, 0), 2);
  EXPECT_EQ(ikcp_peeksize(e.kcp), 15);
  char msg[32];
  EXPECT_EQ(ikcp_recv(e.kcp, msg, 10), -3);
  EXPECT_EQ(ikcp_recv(e.kcp, msg, -32), 15);  // peek
  EXPECT_EQ(ikcp_recv(e.kcp, msg, 32), 15);
  EXPECT_EQ(ikcp_recv(e.kcp, msg, 32), -1);
  // The buffer path hands the packet buffer up with its window on the payload.
  input(e, segment(7, IKCP_CMD_PUSH, 3, 0, 0, bytes(40, 9)), 3);
  pkt_buf_t* b = ikcp_recv_mbuf(e.kcp);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->len, 40);
  EXPECT_EQ(b->data[0], 9);
  pkt_buf_free(b);
}

TEST(Kcp, FailedTransformKeepsTheWireLengthAndTheStreamMoving) {
  Endpoint e;
  ikcp_set_input_cb(e.kcp, [](void*, int len, const uint8_t* src, uint8_t* dst) {
    if (src[0] == 0xBA) return -1;                            // cannot decrypt
    std::memcpy(dst, src + 1, static_cast<size_t>(len - 1));  // strips one byte, like an IV
    return len - 1;
  });
  ikcp_update(e.kcp, 0);
  EXPECT_EQ(input(e, segment(7, IKCP_CMD_PUSH, 0, 0, 0, bytes(20, 0xBA)), 1), 1);
  EXPECT_EQ(input(e, segment(7, IKCP_CMD_PUSH, 1, 0, 0, bytes(20, 0x11)), 1), 1);
  EXPECT_EQ(e.kcp->rcv_nxt, 2u);
  EXPECT_EQ(e.kcp->transform_errors.load(), 1u);
  EXPECT_EQ(ikcp_wait_rcv_bytes(e.kcp), 20 + 19);
  char buf[64];
  // The failed one keeps its wire length and holds the bytes as they came.
  ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 20);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), bytes(20, 0xBA));
  EXPECT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 19);  // then the good one, transformed
  EXPECT_EQ(ikcp_wait_rcv_bytes(e.kcp), 0);
}

// Data inside the window that finds every buffer held by unread data is dropped with no answer
// at all; the peer still holds it, sends it again, and once the reader has made room it is
// stored and acknowledged.
TEST(Kcp, DataWithoutRoomToStoreIsDroppedUnansweredUntilSentAgain) {
  Endpoint e(7, 4);  // room for 4 received segments
  ikcp_update(e.kcp, 0);
  for (uint32_t sn = 0; sn < 4; sn++) input(e, segment(7, IKCP_CMD_PUSH, sn, 0, 1, bytes(10)), 1);
  for (uint32_t t = 10; t <= 200; t += 10) ikcp_update(e.kcp, t);
  e.sent.clear();
  EXPECT_EQ(input(e, segment(7, IKCP_CMD_PUSH, 4, 0, 2, bytes(10)), 300), -1);
  EXPECT_EQ(ikcp_rcv_que_count(e.kcp), 4);
  for (uint32_t t = 310; t <= 600; t += 10) ikcp_update(e.kcp, t);
  EXPECT_TRUE(e.sent.empty()) << acks(e).size() << " acknowledgements";
  char buf[16];
  ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 10);
  EXPECT_EQ(input(e, segment(7, IKCP_CMD_PUSH, 4, 0, 3, bytes(10)), 700), 1);
  for (uint32_t t = 710; t <= 900; t += 10) ikcp_update(e.kcp, t);
  const auto a = acks(e);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, 4u);
  EXPECT_EQ(a[0].second, 5u);
}

// A segment beyond the offered window (sent against a guessed or stale one) takes no buffer that
// the offered range needs: what the peer was told it may send still finds room.
TEST(Kcp, DataBeyondTheOfferedWindowTakesNoRoomItPromised) {
  Endpoint e(7, 4);  // room and window of 4 segments
  ikcp_update(e.kcp, 0);
  input(e, segment(7, IKCP_CMD_PUSH, 0, 0, 1, bytes(10)), 1);  // offered now: sn 1 to 3
  EXPECT_EQ(input(e, segment(7, IKCP_CMD_PUSH, 4, 0, 1, bytes(10)), 2), -1);
  for (uint32_t sn = 1; sn < 4; sn++) input(e, segment(7, IKCP_CMD_PUSH, sn, 0, 1, bytes(10)), 3);
  EXPECT_EQ(ikcp_rcv_que_count(e.kcp), 4);
  EXPECT_EQ(e.kcp->nrcv_buf.load(), 0u);
}

// A segment taken off the receive queue keeps its buffer until the reader gives it back: the
// window offered meanwhile leaves it out. Once a closed window went out, the next buffer given
// back has the window told unasked; asked, the window counts every buffer back.
TEST(Kcp, BuffersAReaderStillHoldsAreNotOffered) {
  Endpoint e(7, 4);  // room and window of 4 segments
  ikcp_update(e.kcp, 0);
  for (uint32_t sn = 0; sn < 4; sn++) input(e, segment(7, IKCP_CMD_PUSH, sn, 0, 1, bytes(10)), 1);
  pkt_buf_t* held = ikcp_recv_mbuf(e.kcp);
  ASSERT_TRUE(held);
  ASSERT_EQ(ikcp_rcv_que_count(e.kcp), 3);
  for (uint32_t t = 10; t <= 200; t += 10) ikcp_update(e.kcp, t);
  ASSERT_EQ(acks(e).size(), 1u);
  EXPECT_EQ(e.sent.back()[6] | (e.sent.back()[7] << 8), 0);  // all 4 buffers are taken
  auto told = [&](uint32_t now) {
    e.sent.clear();
    ikcp_update(e.kcp, now);
    return e.sent.size() == 1 && e.sent[0][4] == IKCP_CMD_WINS ? e.sent[0][6] | (e.sent[0][7] << 8)
                                                               : -1;
  };
  char buf[16];
  ASSERT_EQ(ikcp_recv_mbufwithdata(e.kcp, buf, sizeof buf), 10);
  EXPECT_EQ(told(210), 1);
  pkt_buf_free(held);
  input(e, segment(7, IKCP_CMD_WASK, 0, 0, 0), 300);
  EXPECT_EQ(told(310), 2);
}

// The peer keeps what lies below the furthest window end it told: nothing before it told any,
// and an older answer that comes late over another path does not pull the end back.
TEST(Kcp, PeerKeepsBelowTheFurthestWindowEndItTold) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  EXPECT_FALSE(ikcp_peer_keeps(e.kcp, 0));
  input(e, segment(7, IKCP_CMD_WINS, 0, 5, 0, {}, 3), 10);  // una 5, window 3: up to sn 7
  input(e, segment(7, IKCP_CMD_WINS, 0, 2, 0, {}, 4), 20);  // older: up to sn 5
  for (const auto& [sn, kept] : std::vector<std::pair<uint32_t, bool>>{
           {0, true}, {5, true}, {7, true}, {8, false}, {100, false}})
    EXPECT_EQ(ikcp_peer_keeps(e.kcp, sn), kept) << sn;
}

TEST(Kcp, WindowProbeWhenRemoteWindowIsZero) {
  Endpoint e;
  ikcp_update(e.kcp, 0);
  input(e, segment(7, IKCP_CMD_WINS, 0, 0, 0, {}, 0), 0);
  std::vector<uint32_t> probes;
  for (uint32_t t = 10; t < 12000; t += 10) {
    ikcp_update(e.kcp, t);
    for (const auto& d : e.sent)
      if (d[4] == IKCP_CMD_WASK) probes.push_back(t);
    e.sent.clear();
  }
  ASSERT_GE(probes.size(), 5u);
  EXPECT_EQ(probes[0], 10u);  // at once
  EXPECT_EQ(probes[1] - probes[0], 500u);
  EXPECT_EQ(probes[2] - probes[1], 750u);
  EXPECT_EQ(probes.back() - probes[probes.size() - 2], 2000u);
}

TEST(KcpPacing, SamplesGainAndFilter) {
  Endpoint e;
  ikcp_pacing_t* p = e.kcp->pacing;
  e.kcp->rx_rto = 100;
  e.kcp->current = 1000;
  p->sample_stamp = 0;
  ikcp_pacing_update(e.kcp);  // starts a sample only
  EXPECT_EQ(p->sample_stamp, 1000u);
  e.kcp->snd_una += 30;
  e.kcp->current = 1300;  // 300 ms: no sample
  ikcp_pacing_update(e.kcp);
  EXPECT_EQ(p->samples, 0u);
  e.kcp->current = 1450;  // 450 ms: a sample
  ikcp_pacing_update(e.kcp);
  EXPECT_EQ(p->samples, 1u);
  EXPECT_EQ(ikcp_pacing_rate(e.kcp), IKCP_PACING_RATE_INIT);
  e.kcp->snd_una += 10;
  e.kcp->current = 3150;  // 1700 ms after the (restarted) sample start: dropped, restarted
  ikcp_pacing_update(e.kcp);
  EXPECT_EQ(p->samples, 1u);
  EXPECT_EQ(p->sample_stamp, 3150u);
  for (int i = 0; i < 6; i++) {
    e.kcp->snd_una += 40;
    e.kcp->current += 500;
    ikcp_pacing_update(e.kcp);
  }
  EXPECT_GE(p->samples, 5u);
  EXPECT_GE(ikcp_pacing_rate(e.kcp), IKCP_PACING_RATE_MIN);

  minmax_t m{};
  EXPECT_EQ(minmax_running_max(&m, 100, 0, 10), 10u);
  EXPECT_EQ(minmax_running_max(&m, 100, 10, 5), 10u);
  EXPECT_EQ(minmax_running_max(&m, 100, 20, 50), 50u);  // a new maximum replaces all three
  EXPECT_EQ(m.s[2].v, 50u);
  minmax_running_max(&m, 100, 60, 30);
  EXPECT_EQ(minmax_running_max(&m, 100, 130, 20), 30u);  // the best is older than the window
}

// A receiver with room for 8 segments whose reader stops for a second, on a lossy link that
// reorders: what finds no free buffer is dropped unanswered, the sender keeps it and sends it
// again, and the stream arrives whole and in order.
namespace {
int g_no_room_drops = 0;
}  // namespace

TEST(KcpLink, AStalledReaderLosesNothing) {
  LinkConfig cfg{0.05, 0.01, 20, 10, 3};
  cfg.b_bufs = 8;
  Link link(cfg);
  g_no_room_drops = 0;
  ikcp_set_writelog(link.b.kcp, [](const char* text, ikcpcb*, void*) {
    if (std::strstr(text, "there is no mem")) g_no_room_drops++;
  });
  ikcp_set_logmask(link.b.kcp, IKCP_LOG_DROP);
  constexpr uint32_t kCount = 400;
  uint32_t next = 0, delivered = 0;
  bool in_order = true, intact = true;
  std::vector<uint8_t> msg(kMsgSize), got(kMsgSize);
  const uint32_t start = link.now;
  while (delivered < kCount && link.now - start < 120000) {
    while (next < kCount) {
      make_message(msg.data(), next, link.now);
      if (!link.a.send(msg.data(), kMsgSize)) break;
      next++;
    }
    link.tick();
    const uint32_t t = link.now - start;
    if (t >= 500 && t < 1500) continue;  // the reader is busy elsewhere
    int n;
    while ((n = ikcp_recv_mbufwithdata(link.b.kcp, reinterpret_cast<char*>(got.data()), kMsgSize)) >
           0) {
      uint32_t index;
      std::memcpy(&index, got.data(), 4);
      if (n != kMsgSize || !message_intact(got.data())) intact = false;
      if (index != delivered) in_order = false;
      delivered++;
    }
  }
  EXPECT_GT(g_no_room_drops, 0);
  EXPECT_EQ(delivered, kCount);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(intact);
  for (int i = 0; i < 5000 && ikcp_waitsnd(link.a.kcp) > 0; i++) link.tick();
  EXPECT_EQ(ikcp_waitsnd(link.a.kcp), 0);  // every segment acknowledged in the end
}

// The TCP relay's path: a reliable link that carries the sender's repeats only as the session's
// rule lets it, to a receiver with less room than the sender's first guess of its window, whose
// reader copies each segment out slowly and holds its buffer meanwhile. What the receiver could
// not store goes again, and the stream arrives whole.
TEST(KcpLink, TheTcpRelaysRuleLosesNothingToASlowReaderWithLessRoom) {
  LinkConfig cfg{0, 0, 20, 0, 5};
  cfg.b_bufs = 8;
  Link link(cfg);
  rtc_tcp_carried carried;
  link.a.on_output = [&](const uint8_t* p, int n) {
    const uint32_t sn = rd32(p + 12);
    if (p[4] == IKCP_CMD_PUSH && !rtc_tcp_carry(&carried, sn, ikcp_peer_keeps(link.a.kcp, sn)))
      return;
    link.carry(&link.b, p, n);
  };
  constexpr uint32_t kCount = 40;
  uint32_t next = 0, delivered = 0;
  bool in_order = true, intact = true;
  std::vector<uint8_t> msg(kMsgSize);
  pkt_buf_t* copying = nullptr;
  const uint32_t start = link.now;
  while (delivered < kCount && link.now - start < 60000) {
    while (next < kCount) {
      make_message(msg.data(), next, link.now);
      if (!link.a.send(msg.data(), kMsgSize)) break;
      next++;
    }
    link.tick();
    if ((link.now - start) % 200) continue;  // a copy takes longer than a round trip
    if (copying) {
      uint32_t index;
      std::memcpy(&index, copying->data, 4);
      if (copying->len != kMsgSize || !message_intact(copying->data)) intact = false;
      if (index != delivered) in_order = false;
      delivered++;
      pkt_buf_free(copying);
    }
    copying = ikcp_recv_mbuf(link.b.kcp);
  }
  pkt_buf_free(copying);
  EXPECT_EQ(delivered, kCount);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(intact);
}

// Whole checksummed streams through a lossy link: nothing lost, duplicated or reordered.
TEST(KcpLink, StreamsArriveWholeAtEveryLossRate) {
  for (double loss : {0.0, 0.05, 0.10, 0.20}) {
    Link link(LinkConfig{loss, 0.01, 20, 10, 42});
    const StreamResult r = run_stream(link, 600, 120000);
    EXPECT_EQ(r.delivered, 600u) << loss;
    EXPECT_TRUE(r.in_order) << loss;
    EXPECT_TRUE(r.intact) << loss;
    std::printf("loss %2.0f%%: %u messages in %u ms, %.0f kB/s, delay p50 %u ms p99 %u ms\n",
                loss * 100, r.delivered, r.elapsed_ms,
                r.delivered * kMsgSize / static_cast<double>(r.elapsed_ms),
                percentile(r.delays, 0.5), percentile(r.delays, 0.99));
  }
}
