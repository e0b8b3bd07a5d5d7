/*
 * Checks the MQTT packet encoders and readers byte by byte, with no socket. The Codec fixture
 * points the broker struct's send callback at a recorder, so an encoder test calls a packet
 * function and compares what last() returns with bytes written out by hand. The CodecRead tests
 * hand fixed packets to the length, topic, payload and id readers. Message ids come from the
 * broker's seq counter, which carries on between calls, so the ids a test expects depend on the
 * order of its sends.
 */
#include <gtest/gtest.h>
#include <cstring>

#include <string>
#include <vector>

#include "cloud/mqtt/mqtt_packet.h"

namespace {

struct Capture {
  std::vector<std::vector<uint8_t>> sent;
  int short_by = 0;
};

int capture_send(void* info, const void* buf, unsigned n) {
  auto* c = static_cast<Capture*>(info);
  c->sent.emplace_back((const uint8_t*)buf, (const uint8_t*)buf + n);
  return (int)n - c->short_by;
}

struct Codec : ::testing::Test {
  Capture cap;
  MQTT_BROKER_S b{};
  // The capture stays hooked up when a test runs mqtt_broker_init again: the connect test does so
  // and still finds its next packet in sent.
  void SetUp() override {
    mqtt_broker_init(&b, nullptr);
    b.socket_info = &cap;
    b.send = capture_send;
  }
  std::vector<uint8_t> last() { return cap.sent.back(); }
};

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::string& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

TEST_F(Codec, ConnectCarriesMQIsdpLevel3FlagsAndCredentials) {
  EXPECT_STREQ(b.clientid, "emqtt");
  EXPECT_EQ(b.alive, 300);
  EXPECT_EQ(mqtt_packet_connect(&b), 1);
  // Remaining length 19 is 8 for the counted protocol name, 1 level, 1 flags, 2 keep-alive and 7
  // for the counted client id; 0x012C is the default 300 seconds.
  EXPECT_EQ(last(),
            cat(bytes({0x10, 19, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0x01, 0x2C, 0, 5}),
                "emqtt"));

  mqtt_broker_init(&b, "dev1");
  b.clean_session = 0;
  mqtt_broker_set_auth(&b, "user", "pw");
  mqtt_broker_set_keepalive(&b, 60);
  ASSERT_EQ(mqtt_packet_connect(&b), 1);
  // The remaining length is 28. Flags 0xC0 announce user name and password, and bit 0x02 is gone
  // because clean_session is 0.
  auto want = bytes(
      {0x10, 12 + 2 + 4 + 2 + 4 + 2 + 2, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0xC0, 0, 60, 0, 4});
  want = cat(want, "dev1");
  want.insert(want.end(), {0, 4});
  want = cat(want, "user");
  want.insert(want.end(), {0, 2});
  want = cat(want, "pw");
  EXPECT_EQ(last(), want);

  // Empty or NULL credentials leave the old ones; long ones are cut to the field.
  mqtt_broker_set_auth(&b, "", nullptr);
  EXPECT_STREQ(b.username, "user");
  mqtt_broker_set_auth(&b, std::string(60, 'u').c_str(), std::string(30, 'p').c_str());
  EXPECT_EQ(strlen(b.username), 40u);
  EXPECT_EQ(strlen(b.password), 16u);

  cap.short_by = 1;
  EXPECT_EQ(mqtt_packet_connect(&b), -6);
}

TEST_F(Codec, PublishLayoutsAndMessageIds) {
  uint16_t id = 99;
  mqtt_next_msg_id(&b, 0, &id);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(b.seq, 1);  // QoS 0 does not advance
  ASSERT_EQ(mqtt_packet_publish(&b, "t", (const uint8_t*)"ab", 2, 0, 0, 0), 1);
  EXPECT_EQ(last(), bytes({0x30, 5, 0, 1, 't', 'a', 'b'}));

  mqtt_next_msg_id(&b, 1, &id);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(mqtt_packet_publish(&b, "t", (const uint8_t*)"ab", 2, 1, 1, id), 1);
  // 0x33 is PUBLISH 0x30 with QoS 1 in bits 1 and 2 and the retain bit in bit 0. Length 7 is two
  // more than in the QoS 0 packet, for the id between topic and payload.
  EXPECT_EQ(last(), bytes({0x33, 7, 0, 1, 't', 0, 1, 'a', 'b'}));

  // Remaining length 128 is 80 01; 16384 and more take the standard third byte.
  std::string pay(128 - 3, 'x');
  ASSERT_EQ(mqtt_packet_publish(&b, "t", (const uint8_t*)pay.data(), pay.size(), 0, 0, 0), 1);
  EXPECT_EQ(bytes({last()[0], last()[1], last()[2]}), bytes({0x30, 0x80, 0x01}));
  std::string big(20000, 'x');
  ASSERT_EQ(mqtt_packet_publish(&b, "t", (const uint8_t*)big.data(), big.size(), 0, 0, 0), 1);
  EXPECT_EQ(mqtt_rem_len_decode(last().data(), last().size()), 20003u);
  EXPECT_EQ(mqtt_rem_len_size(last().data(), last().size()), 3);
  // The payload alone uses up the limit, so the three topic bytes take the remaining length over
  // it. The recorder would still report success here, so the error comes from the encoder's own
  // check.
  std::string huge(MQTT_MAX_PUBLISH_REMLEN, 'x');
  EXPECT_LT(mqtt_packet_publish(&b, "t", (const uint8_t*)huge.data(), huge.size(), 0, 0, 0), 0);
  cap.short_by = 1;
  EXPECT_EQ(mqtt_packet_publish(&b, "t", (const uint8_t*)"a", 1, 0, 0, 0), -4);
}

TEST_F(Codec, IdWrapSkipsZero) {
  // 65535 is still handed out; the counter then goes on to 1, because 0 stands for no id.
  b.seq = 65535;
  uint16_t a = 0, c = 0;
  mqtt_next_msg_id(&b, 1, &a);
  mqtt_next_msg_id(&b, 1, &c);
  EXPECT_EQ(a, 65535);
  EXPECT_EQ(c, 1);
}

TEST_F(Codec, SubscribeUnsubscribeAndShortPackets) {
  uint16_t id = 0;
  ASSERT_EQ(mqtt_packet_subscribe(&b, "ab", &id), 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(last(), bytes({0x82, 2 + 5, 0, 1, 0, 2, 'a', 'b', 0}));
  const char* topics[] = {"ab", "cde"};
  ASSERT_EQ(mqtt_multi_topics_subscribe(&b, 2, topics, &id), 1);
  EXPECT_EQ(last(), bytes({0x82, 2 + 5 + 6, 0, 2, 0, 2, 'a', 'b', 0, 0, 3, 'c', 'd', 'e', 0}));
  const char* bad[] = {"a", nullptr};
  EXPECT_EQ(mqtt_multi_topics_subscribe(&b, 2, bad, &id), -1);
  EXPECT_EQ(mqtt_multi_topics_subscribe(&b, 0, topics, &id), -1);
  // This gets id 3, as the two refused calls above used none up. Unlike subscribe, no QoS byte
  // follows the topic, hence 2 + 4.
  ASSERT_EQ(mqtt_packet_unsubscribe(&b, "ab", &id), 1);
  EXPECT_EQ(last(), bytes({0xA2, 2 + 4, 0, 3, 0, 2, 'a', 'b'}));
  // A topic over 120 bytes gets a two-byte remaining length instead of a corrupt one.
  std::string lt(200, 't');
  ASSERT_EQ(mqtt_packet_subscribe(&b, lt.c_str(), &id), 1);
  EXPECT_EQ(mqtt_rem_len_decode(last().data(), last().size()), 205u);
  EXPECT_EQ(last().size(), 1u + 2 + 205);

  ASSERT_EQ(mqtt_packet_puback(&b, 0x1234), 1);
  EXPECT_EQ(last(), bytes({0x40, 2, 0x12, 0x34}));
  ASSERT_EQ(mqtt_packet_pubrel(&b, 7), 1);
  EXPECT_EQ(last(), bytes({0x62, 2, 0, 7}));
  ASSERT_EQ(mqtt_packet_pingreq(&b), 1);
  EXPECT_EQ(last(), bytes({0xC0, 0}));
  ASSERT_EQ(mqtt_packet_disconnect(&b), 1);
  EXPECT_EQ(last(), bytes({0xE0, 0}));
}

TEST(CodecRead, RemainingLengthAndFields) {
  auto p5 = bytes({0x30, 0x80, 0x80, 0x80, 0x01});
  EXPECT_EQ(mqtt_rem_len_size(p5.data(), p5.size()), 4);
  auto p = bytes({0x32, 8, 0, 2, 'a', 'b', 0x01, 0x02, 'h', 'i'});
  const uint8_t* t = nullptr;
  const uint8_t* pl = nullptr;
  EXPECT_EQ(mqtt_publish_topic_ptr(p.data(), p.size(), &t), 2);
  // Topic and payload pointers point into the caller's packet, so they are valid only as long as
  // it is. The topic follows 2 header and 2 length bytes; the payload comes after 2 topic and 2 id
  // bytes more, at 8.
  EXPECT_EQ(t, p.data() + 4);
  EXPECT_EQ(mqtt_publish_payload_ptr(p.data(), p.size(), &pl), 2u);
  EXPECT_EQ(pl, p.data() + 8);
  EXPECT_EQ(mqtt_packet_msg_id(p.data(), p.size()), 0x0102);
  auto ack = bytes({0x90, 3, 0x00, 0x05, 0x80});
  EXPECT_EQ(mqtt_packet_msg_id(ack.data(), ack.size()), 5);
  auto ping = bytes({0xD0, 0});
  EXPECT_EQ(mqtt_packet_msg_id(ping.data(), ping.size()), 0);
  EXPECT_EQ(mqtt_publish_topic_ptr(ack.data(), ack.size(), &t), 0);
  // t still pointed into p, so the reader has to clear it for a packet that is no PUBLISH.
  EXPECT_EQ(t, nullptr);
}

TEST(CodecRead, TruncatedOrLyingPacketsAreNotReadPast) {
  struct Case {
    std::vector<uint8_t> pkt;
  } cases[] = {
      {bytes({0x30})},
      {bytes({0x30, 0x80})},
      {bytes({0x30, 10, 0, 2, 'a'})},              // shorter than announced
      {bytes({0x30, 4, 0, 9, 'a', 'b'})},          // topic length past the end
      {bytes({0x32, 4, 0, 2, 'a', 'b'})},          // QoS 1 without room for the id
      {bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 1})},  // five length bytes
      {bytes({0x40, 1, 0})},                       // PUBACK without a whole id
  };
  for (auto& c : cases) {
    const uint8_t* t = nullptr;
    const uint8_t* pl = nullptr;
    mqtt_publish_topic_ptr(c.pkt.data(), c.pkt.size(), &t);
    uint32_t n = mqtt_publish_payload_ptr(c.pkt.data(), c.pkt.size(), &pl);
    // A null payload pointer is a refusal; if one is given, its n bytes must end inside the
    // buffer.
    if (pl) {
      EXPECT_LE(pl + n, c.pkt.data() + c.pkt.size());
    }
    EXPECT_EQ(mqtt_packet_msg_id(c.pkt.data(), c.pkt.size()), 0);
  }
  auto five = bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 1});
  EXPECT_EQ(mqtt_packet_total_len(five.data(), five.size()), -1);
  auto partial = bytes({0x30, 0x80});
  // 0 asks for more bytes, since the length may still be completed; -1 above means no further byte
  // can make it valid.
  EXPECT_EQ(mqtt_packet_total_len(partial.data(), partial.size()), 0);
}

