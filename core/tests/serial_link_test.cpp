// The intercom link: framing, acknowledgement by the bus echo, rings, time-outs and the relay
// frame.
#include "app_test_env.h"
#include "core/intercom/com_frame.h"

using Bytes = std::vector<uint8_t>;

class SerialLinkTest : public AppTest {
 protected:
  static Bytes Talk(uint8_t order, uint8_t val1, uint8_t target, uint8_t source) {
    COM_FRAME_S f = BuildTalkFrame(order, val1, 0, target, false, 0);
    f.data[9] = static_cast<uint8_t>(source + 0x10);
    f.data[10] = ComFrameChecksum(f.data);
    return Bytes(f.data, f.data + 12);
  }
  static std::vector<Bytes> Popped() {
    std::vector<Bytes> out;
    uint8_t f[12];
    while (SerialGetFrame(f, SERIAL_TALK_PORT)) out.emplace_back(f, f + 12);
    return out;
  }
};

TEST_F(SerialLinkTest, ReceivedFrameIsStoredMinusSixteenAboveFifteen) {
  Receive(Talk(13, 1, 0, 1));
  auto frames = Popped();
  ASSERT_EQ(frames.size(), 1u);
  const Bytes want = {0, 13, 1, 0, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(0x9F - 16), 3};
  EXPECT_EQ(frames[0], want);
}

// A stream with noise, a frame split across reads, a corrupted one, a duplicate and a frame
// that starts inside another: only whole frames with a good checksum come out, in order.
TEST_F(SerialLinkTest, StreamOfSplitCorruptDuplicateAndInterruptedFrames) {
  const Bytes a = Talk(3, 0, 0, 1), b = Talk(14, 7, 0, 2), c = Talk(8, 0, 0, 3);
  Bytes corrupt = Talk(13, 0, 0, 1);
  corrupt[4] ^= 0x01;
  Bytes stream = {0x55, 0x10, 0x03, 0xFF};                // noise, including a stray end byte
  stream.insert(stream.end(), a.begin(), a.begin() + 5);  // a, split
  Receive(stream);
  stream.assign(a.begin() + 5, a.end());
  stream.insert(stream.end(), corrupt.begin(), corrupt.end());
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), b.begin(), b.end());        // duplicated
  stream.insert(stream.end(), c.begin(), c.begin() + 6);  // c cut short by a new start
  stream.insert(stream.end(), c.begin(), c.end());
  Receive(stream);
  auto frames = Popped();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0][1], 3);
  EXPECT_EQ(frames[1][1], 14);
  EXPECT_EQ(frames[2][1], 14);
  EXPECT_EQ(frames[3][1], 8);
}

TEST_F(SerialLinkTest, EchoOnTheBusAcknowledgesAQueuedFrame) {
  COM_FRAME_S f = BuildTalkFrame(0, 1, 0, 0, false, 0);
  SerialQueueFrame(f.data + 1, SERIAL_TALK_PORT);
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].Pending, 1);
  auto sent = SentFrames();
  ASSERT_EQ(sent.size(), 1u);
  Receive(sent[0]);  // the bus echo
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].Pending, 0);
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].SendRing[0][0], 0);  // slot freed
}

TEST_F(SerialLinkTest, OtherUnitsFramesStillArriveWhileASendWaits) {
  COM_FRAME_S f = BuildTalkFrame(0, 1, 0, 0, false, 0);
  SerialQueueFrame(f.data + 1, SERIAL_TALK_PORT);
  ASSERT_EQ(gSerialLink[SERIAL_TALK_PORT].Pending, 1);
  Receive(Talk(8, 0, 0, 1));
  EXPECT_EQ(Popped().size(), 1u);
}

TEST_F(SerialLinkTest, PendingSendExpiresOnAQuietBus) {
  COM_FRAME_S f = BuildTalkFrame(0, 1, 0, 0, false, 0);
  SerialQueueFrame(f.data + 1, SERIAL_TALK_PORT);
  ASSERT_EQ(gSerialLink[SERIAL_TALK_PORT].Pending, 1);
  test_env::fake_sleep(SERIAL_TIMEOUT_MS - 1);
  SerialLinkService(SERIAL_TALK_PORT);
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].Pending, 1);
  test_env::fake_sleep(1);
  SerialLinkService(SERIAL_TALK_PORT);
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].Pending, 0);
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].SendRing[0][0], 0);
}

TEST_F(SerialLinkTest, ThirdWrongAcknowledgementDropsTheSlot) {
  COM_FRAME_S f = BuildTalkFrame(0, 1, 0, 0, false, 0);
  SerialQueueFrame(f.data + 1, SERIAL_TALK_PORT);
  for (int error = 1; error <= 3; ++error) {
    while (!gSerialLink[SERIAL_TALK_PORT].Pending)
      SerialLinkService(SERIAL_TALK_PORT);  // re-armed after the pause
    Receive({0x7E});
    if (error < 3) {
      EXPECT_NE(gSerialLink[SERIAL_TALK_PORT].SendRing[0][0], 0) << error;
    }
  }
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].SendRing[0][0], 0);
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].SendRead, 1);
}

TEST_F(SerialLinkTest, EleventhQueuedFrameOverwritesTheOldestSlot) {
  for (int i = 0; i < 11; ++i) {
    COM_FRAME_S f = BuildTalkFrame(static_cast<uint8_t>(i), 0, 0, 0, false, 0);
    SerialQueueFrame(f.data + 1, SERIAL_TALK_PORT);
  }
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].SendRing[0][1], 10 + 0x10);
  EXPECT_EQ(gSerialLink[SERIAL_TALK_PORT].SendWrite, 1);
  EXPECT_EQ(SentFrames().size(), 11u);  // each frame goes out when queued
}

// Only a whole configuration frame that passes its own checks opens the door.
TEST_F(SerialLinkTest, UnlockRelayPulsesOnlyForAValidConfigurationFrame) {
  const COM_FRAME_S good = BuildBusConfigFrame(0, 2);  // value 1000
  struct Case {
    const char* name;
    Bytes bytes;
    bool pulse;
  };
  const COM_FRAME_S zero_value = BuildBusConfigFrame(0, 255);
  Bytes bad_sum(good.data, good.data + 12), no_55 = bad_sum,
                                            zero(zero_value.data, zero_value.data + 12);
  bad_sum[5] ^= 0x01;
  no_55[6] = 0x54;
  Bytes truncated(good.data + 0, good.data + 12);
  truncated.erase(truncated.begin() + 3);  // a byte lost on the wire
  Bytes noise = {0x02, 0x01, 0x99, 0x03};  // byte 1 is 0x01, bytes 3-4 non-zero, but no frame
  Case cases[] = {
      {"valid", Bytes(good.data, good.data + 12), true},
      {"bad sum", bad_sum, false},
      {"no 0x55", no_55, false},
      {"value 0", zero, false},
      {"truncated", truncated, false},
      {"noise", noise, false},
  };
  for (auto& c : cases) {
    plat::board_clear_events();
    StopAppTimer(UnlockHoldTimer);
    Receive(c.bytes);
    EXPECT_EQ(!BoardEvents("gpio 78 1").empty(), c.pulse) << c.name;
    Popped();
  }
}
