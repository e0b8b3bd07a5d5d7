// The cloud's "pic" event trigger (MQTT 307) as the phone sees it: a device-linkage notification
// with the trigger's "ext" and the picture, through the whole double.
#include "camera/cloud_storage/cs_internal.h"
#include "log_capture.h"
#include "notify_fixture.h"
#include "tiny_jpeg.h"

namespace {

using namespace notifyfix;

void cs_trigger_tiny_snapshot(char* buf, int32_t* len) {
  std::memcpy(buf, kTinyJpeg, sizeof kTinyJpeg);
  *len = (int32_t)sizeof kTinyJpeg;
}

class CsTrigger : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    camera::cs::CLOUD_STORAGE_CTX_S& c = camera::cs::ctx();
    c.inited = 1;
    c.enable = 1;
    c.store_type = E_CLOUD_STORE_EVENT;
    vexo_ipc_cloud_storage_set_snapshot_cb(cs_trigger_tiny_snapshot);
  }
  void TearDown() override {
    vexo_ipc_cloud_storage_set_snapshot_cb(nullptr);
    camera::cs::ctx().inited = 0;
    camera::cs::ctx().enable = 0;
    camera::cs::ctx().store_type = E_CLOUD_STORE_ALL;
    NotifyTest::TearDown();
  }
};

TEST_F(CsTrigger, PicSendsADeviceLinkageNotificationWithItsExtAndPicture) {
  __cloud_storage_iot_event_trigger_callback("pic", 10, R"({"sourceId":"x1"})");
  std::string text;
  ASSERT_TRUE(gwtest::wait_until(
      [&] {
        Events e(events());
        for (const Seen& s : e.list)
          if (s.kind == "dp" && str(s.item, "text").find("\"ext\"") != std::string::npos)
            text = str(s.item, "text");
        return !text.empty();
      },
      20000));
  EXPECT_NE(text.find(R"("ext":{"sourceId":"x1"})"), std::string::npos) << text;
  // The same type and "with" as every other notification.
  EXPECT_NE(text.find(R"("type":"image","with":"resources")"), std::string::npos) << text;
  EXPECT_EQ(__no_event_in_list(), 1);  // a picture only: no cloud event
}

// "pic_v" asks for a cloud event with its picture: without a storage order none of it is
// carried out, the picture neither. "pic" alone needs no order and still goes out.
TEST_F(CsTrigger, WithoutAnOrderPicVSendsNothingAndPicStillSends) {
  camera::cs::ctx().store_type = E_CLOUD_STORE_NONE;
  LogCapture log;
  __cloud_storage_iot_event_trigger_callback("pic_v", 10, R"({"sourceId":"v1"})");
  ASSERT_TRUE(
      gwtest::wait_until([&] { return !log.find("free cloud_storage_iot_event").empty(); }, 20000));
  EXPECT_NE(log.find("cloud storage type error"), "");
  __cloud_storage_iot_event_trigger_callback("pic", 10, R"({"sourceId":"p1"})");
  std::vector<std::string> texts;
  auto sent = [&](const char* id) {
    for (const std::string& t : texts)
      if (t.find(id) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(gwtest::wait_until(
      [&] {
        Events e(events());
        for (const Seen& s : e.list)
          if (s.kind == "dp") texts.push_back(str(s.item, "text"));
        return sent("\"p1\"");
      },
      20000));
  EXPECT_FALSE(sent("\"v1\""));
  EXPECT_EQ(__no_event_in_list(), 1);
}

// With an order but no free entry in the event list, "pic_v" ends there too: no picture.
TEST_F(CsTrigger, PicVWithAFullEventListSendsNothing) {
  const uint32_t now = (uint32_t)time(nullptr);
  int filled = 0;
  while (__add_event_to_list(0, now, now + 60, nullptr) >= 0) filled++;
  ASSERT_GT(filled, 0);
  LogCapture log;
  __cloud_storage_iot_event_trigger_callback("pic_v", 10, R"({"sourceId":"f1"})");
  ASSERT_TRUE(
      gwtest::wait_until([&] { return !log.find("free cloud_storage_iot_event").empty(); }, 20000));
  EXPECT_NE(log.find("fail to add event"), "");
  __reset_event_list();
  // The next notification that goes out is a later "pic": had f1's picture been sent, it would
  // have gone first.
  __cloud_storage_iot_event_trigger_callback("pic", 10, R"({"sourceId":"f2"})");
  std::vector<std::string> texts;
  ASSERT_TRUE(gwtest::wait_until(
      [&] {
        texts.clear();
        Events e(events());
        for (const Seen& s : e.list)
          if (s.kind == "dp") texts.push_back(str(s.item, "text"));
        for (const std::string& t : texts)
          if (t.find("\"f2\"") != std::string::npos) return true;
        return false;
      },
      20000));
  for (const std::string& t : texts) EXPECT_EQ(t.find("\"f1\""), std::string::npos) << t;
}

}  // namespace
