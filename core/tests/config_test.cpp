// Device files: the section-and-key parser, room and push files, door names and the credentials
// cipher.
#include <cstring>
#include <fstream>

#include "app_test_env.h"
#include "core/config/config_parse.h"
#include "core/config/device_cipher.h"
#include "core/config/device_files.h"
#include "core/config/key_value_file.h"

// Checks the device-file parsers and writers by their exact bytes on disk, and the two ciphers by
// round trips. Tests seed a file under root_ with Write, call the code with the plain device path,
// then compare the result code, the caller's buffer and, through Read, what was left on disk.
// Steps inside a test build on each other through those files and through globals such as
// gChannelName, so their order matters. Success is 0 for the file functions but 1 for the ciphers.
class ConfigTest : public AppTest {
 protected:
  void Write(const std::string& device_path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + device_path).parent_path());
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the code under test opens the file.
    std::ofstream(root_ + device_path, std::ios::binary) << text;
  }
  std::string Read(const std::string& device_path) {
    std::ifstream f(root_ + device_path, std::ios::binary);
    // A missing file also reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(ConfigTest, GetConfigValueFindsKeysOnlyInTheirSection) {
  Write("/DeviceInfo/device.conf",
        "# factory file\n"
        "[Other]\nUUID=wrong\n"
        "  [Vexo]\n"
        "#UUID=commented\n"
        "UUID   =   abc123  \n"
        "AUTHKEY|x = key value\n"
        "EMPTY =   \n"
        "[Next]\nTOKEN=after\n");
  // "UUI" must not match as a prefix of UUID, and TOKEN must not leak in from the next section.
  // UUID loses the blanks around its value, while the all-blank EMPTY is still found and keeps its
  // blanks and line end.
  struct Case {
    const char* section;
    const char* key;
    int rc;
    const char* value;
  } cases[] = {
      {"Vexo", "UUID", 0, "abc123"}, {"Vexo", "AUTHKEY", 0, "key value"},
      {"Vexo", "TOKEN", -1, ""},     {"Other", "UUID", 0, "wrong"},
      {"Vexo", "UUI", -1, ""},       {"Missing", "UUID", -1, ""},
      {"Vexo", "EMPTY", 0, "   \n"},
  };
  for (const auto& c : cases) {
    char out[100] = "";
    EXPECT_EQ(GetConfigValue("/DeviceInfo/device.conf", c.section, c.key, out, sizeof out), c.rc)
        << c.key;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.value) << c.key;
    }
  }
  char out[8];
  EXPECT_EQ(GetConfigValue("/DeviceInfo/none.conf", "Vexo", "UUID", out, sizeof out), -1);
  EXPECT_EQ(GetConfigValue("/DeviceInfo/device.conf", "Vexo", "AUTHKEY", out, sizeof out), 0);
  EXPECT_STREQ(out, "key val");  // cut to the caller's buffer
}

TEST_F(ConfigTest, RoomAndPushFiles) {
  // 77 is a marker: a failed read must leave the caller's value alone.
  int32_t v = 77;
  EXPECT_EQ(RoomInfoExists(), -1);
  EXPECT_EQ(ReadRoomInfo(&v), -1);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(WriteRoomInfo(10030001), 0);
  EXPECT_EQ(Read(ROOM_INFO_PATH), "10030001");  // no line end
  EXPECT_EQ(ReadRoomInfo(&v), 0);
  EXPECT_EQ(v, 10030001);
  EXPECT_EQ(WritePushInfo(3000), 0);
  EXPECT_EQ(ReadPushInfo(&v), 0);
  EXPECT_EQ(v, 3000);
  std::filesystem::remove(root_ + PUSH_INFO_PATH);
  // With the file gone the read still succeeds: it yields 100 and writes that default back to
  // disk.
  EXPECT_EQ(ReadPushInfo(&v), 0);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(Read(PUSH_INFO_PATH), "100");
  std::filesystem::create_directories(root_ + "/etc");
  EXPECT_EQ(WriteFwVersion(), 0);
  // The explicit length keeps the terminator in the comparison: six characters plus the NUL the
  // file also holds.
  EXPECT_EQ(Read(FW_CONF_PATH), std::string("1.2.11\0", 7));
}

