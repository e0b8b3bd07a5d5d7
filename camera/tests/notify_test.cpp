// Notifications end to end against the cloud double: the door press, motion and generic events as
// the double receives them (MQTT 43 through the envelope, PUTs whose signatures the store checks,
// data points whose pictures it fetches, decrypts and decodes), the rate, size and retry rules on
// the injected clock, the store configuration's life, and what reaches the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "cloud/http/http_driver.h"
#include "notify_fixture.h"
#include "tiny_jpeg.h"

using namespace notifyfix;

namespace {

const char* kPic = reinterpret_cast<const char*>(kTinyJpeg);
const uint32_t kPicLen = sizeof kTinyJpeg;

std::string files_path(const cJSON* dp, int i) {
  cJSON* f = cJSON_GetArrayItem(cJSON_GetObjectItem(dp, "files"), i);
  return str(f, "path");
}

// The message text with each key replaced by "KEY", and the keys seen.
std::string without_keys(const std::string& text, std::vector<std::string>* keys = nullptr) {
  // A key is 16 lower-case hex digits in quotes right before a closing bracket, that is, the last
  // member of a file entry: ["/detect/5.jpeg","0123456789abcdef"] becomes
  // ["/detect/5.jpeg","KEY"]. Keys in any other place stay in the text.
  static const std::regex key("\"([0-9a-f]{16})\"\\]");
  std::string out;
  auto it = std::sregex_iterator(text.begin(), text.end(), key);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    if (keys) keys->push_back((*it)[1]);
    out += text.substr(last, (size_t)it->position(1) - last) + "KEY";
    last = (size_t)(it->position(1) + it->length(1));
  }
  return out + text.substr(last);
}

using NotifyE2e = NotifyTest;

TEST_F(NotifyE2e, DoorPressGoesOutAs43ThenThePictureThenItsUrlAs154) {
  // The SDK clock stands still between calls of at(), so the time read here is the very second
  // that the notification puts in its file name.
  const uint32_t t = clock_utc();
  ASSERT_EQ(vexo_ipc_notify_door_bell_press_generic(0, kPic, kPicLen, 1), 0);
  Events e(events());
  // Must stop the test on a mismatch: first() returns null for a kind that is not there, and its
  // result is used unchecked from here on.
  ASSERT_EQ(e.kinds(), "mqtt43 put dp154") << cJSON_Print(e.root);

  const std::string ts = std::to_string(t);
  const cJSON* mq = e.first("mqtt43")->item;
  EXPECT_EQ(str(mq, "data.etype"), "doorbell");
  EXPECT_EQ(str(mq, "data.devId"), "gw1");
  EXPECT_EQ(str(mq, "data.filename"), ts + ".jpeg");
  EXPECT_EQ(str(mq, "data.time"), ts);
  EXPECT_TRUE(std::regex_match(str(mq, "data.edata"), std::regex("[0-9a-f]+" + ts)));

  EXPECT_EQ(str(e.first("put")->item, "path"), "/detect/" + ts + ".jpeg");
  EXPECT_EQ(str(e.first("put")->item, "status"), "200");

  // The URL names the same object, signed for a minute; the store hands the same picture back.
  const cJSON* dp = e.first("dp", 154)->item;
  const std::string url = str(dp, "url");
  EXPECT_EQ(url.rfind("https://bucket.store.test/detect/" + ts + ".jpeg?X-Amz-Security-Token=", 0),
            0u)
      << url;
  EXPECT_NE(url.find("&X-Amz-Expires=60&"), std::string::npos);
  EXPECT_EQ(str(dp, "get.status"), "200");
  EXPECT_EQ(str(dp, "get.same_as_stored"), "true");
  EXPECT_EQ(str(dp, "get.jpeg.width"), "32");

  // A GET over TLS from here, as the phone makes it, gets the picture byte for byte.
  std::vector<uint8_t> buf(64 * 1024);
  HTTP_PIC_S pic{0, buf.data(), (uint32_t)buf.size(), 0};
  ASSERT_EQ(http_get_pic(url.c_str(), &pic), 0);
  ASSERT_EQ(pic.size, kPicLen);
  EXPECT_EQ(memcmp(buf.data(), kTinyJpeg, kPicLen), 0);
}

