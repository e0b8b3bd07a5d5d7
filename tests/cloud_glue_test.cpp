// The application's cloud glue: where the device identity comes from, the media description and
// ring-buffer channels it creates, the frame bridge, the MQTT-online flag and the start-up of the
// transfer module.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_query.h"
#include "app/cloud/cloud_main.h"
#include "app/system/system_control.h"
#include "camera/g711/g711.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"
#include "cloud/records/gw_cntl.h"
#include "core/board/led.h"
#include "core/config/device_cipher.h"
#include "core/device_state.h"
#include "core/settings/app_settings.h"
#include "fake_calls.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "media/human/human_detect.h"
#include "p2p/transfer/p2p_credentials.h"
#include "p2p/transfer/transfer_internal.h"
#include "platform/device_root.h"
#include "platform/soc/soc_board.h"

namespace {

class CloudGlueTest : public ::testing::Test {
 protected:
  std::string root_;
  void SetUp() override {
    char tmpl[] = "/tmp/gw_glue_XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_device_root(root_);
    std::filesystem::create_directories(root_ + "/DeviceInfo");
    std::filesystem::create_directories(root_ + "/etc");
    fake_calls().clear();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(root_ + path, std::ios::binary) << bytes;
  }
  static std::string Block(const char* text) {
    uint8_t plain[DEVICE_INFO_BLOCK] = {0}, enc[DEVICE_INFO_BLOCK];
    std::memcpy(plain, text, std::strlen(text));
    EXPECT_EQ(EncryptDeviceInfo(plain, enc, DEVICE_INFO_BLOCK), 1);
    return std::string(reinterpret_cast<char*>(enc), sizeof enc);
  }
};

TEST_F(CloudGlueTest, IdentityComesFromConfThenBinThenDefaults) {
  struct Case {
    const char* conf;  // nullptr: no device.conf
    bool bin;
    const char* uuid;
    const char* key;
  } cases[] = {
      {"[Vexo]\nUUID=vexo00000000000000aa\nAUTHKEY=KeyFromTheConfFile00000000000000\n", true,
       "vexo00000000000000aa", "KeyFromTheConfFile00000000000000"},
      // Each key that is missing takes its default on its own.
      {"[Vexo]\nUUID=vexo00000000000000bb\n", true, "vexo00000000000000bb",
       "Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N"},
      {"[Other]\nUUID=x\n", false, "vexo5a21c7d9e04b3f68", "Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N"},
      // No conf: both from the credentials file, whatever it holds.
      {nullptr, true, "vexoBIN0000000000001", "KeyFromTheBinFile000000000000000"},
      {nullptr, false, "vexo5a21c7d9e04b3f68", "Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root_ + "/DeviceInfo/device.conf");
    std::filesystem::remove(root_ + "/DeviceInfo/device.bin");
    if (c.conf) Write("/DeviceInfo/device.conf", c.conf);
    if (c.bin)
      Write("/DeviceInfo/device.bin",
            Block("vexoBIN0000000000001") + Block("KeyFromTheBinFile000000000000000"));
    char uuid[26] = {0}, key[59] = {0};
    testing::internal::CaptureStdout();
    LoadCloudIdentity(uuid, key);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(uuid, c.uuid) << (c.conf ? c.conf : "no conf");
    EXPECT_STREQ(key, c.key) << (c.conf ? c.conf : "no conf");
    EXPECT_NE(out.find(std::string("UUID is ") + c.uuid), std::string::npos);
    EXPECT_EQ(out.find(c.key), std::string::npos) << "the key is a secret: " << out;
  }
  // A credentials file cut short gives the defaults, not the garbage of a half block.
  std::filesystem::remove(root_ + "/DeviceInfo/device.conf");
  Write("/DeviceInfo/device.bin", Block("vexoBIN0000000000001").substr(0, 40));
  char uuid[26] = {0}, key[59] = {0};
  testing::internal::CaptureStdout();
  LoadCloudIdentity(uuid, key);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(uuid, "vexo5a21c7d9e04b3f68");
  EXPECT_STREQ(key, "Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N");
}

TEST_F(CloudGlueTest, RingBufferChannelsFrameBridgeAndReaders) {
  camera::rb::reset_all_channels_for_tests();
  VEXO_APP_Set_Media_Info();
  EXPECT_EQ(gMediaInfo.video_bitrate[0], 1024u);
  EXPECT_EQ(gMediaInfo.video_width[1], 640u);
  ASSERT_EQ(VEXO_APP_Init_Ring_Buffer(), 0);
  const auto& ch = camera::rb::g_channels;
  EXPECT_EQ(ch[0].bitrate, 1024u);
  EXPECT_EQ(ch[1].bitrate, 512u);
  EXPECT_EQ(ch[9].bitrate, 125u);  // 8000 x 16 / 1024, not 128
  EXPECT_EQ(ch[9].fps, 25u);
  for (int c : {2, 8, 10, 15}) EXPECT_EQ(ch[c].inited.load(), 0u) << c;
  testing::internal::CaptureStdout();
  EXPECT_EQ(VEXO_APP_Init_Ring_Buffer(), 0);  // a second call only logs
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Already Inited"), std::string::npos);

  std::vector<uint8_t> idr = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x65, 9, 9, 9};
  PUT_FRAME_S f{1, idr.data(), static_cast<uint32_t>(idr.size()), 0, 40000, 40000};
  EXPECT_EQ(VEXO_APP_Put_Frame(0, &f), 0);
  PUT_FRAME_S out{};
  ASSERT_EQ(VEXO_APP_Get_Frame(0, 0, 0, &out), 0);
  EXPECT_EQ(out.type, 1u);
  EXPECT_EQ(out.pts, 40000u);
  ASSERT_EQ(out.size, idr.size());
  EXPECT_EQ(std::memcmp(out.data, idr.data(), idr.size()), 0);
  EXPECT_EQ(VEXO_APP_Get_Frame(0, 0, 0, &out), -2003);  // nothing new, no wait
  EXPECT_EQ(VEXO_APP_Get_Frame(3, 0, 1, &out), -2003);  // not a stream channel
  EXPECT_EQ(VEXO_APP_Get_Frame(0, 0, 0, nullptr), -2);
  EXPECT_EQ(VEXO_APP_Get_Pre_Frame(0, 1, 0, nullptr), -2);

  // A put to a channel that was never created fails with its log line.
  testing::internal::CaptureStdout();
  EXPECT_NE(VEXO_APP_Put_Frame(2, &f), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Err:Put Frame Fail."), std::string::npos);
  camera::rb::reset_all_channels_for_tests();
}

TEST_F(CloudGlueTest, StatusCallbackRaisesTheOnlineFlagOnce) {
  gMqttOnline = 0;
  struct Step {
    uint8_t status;
    int online;
  } steps[] = {{3, 0}, {6, 0}, {7, 1}, {12, 1}, {3, 1}};
  std::string out;
  for (const auto& s : steps) {
    testing::internal::CaptureStdout();
    VEXO_APP_net_status_cb(s.status);
    out += testing::internal::GetCapturedStdout();
    EXPECT_EQ(IsMqttOnline(), s.online) << int(s.status);
  }
  // The LED follows the cloud connection once.
  size_t leds = 0;
  for (size_t at = 0; (at = out.find("curr event:4", at)) != std::string::npos; ++at) ++leds;
  EXPECT_EQ(leds, 1u);
  EXPECT_EQ(GetLedMode(), 2);
  gMqttOnline = 0;
}

namespace {
int glue_cfg(int, cJSON** r) {
  *r = cJSON_Parse(R"({"type":2})");  // no RTC side: nothing to connect to here
  return 0;
}
int glue_pwd(const char*, cJSON** r) {
  *r = nullptr;
  return 0;
}
const gw::p2p::CredentialCloud kGlueCloud = {glue_cfg, glue_pwd};
}  // namespace

TEST_F(CloudGlueTest, TransferModuleStartsOnceWithTheMediaDescription) {
  VEXO_APP_Set_Media_Info();
  gw::p2p::set_credential_cloud(&kGlueCloud);
  gw_cntl_rec_lock();
  const uint32_t stat = get_gw_cntl()->gw_wsm.stat;
  get_gw_cntl()->gw_wsm.stat = 2;  // activated: no wait for it
  gw_cntl_rec_unlock();
  testing::internal::CaptureStdout();
  EXPECT_EQ(VEXO_APP_Init_P2P(6), 0);
  EXPECT_EQ(VEXO_APP_Init_P2P(6), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Dbg:Init P2P With Max Users:6"), std::string::npos);
  EXPECT_NE(out.find("P2P Is Already Inited"), std::string::npos);
  // The module took the application's record: talk-back format, clients, description.
  const gw::p2p::TransferModule& m = gw::p2p::mod();
  EXPECT_EQ(m.spkCodec, 133u);  // G.711 mu-law talk-back
  EXPECT_EQ(m.spkSample, 0u);   // 8000 Hz
  EXPECT_EQ(m.maxClients, 6u);
  EXPECT_EQ(m.av.video_bitrate[0], 1024u);
  vexo_ipc_tranfser_quit();
  gw::p2p::set_credential_cloud(nullptr);
  gw_cntl_rec_lock();
  get_gw_cntl()->gw_wsm.stat = stat;
  gw_cntl_rec_unlock();

  // Talk-back audio reaches the speaker: 160 mu-law codes, 160 samples.
  plat::soc::board_set_manual(true);
  plat::soc::board_audio_reset();
  AudioUnitsInit();
  uint8_t ulaw[160];
  std::memset(ulaw, 0x80, sizeof ulaw);  // a loud code, nothing like the silence around it
  TRANSFER_AUDIO_FRAME_S a{105, 8000, 16, 0, ulaw, sizeof ulaw, 0, 0};
  VEXO_APP_talk_audio_cb(&a, 3);
  VEXO_APP_talk_audio_cb(nullptr, 0);
  FlushTalkAudio();  // the talk ends: what the playout's pre-roll holds is played
  plat::soc::board_audio_step(4);
  int16_t loud = 0;
  unsigned int n = 0;
  vexo_g711_decode(G711_TYPE_ULAW, ulaw, 1, reinterpret_cast<unsigned char*>(&loud), &n);
  const auto played = plat::soc::board_audio_played();
  EXPECT_EQ(std::count(played.begin(), played.end(), loud), 160);
  AudioDeInit();
  plat::soc::board_set_manual(false);
}

TEST_F(CloudGlueTest, HumanFilterGateAndFirmwareFile) {
  gAppSettings.HumanFilter = 0;
  EXPECT_EQ(CheckHumanFilter(), 2);
  gAppSettings.HumanFilter = 1;
  SetHumanFliterResult(1);
  EXPECT_EQ(CheckHumanFilter(), 1);
  for (int i = 0; i < 21; ++i) SetHumanFliterResult(0);
  EXPECT_EQ(CheckHumanFilter(), 0);
  gAppSettings.HumanFilter = 0;

  WriteFwConf();
  std::ifstream f(root_ + "/etc/Fw.conf", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(bytes, std::string("1.2.11\0", 7));
  std::filesystem::remove_all(root_ + "/etc");
  WriteFwConf();  // no folder: nothing happens
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/Fw.conf"));
}

// What the phone hands over is checked before anything reaches the cloud layer; input that passes
// is held back only because the SDK has not started in this process.
TEST_F(CloudGlueTest, ProvisioningChecksWhatThePhoneHandsOver) {
  const std::string starting = "error: the cloud side is still starting\n";
  const std::string refused = "error: provisioning refused (-2)\n";
  const std::string token = " AYdoorbell1234";
  struct Case {
    std::string command;
    std::string reply;
  } cases[] = {
      {"provision home -" + token, starting},
      {"provision home secret" + token, starting},
      {"provision " + std::string(32, 's') + " -" + token, starting},
      {"provision " + std::string(33, 's') + " -" + token,
       refused},  // would be cut to another network
      {"provision home " + std::string(64, 'p') + token, starting},
      {"provision home " + std::string(65, 'p') + token, refused},
      {"provision home - AYdoorbell123", refused},
      {"provision home - AYdoorbell12345", refused},
      {"provision home - AYdoor-ell1234", refused},
      {"provision home -", "error: provision <ssid> <password|-> <token>\n"},
      {"provision home -" + token + " extra", "error: provision <ssid> <password|-> <token>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppQuery(c.command), c.reply) << c.command;
}

}  // namespace