TEST_F(ConfigTest, ChannelNames) {
  LoadChannelConf();
  EXPECT_STREQ(gChannelName[0], "Door 1");
  EXPECT_STREQ(gChannelName[1], "Door 2");
  EXPECT_EQ(Read(CHANNEL_CONF_PATH), "Door 1\nDoor 2\n");
  // A file with one line leaves door 2 empty; neither the default nor the earlier name survives
  // the load.
  Write(CHANNEL_CONF_PATH, "Front\n");
  LoadChannelConf();
  EXPECT_STREQ(gChannelName[0], "Front");
  EXPECT_STREQ(gChannelName[1], "");
  // A long name is cut at 30 bytes without splitting a character ("é" is two bytes).
  std::string long_name = std::string(29, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(SetChannelName(1, long_name.c_str()), 0);
  EXPECT_EQ(std::string(gChannelName[1]), std::string(29, 'a'));
  // Names are stored one per line, so a line end inside door 1's name would push door 2's name
  // down a line. The reload below proves both came back from disk.
  EXPECT_EQ(SetChannelName(0, "Back\nyard"), 0);
  LoadChannelConf();
  EXPECT_STREQ(gChannelName[0], "Back yard");
  EXPECT_EQ(std::string(gChannelName[1]), std::string(29, 'a'));
  EXPECT_EQ(SetChannelName(2, "x"), -1);
}

// "device.bin" made by the openssl command line as the factory would make it.
TEST_F(ConfigTest, DeviceBinDecipheredWithTheConfiguredKey) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SetDeviceInfoKey(key);
  // Each 64-byte block is enciphered on its own, from the same IV.
  std::string plain(64, '\0'), plain2(64, '\0');
  plain.replace(0, 8, "uuid-123");
  plain2.replace(0, 10, "secret-key");
  Write("/DeviceInfo/b1", plain);
  Write("/DeviceInfo/b2", plain2);
  // The key is the same eight bytes as above. Without -nopad each 64-byte input would grow by a
  // padding block, and the second record would no longer start at byte 64.
  const std::string openssl =
      "openssl enc -des-cbc -provider legacy -provider default -nopad -K 0102030405060708 -iv "
      "70626e6b75647679 -in " +
      root_ + "/DeviceInfo/";
  // Two separate runs restart the chaining at the IV; one run over all 128 bytes would chain the
  // second record to the first.
  const std::string cmd = openssl + "b1 -out " + root_ + "/DeviceInfo/e1 && " + openssl +
                          "b2 -out " + root_ + "/DeviceInfo/e2 && cat " + root_ +
                          "/DeviceInfo/e1 " + root_ + "/DeviceInfo/e2 > " + root_ +
                          "/DeviceInfo/device.bin";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // 64 bytes of record plus a terminator.
  char uuid[65], auth[65];
  ASSERT_EQ(ReadDeviceBin(uuid, sizeof uuid, auth, sizeof auth), 0);
  EXPECT_STREQ(uuid, "uuid-123");
  EXPECT_STREQ(auth, "secret-key");
  uint8_t enc[64], dec[64];
  ASSERT_EQ(EncryptDeviceInfo(reinterpret_cast<const uint8_t*>(plain.data()), enc, 64), 1);
  ASSERT_EQ(DecryptDeviceInfo(enc, dec, 64), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), 8), "uuid-123");
  EXPECT_EQ(DecryptDeviceInfo(enc, dec, 63), 0);  // not whole blocks
  Write("/DeviceInfo/device.bin", "short");
  EXPECT_EQ(ReadDeviceBin(uuid, sizeof uuid, auth, sizeof auth), -1);
}

TEST_F(ConfigTest, AesHelpersRoundTrip) {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  uint8_t in[32], enc[32], dec[32];
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ. They span two AES
  // blocks, which brings the chaining into play.
  for (int i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(AesCbcEncrypt(in, key, enc, 32), 1);
  ASSERT_EQ(AesCbcDecrypt(enc, key, dec, 32), 1);
  EXPECT_EQ(std::memcmp(in, dec, 32), 0);
  EXPECT_EQ(AesCbcEncrypt(in, nullptr, enc, 32), 0);
}

TEST_F(ConfigTest, KeyValueFileReplacesOnlyExistingKeys) {
  Write("/etc/kv.conf", "# comment\n a = 1 \nnoequals\nb=two\n\n");
  char out[16] = "";
  EXPECT_EQ(ReadKeyValue("b", out, sizeof out, "/etc/kv.conf"), 0);
  EXPECT_STREQ(out, "two");
  // Writing an absent key reports success and adds nothing, yet the file is rewritten: the
  // comment, the line without "=" and the blank line go, and " a = 1 " becomes "a=1".
  EXPECT_EQ(WriteKeyValue("c", "3", "/etc/kv.conf"), 0);
  EXPECT_EQ(Read("/etc/kv.conf"), "a=1\nb=two\n");
  EXPECT_EQ(WriteKeyValue("a", "9", "/etc/kv.conf"), 0);
  EXPECT_EQ(Read("/etc/kv.conf"), "a=9\nb=two\n");
  // A missing file gives 1 here, not the -1 of GetConfigValue.
  EXPECT_EQ(ReadKeyValue("a", out, sizeof out, "/etc/none.conf"), 1);
}