TEST_F(NotifyE2e, MotionStoresTheEncryptedPictureAndReports115WithItsKey) {
  // Motion is limited to one a minute, and the tests that send it start at offsets of their own,
  // 5000, 10000, 30000 and 40000 s, so that none falls into another's minute.
  at(5000);
  const std::string ts = std::to_string(clock_utc());
  ASSERT_EQ(vexo_ipc_notify_motion_detect(kPic, kPicLen, 1), 0);
  Events e(events());
  ASSERT_EQ(e.kinds(), "put dp115") << cJSON_Print(e.root);
  const cJSON* dp = e.first("dp", 115)->item;
  std::vector<std::string> keys;
  EXPECT_EQ(without_keys(str(dp, "text"), &keys),
            R"({"v":"3.0","bucket":"bucket","files":[["/detect/)" + ts + R"(.jpeg","KEY"]]})");
  ASSERT_EQ(keys.size(), 1u);
  const cJSON* file = cJSON_GetArrayItem(cJSON_GetObjectItem(dp, "files"), 0);
  EXPECT_EQ(str(file, "decrypted"), "true") << cJSON_Print(file);
  EXPECT_EQ(str(file, "jpeg.height"), "24");
  // What the store keeps is not the picture, and its IV (in clear in the head) is not the key.
  std::string obj = dbl->post("/store/object", R"({"path":"/detect/)" + ts + R"(.jpeg"})");
  cJSON* o = cJSON_Parse(obj.c_str());
  std::string stored;
  sdk_base64_decode(str(o, "b64").c_str(), str(o, "b64").size(), stored);
  cJSON_Delete(o);
  // The object must be at least 64 bytes longer than the picture, which leaves room for the head.
  // From byte 4 on the head holds the IV as 16 hex characters; a shorter object might have nothing
  // to cut there.
  ASSERT_GE(stored.size(), 64u + kPicLen);
  EXPECT_EQ(stored.find(std::string(kPic, 64)), std::string::npos);
  const std::string iv = stored.substr(4, 16);
  EXPECT_TRUE(std::regex_match(iv, std::regex("[0-9a-f]{16}"))) << iv;
  EXPECT_NE(iv, keys[0]);
}

// All three events are sent at the same clock second: unlike motion they have no minute to wait
// for. The whole text is compared, so a change in the order of its members fails as well as a
// change in a value.
TEST_F(NotifyE2e, HumanConnectedAndUnconnectedEventsReport185InMemberOrder) {
  struct Case {
    IPC_NOTIFY_EVENT_E event;
    const char* cmd;
  } cases[] = {{NOTIFICATION_NAME_HUMAN, "ipc_human"},
               {NOTIFICATION_NAME_CALL_ACCEPT, "ipc_connected"},
               {NOTIFICATION_NAME_CALL_NOT_ACCEPT, "ipc_unconnected"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const std::string ts = std::to_string(clock_utc());
    ASSERT_EQ(vexo_ipc_notify_with_event(kPic, kPicLen, NOTIFICATION_CONTENT_JPEG, c.event), 0);
    Events e(events());
    ASSERT_EQ(e.kinds(), "put dp185") << cJSON_Print(e.root);
    const cJSON* dp = e.first("dp", 185)->item;
    EXPECT_EQ(without_keys(str(dp, "text")),
              R"({"v":"3.0","bucket":"bucket","cmd":")" + std::string(c.cmd) +
                  R"(","type":"image","with":"resources","files":[["/detect/)" + ts +
                  R"(.jpeg","KEY"]]})");
    EXPECT_EQ(str(cJSON_GetArrayItem(cJSON_GetObjectItem(dp, "files"), 0), "jpeg.width"), "32");
  }
}

