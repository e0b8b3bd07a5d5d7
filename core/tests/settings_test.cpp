// The settings store: every key round-trips and survives a restart; bad files and texts are
// harmless.
#include <fstream>
#include <thread>

#include "app_test_env.h"

using test_env::has_call;

// These tests check the settings store from both ends: a setter is called and the bytes it left
// under `root_` are read directly, or raw bytes are planted and a getter has to cope with them.
// `ResetAppState` stands in for a restart, so a value read after it must have come from its file.
// Many tests also compare `gAppSettings`, the in-memory copy, with what was stored. The last tests
// feed hostile zone text and key names, and look for files that must not appear.
class SettingsTest : public AppTest {
 protected:
  std::string KeyFile(const std::string& key) { return root_ + "/DeviceInfo/vexo.cfgs/" + key; }
  // A missing file reads as an empty string, the same as an empty one, so tests that care about
  // the difference ask `exists` instead.
  std::string Read(const std::string& key) {
    std::ifstream f(KeyFile(key), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The temporary stream truncates the old file and closes at the end of the statement, so a
  // getter called next sees exactly these bytes.
  void WriteRaw(const std::string& key, const std::string& bytes) {
    std::filesystem::create_directories(root_ + "/DeviceInfo/vexo.cfgs");
    std::ofstream(KeyFile(key), std::ios::binary) << bytes;
  }
};

TEST_F(SettingsTest, EveryIntegerKeyRoundTripsThroughItsFile) {
  struct Key {
    const char* file;
    void (*set)(int);
    int (*get)();
  } keys[] = {
      {"vexo_sleep_mode", IPC_APP_set_sleep_mode, IPC_APP_get_sleep_mode},
      {"vexo_light_onoff", IPC_APP_set_light_onoff, IPC_APP_get_light_onoff},
      {"vexo_flip_onoff", IPC_APP_set_flip_onoff, IPC_APP_get_flip_onoff},
      {"vexo_watermark_onoff", IPC_APP_set_watermark_onoff, IPC_APP_get_watermark_onoff},
      {"vexo_wdr_onoff", IPC_APP_set_wdr_onoff, IPC_APP_get_wdr_onoff},
      {"vexo_alarm_on_off", IPC_APP_set_alarm_onoff, IPC_APP_get_alarm_onoff},
      {"alarm_zone_on_off", IPC_APP_set_alarm_zone_onoff, IPC_APP_get_alarm_zone_onoff},
      {"vexo_human_fliter", [](int v) { IPC_APP_set_human_filter(v); }, IPC_APP_get_human_filter},
      {"vexo_sd_record_on_off", IPC_APP_set_sd_record_onoff, IPC_APP_get_sd_record_onoff},
      {"vexo_sd_record_mode", IPC_APP_set_sd_record_mode, IPC_APP_get_sd_record_mode},
      {"vexo_blub_on_off", IPC_APP_set_blub_onoff, IPC_APP_get_blub_onoff},
  };
  // Each key gets its own number, 1 to 11 in table order, so two keys sharing a file or a getter
  // would show. The field checks at the end rely on that order: the watermark is the fourth row
  // and must hold 4.
  int value = 1;
  for (auto& k : keys) {
    k.set(value);
    EXPECT_EQ(Read(k.file), std::to_string(value) + "\n") << k.file;
    ++value;
  }
  ResetAppState();  // a restart: only the files remain
  value = 1;
  for (auto& k : keys) EXPECT_EQ(k.get(), value++) << k.file;
  EXPECT_EQ(gAppSettings.WatermarkOnOff.load(), 4);
  EXPECT_EQ(gAppSettings.AlarmOnOff.load(), 6);
  EXPECT_EQ(gAppSettings.HumanFilter.load(), 8);
  EXPECT_EQ(gAppSettings.SdRecordOnOff.load(), 9);
  EXPECT_EQ(gAppSettings.SdRecordMode.load(), 10);
}

TEST_F(SettingsTest, TextKeysRoundTrip) {
  IPC_APP_set_night_mode("2");
  IPC_APP_set_alarm_sensitivity("1");
  const char* zone = R"({"num":1,"region0":{"x":10,"y":20,"xlen":30,"ylen":40}})";
  ASSERT_EQ(IPC_APP_set_alarm_zone_draw(zone), 0);
  ResetAppState();
  EXPECT_STREQ(IPC_APP_get_night_mode(), "2");
  EXPECT_STREQ(IPC_APP_get_alarm_sensitivity(), "1");
  EXPECT_STREQ(IPC_APP_get_alarm_zone_draw(), zone);  // the exact text, quotes kept
  EXPECT_EQ(gAppSettings.ZoneX.load(), 10);
  EXPECT_EQ(gAppSettings.ZoneYLen.load(), 40);
  // The zone file ends in a NUL, where the integer keys end in a newline.
  EXPECT_EQ(Read("alarm_zone"), std::string(zone) + '\0');
}

TEST_F(SettingsTest, MissingFilesReadAsZeroExceptTheWatermark) {
  EXPECT_EQ(IPC_APP_get_watermark_onoff(), 1);
  EXPECT_EQ(IPC_APP_get_alarm_onoff(), 0);
  EXPECT_EQ(IPC_APP_get_sd_record_mode(), 0);
  EXPECT_STREQ(IPC_APP_get_night_mode(), "");
  EXPECT_STREQ(IPC_APP_get_alarm_zone_draw(), "");
  LoadAppSettings();
  EXPECT_EQ(gAppSettings.WatermarkOnOff.load(), 1);
  EXPECT_TRUE(
      has_call(test_env::hook_calls(), "StopRecordIfActive()"));  // SD recording reads as off
}

TEST_F(SettingsTest, TruncatedOrGarbageFilesGiveHarmlessValues) {
  struct Case {
    std::string bytes;
    // Leading digits count and the rest is ignored: "12abc" gives 12, while a newline before the 5
    // gives 0. The explicit length 3 keeps the leading NUL in the string.
    int value;
  } cases[] = {{"", 0},         {"1", 1},
               {"12abc\n", 12}, {std::string("\0\xff\x01", 3), 0},
               {"\n\n5\n", 0},  {std::string(5000, '9'), 0}};
  for (auto& c : cases) {
    WriteRaw("vexo_alarm_on_off", c.bytes);
    const int v = IPC_APP_get_alarm_onoff();
    // The 5000 nines do not fit an int, so for them only the getter's return matters, not its
    // value.
    if (c.bytes.size() < 100) {
      EXPECT_EQ(v, c.value) << c.bytes;
    }
  }
  WriteRaw("alarm_zone", std::string(600, '{'));
  EXPECT_STREQ(IPC_APP_get_alarm_zone_draw(), "");
  // Over-long text is cut to its first three characters, whereas the over-long zone above reads as
  // empty.
  WriteRaw("vexo_night_mode", "123456789");
  EXPECT_STREQ(IPC_APP_get_night_mode(), "123");
}

// The lowest level present wins, not the first character: "21" stores 1 and "10" stores 0. Text
// with no level stores 0.
TEST_F(SettingsTest, SensitivityTakesTheFirstLevelFound) {
  struct Case {
    const char* text;
    const char* stored;
    uint8_t level;
  } cases[] = {
      {"2", "2\n", 2}, {"x", "0\n", 0}, {"10", "0\n", 0}, {"21", "1\n", 1}, {"", "0\n", 0}};
  for (auto& c : cases) {
    IPC_APP_set_alarm_sensitivity(c.text);
    EXPECT_EQ(Read("vexo_alarm_sen"), c.stored) << c.text;
    EXPECT_EQ(gAppSettings.AlarmSensitivity.load(), c.level) << c.text;
  }
  IPC_APP_set_alarm_sensitivity(nullptr);
  EXPECT_EQ(Read("vexo_alarm_sen"), "0\n");
}

// Lengths are cut so that a zone ends at 100: x 90 with xlen 30 keeps 10. With two regions the
// fields end up holding the second. When region1 is missing the call fails and writes no file, yet
// region0's numbers are already in the fields.
TEST_F(SettingsTest, ZoneTextIsCheckedClampedAndStoredExactly) {
  struct Case {
    const char* json;
    int rc;
    uint8_t x, y, xlen, ylen;
  } cases[] = {
      {R"({"num":7,"region0":{"x":1,"y":1,"xlen":1,"ylen":1}})", -1, 0, 0, 0, 0},
      {R"({"num":2,"region0":{"x":5,"y":6,"xlen":7,"ylen":8}})", -1, 5, 6, 7,
       8},  // region1 missing
      {R"({"num":2,"region0":{"x":5,"y":6,"xlen":7,"ylen":8},"region1":{"x":50,"y":60,"xlen":20,"ylen":30}})",
       0, 50, 60, 20, 30},
      {R"({"num":1,"region0":{"x":90,"y":-5,"xlen":30,"ylen":300}})", 0, 90, 0, 10, 100},
      {R"({"region0":{}})", -1, 0, 0, 0, 0},
      {"not json", -1, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    // Without this reset, a file or field left by the previous case could satisfy the checks of
    // the next.
    std::filesystem::remove_all(root_ + "/DeviceInfo/vexo.cfgs");
    for (auto* f :
         {&gAppSettings.ZoneX, &gAppSettings.ZoneY, &gAppSettings.ZoneXLen, &gAppSettings.ZoneYLen})
      f->store(0);
    EXPECT_EQ(IPC_APP_set_alarm_zone_draw(c.json), c.rc) << c.json;
    EXPECT_EQ(gAppSettings.ZoneX.load(), c.x) << c.json;
    EXPECT_EQ(gAppSettings.ZoneY.load(), c.y) << c.json;
    EXPECT_EQ(gAppSettings.ZoneXLen.load(), c.xlen) << c.json;
    EXPECT_EQ(gAppSettings.ZoneYLen.load(), c.ylen) << c.json;
    EXPECT_EQ(std::filesystem::exists(KeyFile("alarm_zone")), c.rc == 0) << c.json;
  }
}

// Text from the phone is data, never a command.
TEST_F(SettingsTest, ZoneTextWithShellSyntaxCreatesNothing) {
  const std::string marker = root_ + "/pwned";
  // The JSON stays valid and carries both forms of shell substitution, so the marker would appear
  // if the text ever reached a shell.
  const std::string json = R"({"num":1,"region0":{"x":1,"y":1,"xlen":1,"ylen":1},"n":"$(touch )" +
                           marker + R"(); `touch )" + marker + R"(`"})";
  ASSERT_EQ(IPC_APP_set_alarm_zone_draw(json.c_str()), 0);
  IPC_APP_set_night_mode(("; touch " + marker).c_str());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Read("alarm_zone_cloud"), json + "\n");
  // Keys that contain a path are refused. From the settings directory, "../../escape" would land
  // directly in `root_`, which is where the last check looks.
  EXPECT_EQ(cfg_write_int("../../escape", 1), -1);
  EXPECT_EQ(cfg_write_str("/etc/passwd", "x"), -1);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}
