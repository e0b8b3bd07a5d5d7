// The capability document as the cloud double receives it: the upload's "skill" string parsed a
// second time, members in the cloud's order, withdrawn and unknown skills, and the 1024-byte edge.
#include <gtest/gtest.h>

#include <string>

#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"
#include "camera/skills/skills.h"
#include "camera_cloud_fixture.h"
#include "log_capture.h"

namespace {

int raw_skill(std::string text) {
  return vexo_ipc_skill_enable(E_SKILL_CLOUD_GW_RAW, text.data());
}

struct Skills : ::testing::Test {
  static camfix::CloudAndStore* env;
  static void SetUpTestSuite() {
    env = new camfix::CloudAndStore;
    ASSERT_TRUE(env->start());
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    camera::rb::reset_all_channels_for_tests();
    ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 2, nullptr), 0);
    ASSERT_EQ(vexo_ipc_ring_buffer_init(1, 512, 25, 2, nullptr), 0);
    uint32_t zero = 0;
    for (int id = 0; id < E_SKILL_MAX; ++id)
      if (id != E_SKILL_CLOUD_GW_RAW) vexo_ipc_skill_enable(static_cast<IPC_SKILL_E>(id), &zero);
    raw_skill("");
    env->dbl.post("/camera/skills", R"({"clear":true})");
  }
  void TearDown() override { camera::rb::reset_all_channels_for_tests(); }

  // Uploads and returns what the double received: {"text", "doc", "order"} or {"error"}; null
  // when nothing came.
  static cJSON* upload() {
    vexo_ipc_upload_skills();
    cJSON* r = cJSON_Parse(env->dbl.post("/camera/skills", R"({"clear":true})").c_str());
    cJSON* list = cJSON_GetObjectItem(r, "skills");
    cJSON* one =
        cJSON_GetArraySize(list) == 1 ? cJSON_Duplicate(cJSON_GetArrayItem(list, 0), 1) : nullptr;
    cJSON_Delete(r);
    return one;
  }
  static std::string text_of(cJSON* item) {
    cJSON* t = cJSON_GetObjectItem(item, "text");
    return cJSON_IsString(t) ? t->valuestring : "<none>";
  }
};
camfix::CloudAndStore* Skills::env = nullptr;

TEST_F(Skills, DocumentAsTheCloudReadsIt) {
  cJSON* got = upload();
  ASSERT_NE(got, nullptr);
  // On the wire the body is {"skill":"{\"sdk_version\":\"4.8.10\",\"video_num\":2}"}.
  EXPECT_EQ(text_of(got), R"({"sdk_version":"4.8.10","video_num":2})");
  cJSON_Delete(got);

  uint32_t one = 1, three = 3, zero = 0;
  vexo_ipc_skill_enable(E_SKILL_P2P, &three);
  vexo_ipc_skill_enable(E_SKILL_WEBRTC, &one);
  vexo_ipc_skill_enable(E_SKILL_CLOUD_STORAGE, &one);
  vexo_ipc_skill_enable(E_SKILL_DOORBELL_STORAGE, &one);
  vexo_ipc_skill_enable(E_SKILL_CLOUD_GW, &one);
  vexo_ipc_skill_enable(E_SKILL_LOCAL_STORAGE, &one);
  // The raw text comes escaped, as the cloud-gateway streamer writes it.
  raw_skill(R"(\"gw\":{\"url\":\"wss://x\",\"q\":\"a\\\"b\"})");
  LogCapture log(LOG_LEVEL_ERR);
  EXPECT_EQ(vexo_ipc_skill_enable(static_cast<IPC_SKILL_E>(10), &one), 0);  // only logged
  EXPECT_FALSE(log.find("unknown skill(10)").empty());
  vexo_ipc_skill_enable(E_SKILL_LOCAL_STORAGE, &zero);  // withdrawn
  got = upload();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(text_of(got), R"({"sdk_version":"4.8.10","cloudGW":1,"cloudStorage":1,)"
                          R"("doorbellStorage":1,"webrtc":1,"p2p":3,"video_num":2,)"
                          R"("gw":{"url":"wss://x","q":"a\"b"}})");
  EXPECT_EQ(cJSON_GetObjectItem(got, "error"), nullptr);  // the double parsed it twice
  cJSON_Delete(got);
}

TEST_F(Skills, TheDocumentMustFitIn1024EscapedBytes) {
  char buf[1024];
  uint32_t used = 1000;
  EXPECT_EQ(__fill_skills("0123456789012345678901", 22, buf, &used), 0);  // 1022: fits
  EXPECT_EQ(used, 1022u);
  EXPECT_EQ(__fill_skills("x", 1, buf, &used), 0);   // 1023
  EXPECT_EQ(__fill_skills("x", 1, buf, &used), -2);  // would reach 1024
  EXPECT_EQ(used, 1023u);

  // The raw text is taken as it comes (already escaped): the longest one, 512 characters, fits
  // beside every other skill; one more character is refused when it is set.
  uint32_t one = 1;
  for (int id = 0; id < E_SKILL_MAX; ++id)
    if (id != E_SKILL_CLOUD_GW_RAW) vexo_ipc_skill_enable(static_cast<IPC_SKILL_E>(id), &one);
  const std::string longest = R"(\"x\":\")" + std::string(512 - 10, 'v') + R"(\")";
  ASSERT_EQ(longest.size(), 512u);
  ASSERT_EQ(raw_skill(longest), 0);
  cJSON* got = upload();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(got, "error"), nullptr) << text_of(got);
  cJSON_Delete(got);
  EXPECT_EQ(raw_skill(longest + "x"), -2);  // over 512
}

}  // namespace