TEST_F(NotifyE2e, ExtraAndPaddingMembersComeBeforeTheCommandAsJson) {
  // The items follow the struct in the same block, so the size must be the header plus one entry
  // per count; calloc leaves every member that is not set below at zero.
  auto* n = static_cast<IPC_NOTIFY_GENERIC_S*>(
      calloc(1, sizeof(IPC_NOTIFY_GENERIC_S) + sizeof(IPC_NOTIFY_CONTENT_S)));
  n->count = 1;
  n->event = NOTIFICATION_NAME_MESSAGE;
  n->extra = R"("msg":"say \"hi\"")";
  strcpy(n->type, "video");
  strcpy(n->with, "resources");
  n->items[0] = {kTinyJpeg, kPicLen, "", NOTIFICATION_CONTENT_JPEG};
  auto* pad = static_cast<IPC_NOTIFY_PADDING_S*>(
      calloc(1, sizeof(IPC_NOTIFY_PADDING_S) + 3 * sizeof(IPC_NOTIFY_PADDING_ITEM_S)));
  pad->count = 3;
  // The number picks the member's name: 0 is power and 1 is temperature. 7 has no name here, and
  // that entry is left out without failing the call.
  pad->items[0] = {0, "80"};
  pad->items[1] = {7, "skipped"};
  pad->items[2] = {1, "21.5"};
  ASSERT_EQ(vexo_ipc_notify_generic_with_padding(n, pad), 0);
  EXPECT_STREQ(n->extra, R"("msg":"say \"hi\"")");  // the caller's text is back
  Events e(events());
  ASSERT_EQ(e.kinds(), "put dp185");
  // The first 140 characters end inside the "with" member. That covers the order of all the
  // members before it and leaves out the file list, whose path and key change from run to run.
  EXPECT_EQ(
      without_keys(str(e.first("dp", 185)->item, "text")).substr(0, 140),
      std::string(
          R"({"v":"3.0","bucket":"bucket","msg":"say \"hi\"","padding":{"power":"80","temperature":"21.5"},"cmd":"ipc_leave_msg","type":"video","with":"resources","files":)")
          .substr(0, 140));
  // Extra text that is not JSON members is refused, not pasted into the report.
  n->extra = R"("a":1,"b)";
  EXPECT_EQ(vexo_ipc_notify_generic(n), -2);
  free(pad);
  free(n);
}

// One step of the rules table: a call at a clock offset with the store's answers scripted, and
// what the double then saw.
struct Step {
  const char* what;
  int64_t at;
  const char* store_statuses;  // what the store answers instead of checking, in order; 0 = check
  std::function<int()> call;
  int result;
  const char* seen;
};

// The buffer is never smaller than the picture, so the copy fits whatever size is asked for; size
// itself goes to the call unchanged, which lets a row hit the limit to the byte.
int motion(uint32_t size = kPicLen) {
  std::vector<char> pic(std::max(size, kPicLen), 0);
  memcpy(pic.data(), kPic, kPicLen);  // a JPEG with trailing bytes is still one
  return vexo_ipc_notify_motion_detect(pic.data(), size, 1);
}
int notify_doorbell() {
  return vexo_ipc_notify_door_bell_press_generic(0, kPic, kPicLen, 1);
}
int notify_event(IPC_NOTIFY_EVENT_E ev) {
  return vexo_ipc_notify_with_event(kPic, kPicLen, NOTIFICATION_CONTENT_JPEG, ev);
}
// A JPEG item and a PNG item (the names tell them apart in the store).
int two_items() {
  auto* n = static_cast<IPC_NOTIFY_GENERIC_S*>(
      calloc(1, sizeof(IPC_NOTIFY_GENERIC_S) + 2 * sizeof(IPC_NOTIFY_CONTENT_S)));
  n->count = 2;
  n->event = NOTIFICATION_NAME_HUMAN;
  strcpy(n->type, "image");
  strcpy(n->with, "resources");
  n->items[0] = {kTinyJpeg, kPicLen, "", NOTIFICATION_CONTENT_JPEG};
  // The same bytes as the first item: the kind only changes the name in the store, .png instead of
  // .jpeg, and nothing here needs a real PNG.
  n->items[1] = {kTinyJpeg, kPicLen, "", NOTIFICATION_CONTENT_PNG};
  int r = vexo_ipc_notify_generic(n);
  free(n);
  return r;
}