// The id of an oversized QoS 1 PUBLISH is read from its first bytes, the rest still to come.
TEST(CodecRead, MessageIdFromAPublishHead) {
  // ret is 1 when the id is read, 0 while more bytes could still bring it, and -1 when there is no
  // id to get. The length A0 9C 01 announces 32 + 28 * 128 + 1 * 16384 = 20000 bytes, so those
  // rows hold only the start of their packet.
  struct Case {
    std::vector<uint8_t> head;
    int ret;
    uint16_t id;
  } cases[] = {
      {bytes({0x32, 0xA0, 0x9C, 0x01, 0, 2, 'a', 'b', 0x12, 0x34}), 1, 0x1234},
      {bytes({0x32, 0xA0, 0x9C, 0x01, 0, 2, 'a', 'b', 0x12}), 0, 0},   // id not all here
      {bytes({0x32, 0xA0, 0x9C}), 0, 0},                               // length not all here
      {bytes({0x32, 0xA0, 0x9C, 0x01, 0}), 0, 0},                      // topic length half here
      {bytes({0x30, 0xA0, 0x9C, 0x01, 0, 2, 'a', 'b'}), -1, 0},        // QoS 0: no id
      {bytes({0x34, 0xA0, 0x9C, 0x01, 0, 2, 'a', 'b', 0, 1}), -1, 0},  // QoS 2
      {bytes({0x32, 6, 0, 9, 'a', 'b', 0, 1}), -1, 0},                 // topic past the packet
      {bytes({0x90, 3, 0, 5, 0}), -1, 0},                              // not a PUBLISH
      {bytes({0x32, 0xFF, 0xFF, 0xFF, 0xFF, 1}), -1, 0},               // five length bytes
  };
  for (auto& c : cases) {
    uint16_t id = 0;
    EXPECT_EQ(mqtt_publish_head_msg_id(c.head.data(), c.head.size(), &id), c.ret)
        << int(c.head[0]) << " " << c.head.size();
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace
