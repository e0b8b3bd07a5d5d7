/*
 * Checks two pieces of the MQTT code without a broker: routing of parsed messages to handlers by
 * their mode, and packing of media flow records into binary frames. The handlers append their
 * names to one shared list, so a single comparison shows which ran and how often.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/mqtt/moto_mqtt.h"
#include "cloud/mqtt/mqc_media.h"
#include "cloud/port/sdk_port.h"

void moto_mqtt_reset(void);

namespace {

std::vector<std::string> g_routed;
void h_first(cJSON*) {
  g_routed.push_back("first");
}
void h_second(cJSON*) {
  g_routed.push_back("second");
}
void h_other(cJSON*) {
  g_routed.push_back("other");
}

TEST(Moto, RegistrationAndRoutingByExactMode) {
  moto_mqtt_reset();
  g_routed.clear();
  MOTO_MQTT_S* m = GetMotoMqttInstance();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Ready(m), 0);
  EXPECT_EQ(MotoModuleRegist("webrtc", h_first), 0);
  EXPECT_EQ(MotoModuleRegist("webrtc", h_second), 0);  // keeps the first handler
  EXPECT_EQ(MotoModuleRegist("streamer", h_other), 0);
  // Two distinct modes are held by now, so a third gets -1. The next two calls get -2 even so: bad
  // arguments are told apart from a full table.
  EXPECT_EQ(MotoModuleRegist("third", h_other), -1);
  EXPECT_EQ(MotoModuleRegist("sixteen_chars_xx", h_other), -2);
  EXPECT_EQ(MotoModuleRegist("x", nullptr), -2);
  // Only the first message routes: the others differ in case, lack the mode or lack "msg".
  for (const char* j :
       {R"({"msg":{"mode":"webrtc"}})", R"({"msg":{"mode":"WebRTC"}})", R"({"msg":{}})", "{}"}) {
    cJSON* o = cJSON_Parse(j);
    MotoMqttMessage(o);
    cJSON_Delete(o);
  }
  MotoMqttMessage(nullptr);
  EXPECT_EQ(g_routed, (std::vector<std::string>{"first"}));
  EXPECT_EQ(MotoPublishMqttMsg("12345678901234567", 302, "{}"), -2);  // 17 characters
}

TEST(Media, FlowFramesArePaddedToWholeBlocks) {
  struct Case {
    uint16_t len;
    size_t frame;
  } cases[] = {{3, 44}, {0, 28}, {18, 44}, {19, 60}};
  // Body sizes are 16, 32 and 48: 3 bytes already need a second block, 19 a third.
  for (auto& c : cases) {
    std::vector<uint8_t> rec(sizeof(MEDIA_FLOW_DATA_S) + c.len, 0x11);
    auto* d = reinterpret_cast<MEDIA_FLOW_DATA_S*>(rec.data());
    d->id = 0x0102, d->posix = 0x03040506, d->step = 7, d->offset = 8, d->len = c.len;
    std::string f;
    ASSERT_EQ(mqc_media_pack_flow(d, "0123456789abcdef", f), 0);
    EXPECT_EQ(f.size(), c.frame) << c.len;
    EXPECT_EQ((uint8_t)f[0], 0x55);
    EXPECT_EQ((uint8_t)f[1], 0xAA);
    EXPECT_EQ(((uint8_t)f[6] << 8 | (uint8_t)f[7]), (int)c.frame - 12);
    // The checksum covers everything before its own four bytes and is stored high byte first.
    uint32_t crc = sdk_crc32((const uint8_t*)f.data(), f.size() - 4);
    EXPECT_EQ((uint8_t)f[f.size() - 4], (uint8_t)(crc >> 24));
    EXPECT_EQ((uint8_t)f[f.size() - 1], (uint8_t)crc);
  }
  std::string none;
  EXPECT_EQ(mqc_media_pack_flow(nullptr, "0123456789abcdef", none), -2);
}

}  // namespace