// The rows build on each other through the rate limit. Refused motions do not extend the wait:
// sent at b, refused at b + 30 and b + 59, it goes at b + 60. A motion that is too large does not
// start a new wait either, as the one of 153600 bytes goes at the same second.
TEST_F(NotifyE2e, RateSizeAndRetryRulesOnTheInjectedClock) {
  const int64_t b = 10000;  // past anything an earlier test left in the rate limits
  // Uploads get a fixed number of tries: two for a motion, three for a doorbell and for an item of
  // the generic call. With two items, [500,500,500] is used up by the first and the fourth PUT
  // stores the second, which is reported alone. [0,500,500,500] lets the first through and fails
  // the last, and then no report goes out although one picture is stored.
  const Step steps[] = {
      {"motion", b, "", [] { return motion(); }, 0, "put dp115"},
      {"motion 30 s later is refused", b + 30, "", [] { return motion(); }, -1, ""},
      {"motion 59 s after is refused", b + 59, "", [] { return motion(); }, -1, ""},
      {"motion 60 s after goes", b + 60, "", [] { return motion(); }, 0, "put dp115"},
      {"motion of 153601 bytes is refused", b + 200, "", [] { return motion(153601); }, -2, ""},
      {"motion of 153600 bytes goes", b + 200, "", [] { return motion(153600); }, 0, "put dp115"},
      {"motion whose first upload fails goes on the second", b + 300, "[500]",
       [] { return motion(); }, 0, "put put dp115"},
      {"motion whose two uploads fail reports nothing", b + 400, "[500,500]",
       [] { return motion(); }, NOTIFY_ERR_PUT, "put put"},
      {"doorbell tries its upload three times", b + 400, "[500,500]", notify_doorbell, 0,
       "mqtt43 put put put dp154"},
      {"doorbell whose three uploads fail reports no URL", b + 400, "[500,500,500]",
       notify_doorbell, NOTIFY_ERR_PUT, "mqtt43 put put put"},
      {"ringing kind 1 without a picture only publishes", b + 400, "",
       [] { return vexo_ipc_notify_door_bell_press_generic(1, nullptr, 0, 0); }, 0, "mqtt43"},
      {"doorbell is not rate limited", b + 401, "", notify_doorbell, 0, "mqtt43 put dp154"},
      {"event 0 goes", b + 500, "", [] { return notify_event(NOTIFICATION_NAME_MOTION); }, 0,
       "put dp185"},
      {"event 0 30 s later is refused", b + 530, "",
       [] { return notify_event(NOTIFICATION_NAME_MOTION); }, -1, ""},
      {"other events are not limited", b + 530, "",
       [] { return notify_event(NOTIFICATION_NAME_HUMAN); }, 0, "put dp185"},
      {"event 23 is refused", b + 530, "", [] { return notify_event(NOTIFICATION_NAME_NUM); }, -2,
       ""},
      {"a first item failing three times leaves the second", b + 600, "[500,500,500]", two_items, 0,
       "put put put put dp185"},
      {"the last item failing drops the first", b + 700, "[0,500,500,500]", two_items,
       NOTIFY_ERR_PUT, "put put put put"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    at(s.at);
    if (*s.store_statuses)
      dbl->post("/store/fault", std::string("{\"statuses\":") + s.store_statuses + "}");
    EXPECT_EQ(s.call(), s.result);
    Events e(events());
    EXPECT_EQ(e.kinds(), s.seen) << cJSON_Print(e.root);
    // The row is found by the words in its name, so they must stay in step with this text.
    if (std::string(s.what).find("first item failing") != std::string::npos) {
      const cJSON* dp = e.first("dp", 185) ? e.first("dp", 185)->item : nullptr;
      ASSERT_TRUE(dp);
      EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dp, "files")), 1);
      EXPECT_EQ(files_path(dp, 0), "/detect/" + std::to_string(clock_utc()) + ".png");
    }
  }
}

