// The identity the gateway takes from each shape of DeviceInfo/device.conf in
// tests/device_conf_shapes.json, the table that sim/cloud/device_conf.py is held to as well, so
// that the double is told the identity the gateway signs with.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/cloud/cloud_main.h"
#include "platform/device_root.h"

namespace {

// The table's stand-in for a NUL byte (U+2400), which a JSON text cannot carry through cJSON.
constexpr char kNulSign[] = "\xE2\x90\x80";

std::string Member(const cJSON* item, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(item, name);
  return cJSON_IsString(m) ? m->valuestring : "";
}

std::string ConfBytes(const cJSON* parts) {
  std::string text;
  const cJSON* part = nullptr;
  cJSON_ArrayForEach(part, parts) text += part->valuestring;
  for (size_t at = text.find(kNulSign); at != std::string::npos; at = text.find(kNulSign, at + 1))
    text.replace(at, sizeof kNulSign - 1, 1, '\0');
  return text;
}

TEST(DeviceConfShapes, TheGatewayTakesTheTablesIdentity) {
  std::ifstream in(std::string(GW_SOURCE_DIR) + "/tests/device_conf_shapes.json");
  ASSERT_TRUE(in);
  const std::string json((std::istreambuf_iterator<char>(in)), {});
  cJSON* doc = cJSON_Parse(json.c_str());
  ASSERT_NE(doc, nullptr);
  const cJSON* shapes = cJSON_GetObjectItemCaseSensitive(doc, "shapes");
  ASSERT_GT(cJSON_GetArraySize(shapes), 0);
  char tmpl[] = "/tmp/gw_conf_shapes_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  plat::set_device_root(root);
  std::filesystem::create_directories(root + "/DeviceInfo");
  const cJSON* shape = nullptr;
  cJSON_ArrayForEach(shape, shapes) {
    const std::string name = Member(shape, "name");
    std::ofstream(root + "/DeviceInfo/device.conf", std::ios::binary | std::ios::trunc)
        << ConfBytes(cJSON_GetObjectItemCaseSensitive(shape, "conf"));
    char uuid[26] = {0}, key[59] = {0};
    testing::internal::CaptureStdout();
    LoadCloudIdentity(uuid, key);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(uuid, Member(shape, "uuid")) << name;
    EXPECT_EQ(key, Member(shape, "auth_key")) << name;
  }
  cJSON_Delete(doc);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