// Each row starts from the configuration that an earlier one loaded: the one from 0 serves until
// 599 and is replaced at 600. At 700 it is only 100 s old, but the failed PUT forces a new load.
// The one loaded at 1300 with a life of 30 s ends at 1330, so 1331 loads again, and that one lasts
// until 1361 and still serves at 1340.
TEST_F(NotifyE2e, StoreConfigurationLivesTenMinutesUnlessAnUploadFailsOrItExpires) {
  struct Step {
    const char* what;
    int64_t at;
    int expires_in;  // what the cloud hands out from now on
    const char* store_statuses;
    int loads;  // configuration requests the notification made
  } steps[] = {
      {"first upload loads", 0, 3600, "", 1},
      {"599 s later it is reused", 599, 3600, "", 0},
      {"600 s later it is loaded again", 600, 3600, "", 1},
      {"a failed upload loads it again before the retry", 700, 3600, "[500]", 1},
      {"loaded with a short life", 1300, 30, "", 1},
      {"past its expiration it is loaded again", 1331, 30, "", 1},
      {"inside its new life it is reused", 1340, 3600, "", 0},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    at(20000 + s.at);
    dbl->post("/notify/config", "{\"expiresIn\":" + std::to_string(s.expires_in) + "}");
    if (*s.store_statuses)
      dbl->post("/store/fault", std::string("{\"statuses\":") + s.store_statuses + "}");
    const int before = config_requests();
    // A doorbell, because a motion at 600 s would be refused so soon after the one at 599 s.
    EXPECT_EQ(notify_doorbell(), 0);
    EXPECT_EQ(config_requests() - before, s.loads);
  }
}

TEST_F(NotifyE2e, KindsTheStoreDoesNotTakeAreRefusedWithoutAnUpload) {
  auto item = [](IPC_NOTIFY_CONTENT_TYPE_E type) {
    auto* n = static_cast<IPC_NOTIFY_GENERIC_S*>(
        calloc(1, sizeof(IPC_NOTIFY_GENERIC_S) + sizeof(IPC_NOTIFY_CONTENT_S)));
    n->count = 1;
    n->event = NOTIFICATION_NAME_MESSAGE;
    strcpy(n->type, "audio");
    strcpy(n->with, "resources");
    n->items[0] = {kTinyJpeg, kPicLen, "0123456789abcdef", type};
    int r = vexo_ipc_notify_generic(n);
    free(n);
    return r;
  };
  // msg_type is what the store configuration allows: in these rows 1 turns down audio and MP4, 2
  // takes audio and turns down JPEG, and 4 takes MP4. A refused item leaves neither a PUT nor a
  // report.
  struct Case {
    int msg_type;
    IPC_NOTIFY_CONTENT_TYPE_E type;
    int result;
    const char* seen;
  } cases[] = {
      {1, NOTIFICATION_CONTENT_AUDIO, NOTIFY_ERR_NOT_ALLOWED, ""},
      {1, NOTIFICATION_CONTENT_MP4, NOTIFY_ERR_NOT_ALLOWED, ""},
      {2, NOTIFICATION_CONTENT_JPEG, NOTIFY_ERR_NOT_ALLOWED, ""},
      {2, NOTIFICATION_CONTENT_AUDIO, 0, "put dp185"},
      {4, NOTIFICATION_CONTENT_MP4, 0, "put dp185"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_type) + " " + std::to_string(c.type));
    dbl->post("/notify/config", "{\"msgType\":" + std::to_string(c.msg_type) + "}");
    // Drops the cached configuration; otherwise the msgType just set would not be read until the
    // old one ran out.
    notify_cfg_forget();
    EXPECT_EQ(item(c.type), c.result);
    Events e(events());
    EXPECT_EQ(e.kinds(), c.seen);
    if (c.result == 0) {  // media and audio go as the caller encrypted them, with its key
      const cJSON* dp = e.first("dp", 185)->item;
      EXPECT_NE(str(dp, "text").find(R"(","0123456789abcdef"]])"), std::string::npos);
    }
  }
}

// The output is a plain function without a context argument, so the lines live at file scope; the
// gateway's threads write to them, hence the lock.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void capture(const char* line) {
  std::lock_guard<std::mutex> lk(g_lines_mu);
  g_lines.emplace_back(line);
}

TEST_F(NotifyE2e, NoKeyTokenOrSignatureReachesALogLine) {
  const std::string sk = "sk-5ecret-Wp2", token = "tok-5ecret/Zq9";
  int32_t level = 0;
  log_get_level(&level);
  log_set_level(LOG_LEVEL_TRACE);
  // The part of the token before its slash: it is in both forms of the token used below, and URL
  // encoding leaves it as it is, so it is found in an encoded URL as well.
  std::vector<std::string> secrets = {sk, "tok-5ecret"};
  {
    log_add_output("capture", capture);
    // Taken off again however this part ends: the gateway's threads go on logging.
    struct Off {
      int32_t level;
      ~Off() {
        log_del_output("capture");
        log_set_level(static_cast<LOG_LEVEL_E>(level));
      }
    } off{level};
    int n = 0;
    for (const char* provider : {"s3", "oss", "azure"}) {
      SCOPED_TRACE(provider);
      const bool azure = std::string(provider) == "azure";
      dbl->post("/store/creds", std::string(R"({"provider":")") + provider + R"(","sk":")" + sk +
                                    R"(","token":")" +
                                    (azure ? "?sv=2021-08-06&sig=tok-5ecret" : token) +
                                    R"(","ak":")" + (azure ? "acct" : "AK") + R"(","endpoint":")" +
                                    (azure ? ".blob.store.test" : "store.test") + R"("})");
      notify_cfg_forget();
      // 100 s between providers keeps each motion clear of the one-minute limit.
      at(30000 + 100 * n++);
      ASSERT_EQ(notify_doorbell(), 0);
      ASSERT_EQ(motion(), 0);
      Events e(events());
      ASSERT_EQ(e.kinds(), "mqtt43 put dp154 put dp115");
      // The URL's signature and the picture key are secrets as well.
      std::string url = str(e.first("dp", 154)->item, "url");
      for (const char* p : {"X-Amz-Signature=", "Signature="}) {
        size_t at = url.find(p);
        if (at != std::string::npos) secrets.push_back(url.substr(at + strlen(p), 20));
      }
      without_keys(str(e.first("dp", 115)->item, "text"), &secrets);
    }
  }
  // The check waits until all providers are done, because the signatures and keys are known only
  // after the lines that might hold them were written.
  std::lock_guard<std::mutex> lk(g_lines_mu);
  ASSERT_GT(g_lines.size(), 50u);  // the trace level was on
  for (const std::string& line : g_lines)
    for (const std::string& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST_F(NotifyE2e, AFailedNotificationReachesTheLogService) {
  at(40000);
  ASSERT_EQ(motion(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(motion(), -1);  // the fifth refusal in a row closes it
  dbl->post("/store/fault", R"({"statuses":[500,500,500]})");
  EXPECT_EQ(notify_doorbell(), NOTIFY_ERR_PUT);
  std::string texts;
  // The log reaches the double some time after the calls return, so the reply is polled.
  ASSERT_TRUE(gwtest::wait_until([&] {
    texts = dbl->post("/notify/logseq", "{}");
    return texts.find("10:upload_err") != std::string::npos;
  })) << texts;
  // The part [^\]]* cannot cross a closing bracket, so the match stays within one entry, and
  // too_fast must be the last step in its list.
  EXPECT_TRUE(std::regex_search(
      texts, std::regex(R"(notify \| 30\.01 \| [0-9 :-]+ \| erc:0 \| \[[^\]]*1:too_fast\])")))
      << texts;
  // The upload's own steps come before the closing entry.
  EXPECT_TRUE(std::regex_search(texts, std::regex(R"(210:put_fail \| 10:upload_err\])"))) << texts;
}

}  // namespace
