// Doorbell video messages driven through their entry points against the cloud double: real H.264
// and audio in the ring buffer, the message sent as a generic notification, read back by the
// double with its key and the IV in its header, and the video decoded by ffprobe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"
#include "camera/video_msg/video_msg.h"
#include "log_capture.h"
#include "notify_fixture.h"
#include "ss_test_env.h"
#include "tiny_jpeg.h"

using namespace notifyfix;

namespace {

constexpr int kFps = 10, kGop = 10;
const char* kVideoMsgPic = reinterpret_cast<const char*>(kTinyJpeg);

// The bitrate is the one parameter because the size of the message buffer depends on it; the rest
// matches the channels of SetUp and the clip of feed().
IPC_AV_INFO_S media(uint32_t kbps) {
  IPC_AV_INFO_S av{};
  av.channel_enable[0] = av.channel_enable[9] = 1;
  av.video_fps[0] = kFps;
  av.video_gop[0] = kGop;
  av.video_bitrate[0] = kbps;
  av.video_width[0] = 320;
  av.video_height[0] = 240;
  av.video_codec[0] = IPC_VIDEO_CODEC_H264;
  av.audio_codec[9] = IPC_AUDIO_CODEC_PCM;
  av.audio_sample[9] = 8000;
  av.audio_databits[9] = 16;
  return av;
}

bool wait_for(const std::function<bool()>& pred, int ms = 15000) {
  return gwtest::wait_until(pred, ms);
}

class VideoMsgTest : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    dbl->post("/notify/config", R"({"msgType":5})");  // pictures and video
    // The channels are process-wide, so they are reset here and again in TearDown, where the
    // message module is stopped first because it reads from them.
    camera::rb::reset_all_channels_for_tests();
    ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, kFps, 10, nullptr), 0);
    ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 128, kFps, 10, nullptr), 0);
  }
  void TearDown() override {
    vexo_ipc_video_msg_uninit();
    camera::rb::reset_all_channels_for_tests();
    NotifyTest::TearDown();
  }
  // The next frame of the clip (an IDR every kGop frames) and a packet of audio.
  void feed(int n = 1, bool audio = false) {
    const auto& clip = sstest::encoded_clip(320, 240, kFps, kGop, 2 * kGop);
    for (int i = 0; i < n; ++i, ++frame_) {
      const auto& f = clip[frame_ % clip.size()];
      vexo_ipc_ring_buffer_append_data(0, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                       f.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME,
                                       uint64_t(frame_) * 9000);
      if (audio) {
        std::vector<uint8_t> pcm(1600);  // 100 ms at 8 kHz, a quiet saw
        // Steps of two touch the low byte of each little-endian sample and leave the high byte 0,
        // so the values stay within 0 to 255.
        for (size_t k = 0; k < pcm.size(); k += 2) pcm[k] = static_cast<uint8_t>(k + frame_);
        vexo_ipc_ring_buffer_append_data(9, pcm.data(), static_cast<uint32_t>(pcm.size()),
                                         E_AUDIO_FRAME, uint64_t(frame_) * 800);
      }
    }
  }
  // Feeds whole frames until the message holds want video frames.
  bool record_until(uint32_t want, bool audio = false) {
    // The predicate does the feeding: it looks at the count first, so no frame is added once want
    // is reached. Frames come about every 5 ms, far faster than their timestamps say.
    return wait_for([&] {
      if (video_msg_frame_count() >= want) return true;
      feed(1, audio);
      uni_sleep_ms(5);
      return false;
    });
  }
  // Ends the message at the limit (the next frame is past it) and waits for its upload.
  bool finish(int64_t at_secs, bool audio = false) {
    // The time moves before any frame is fed, because the message notices its limit on a frame.
    // State 1 still takes frames; after it the loop just waits for state 0.
    at(at_secs);
    return wait_for([&] {
      if (video_msg_state() == 0) return true;
      if (video_msg_state() == 1) feed(1, audio);
      uni_sleep_ms(5);
      return false;
    });
  }
  int frame_ = 0;
};

// cJSON allocates the text, so it is copied and freed here. A failed print gives an empty string.
std::string video_msg_text(const cJSON* j) {
  char* t = cJSON_PrintUnformatted(j);
  std::string s = t ? t : "";
  cJSON_free(t);
  return s;
}

// Error output is joined to the result, so a failing tool's reason shows up in the assertion, and
// a stray warning breaks an exact comparison.
std::string video_msg_run(const std::string& cmd, int* status = nullptr) {
  return sstest::run(cmd + " 2>&1", status);
}

TEST_F(VideoMsgTest, AMessageGoesOutAsSnapshotAndMediaThatDecryptAndDecode) {
  LogCapture logs;
  IPC_AV_INFO_S av = media(1024);
  ASSERT_EQ(vexo_ipc_video_msg_init(&av, MSG_BOTH, 3), 0);
  // A second start is refused while the module runs, and the first one stays usable.
  EXPECT_EQ(vexo_ipc_video_msg_init(&av, MSG_BOTH, 3), -1);
  feed(kGop + 3, true);
  ASSERT_EQ(vexo_ipc_leave_video_msg(kVideoMsgPic, sizeof kTinyJpeg), 0);
  EXPECT_EQ(vexo_ipc_leave_video_msg(kVideoMsgPic, sizeof kTinyJpeg), -1);  // one at a time
  ASSERT_TRUE(record_until(2 * kGop, true));
  ASSERT_TRUE(finish(3, true));

  Events e(events());
  // The picture and the media are uploaded before the report that names them.
  ASSERT_EQ(e.kinds(), "put put dp185");
  const cJSON* dp = e.first("dp", 185)->item;
  EXPECT_EQ(str(dp, "message.cmd"), "ipc_leave_msg");
  EXPECT_EQ(str(dp, "message.type"), "image");
  EXPECT_EQ(str(dp, "message.with"), "resources");
  cJSON* files = cJSON_GetObjectItem(dp, "files");
  ASSERT_EQ(cJSON_GetArraySize(files), 2);
  const cJSON* jpeg = cJSON_GetArrayItem(files, 0);
  EXPECT_EQ(str(jpeg, "jpeg.width"), "32") << video_msg_text(jpeg);
  const cJSON* msg = cJSON_GetArrayItem(files, 1);
  ASSERT_NE(cJSON_GetObjectItem(msg, "header"), nullptr) << video_msg_text(msg);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(msg, "errors")), 0) << video_msg_text(msg);
  EXPECT_EQ(str(msg, "header.width"), "320");
  EXPECT_EQ(str(msg, "header.height"), "240");
  EXPECT_EQ(str(msg, "header.video_codec"), "2");
  EXPECT_EQ(str(msg, "header.audio_rate"), "8000");
  const int frames = std::stoi(str(msg, "header.video_frames"));
  EXPECT_GE(frames, 2 * kGop);
  EXPECT_GE(std::stoi(str(msg, "i_frames")), 2);
  EXPECT_GT(std::stoi(str(msg, "audio_frames")), 0);

  int status = -1;
  // -count_frames makes ffprobe decode the whole stream, so the number compared with the header is
  // of frames that really decode. The video is a bare stream without a container, hence -f h264.
  const std::string probe = video_msg_run(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 "
      "-show_entries stream=width,height,nb_read_frames -of csv=p=0 " +
          str(msg, "video"),
      &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_EQ(probe, "320,240," + std::to_string(frames) + "\n");
  const std::string pcm = video_msg_run(
      "ffmpeg -v error -f s16le -ar 8000 -ac 1 -i " + str(msg, "audio") + " -f null -", &status);
  EXPECT_EQ(status, 0) << pcm;

  // The message's key is in the report only; no log line carries it.
  std::vector<std::string> keys;
  const std::string video_msg_text = str(dp, "text");
  const size_t at = video_msg_text.find(".media\",\"");
  ASSERT_NE(at, std::string::npos) << video_msg_text;
  // The marker .media"," is 9 characters long, so the key starts 9 past it and takes 16 hex
  // digits.
  const std::string key = video_msg_text.substr(at + 9, 16);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  // Shows that the capture worked; with an empty log the search for the key would prove nothing.
  ASSERT_GT(logs.lines().size(), 20u);
  EXPECT_EQ(logs.find(key), "");
}

TEST_F(VideoMsgTest, EachMessageHasItsOwnKeyAndIvAndStartsAfterThePreviousOne) {
  IPC_AV_INFO_S av = media(1024);
  ASSERT_EQ(vexo_ipc_video_msg_init(&av, MSG_VIDEO_ONLY, 2), 0);
  // Sequence numbers wrap inside the first message: its I frame's number is above its last one's.
  camera::rb::set_channel_seq_for_tests(0, 0xFFFFFFFFu - 13);
  // The first message: the newest I frame and what follows it.
  feed(2 * kGop);
  ASSERT_EQ(vexo_ipc_leave_video_msg(kVideoMsgPic, sizeof kTinyJpeg), 0);
  ASSERT_TRUE(wait_for([] { return video_msg_frame_count() == kGop; }));
  at(2);
  frame_ = 1;  // a P frame ends it: the newest I frame is still one it holds
  ASSERT_TRUE(finish(2));
  // The second one must not start at that I frame again but at the next.
  ASSERT_EQ(vexo_ipc_leave_video_msg(kVideoMsgPic, sizeof kTinyJpeg), 0);
  uni_sleep_ms(50);
  frame_ = 0;
  ASSERT_TRUE(record_until(kGop));
  // The second message began at second 2 with a limit of 2 seconds, so it ends at 4.
  ASSERT_TRUE(finish(4));

  Events e(events());
  ASSERT_EQ(e.kinds(), "put put dp185 put put dp185");
  std::vector<const cJSON*> msgs;
  std::vector<std::string> texts;
  for (auto& s : e.list)
    if (s.kind == "dp") {
      msgs.push_back(cJSON_GetArrayItem(cJSON_GetObjectItem(s.item, "files"), 1));
      texts.push_back(str(s.item, "text"));
    }
  ASSERT_EQ(msgs.size(), 2u);
  for (const cJSON* m : msgs)
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(m, "errors")), 0) << video_msg_text(m);
  // Exactly ten: the P frame that made the message notice its limit is not stored in it.
  EXPECT_EQ(str(msgs[0], "header.video_frames"), std::to_string(kGop));
  // Item 1 of video_ts is the first message's end and item 0 the second one's start, so a greater
  // start means that no frame is in both.
  const double end1 = cJSON_GetArrayItem(cJSON_GetObjectItem(msgs[0], "video_ts"), 1)->valuedouble;
  const double start2 =
      cJSON_GetArrayItem(cJSON_GetObjectItem(msgs[1], "video_ts"), 0)->valuedouble;
  EXPECT_GT(start2, end1);
  EXPECT_NE(str(msgs[0], "iv"), str(msgs[1], "iv"));
  EXPECT_NE(str(msgs[0], "iv"), std::string(32, '0'));
  const std::string k1 = texts[0].substr(texts[0].find(".media\",\"") + 9, 16);
  const std::string k2 = texts[1].substr(texts[1].find(".media\",\"") + 9, 16);
  EXPECT_NE(k1, k2);
}

TEST_F(VideoMsgTest, AFullBufferEndsTheMessageWithEveryStoredFrameWhole) {
  // 16 kbit/s for 10 s: (10 + 1) x 16 x 128 bytes, far less than the clip.
  IPC_AV_INFO_S av = media(16);
  ASSERT_EQ(vexo_ipc_video_msg_init(&av, MSG_VIDEO_ONLY, 10), 0);
  // That is 22528 bytes: 128 bytes are one kilobit of 1024 bits, and one second is added to the
  // ten.
  EXPECT_EQ(video_msg_buffer_size(), 11u * 16 * 128);
  feed(kGop);
  ASSERT_EQ(vexo_ipc_leave_video_msg(kVideoMsgPic, sizeof kTinyJpeg), 0);
  // Unlike the other recordings, this one does not call at() to reach the limit: four frames a
  // round fill the small buffer, and that ends the message. The longer wait leaves room for the
  // upload.
  ASSERT_TRUE(wait_for(
      [&] {
        if (video_msg_state() == 0) return true;
        feed(4);
        uni_sleep_ms(5);
        return false;
      },
      60000))
      << video_msg_frame_count() << " frames, state " << video_msg_state();
  Events e(events());
  ASSERT_EQ(e.kinds(), "put put dp185");
  const cJSON* msg = cJSON_GetArrayItem(cJSON_GetObjectItem(e.first("dp", 185)->item, "files"), 1);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(msg, "errors")), 0) << video_msg_text(msg);
  // The frame that no longer fits is left out, not cut: the size stays below the buffer's and the
  // double finds no errors in what is there.
  EXPECT_LT(std::stoi(str(msg, "size")), 11 * 16 * 128);
  EXPECT_GT(std::stoi(str(msg, "header.video_frames")), 0);
}

TEST_F(VideoMsgTest, ArgumentsDurationsAndBufferSizes) {
  IPC_AV_INFO_S av = media(512);
  // The return values differ by cause: -1 when the module is not in a state to take the call, -2
  // for arguments it refuses.
  EXPECT_EQ(vexo_ipc_leave_video_msg(kVideoMsgPic, 10), -1);  // not started
  EXPECT_EQ(vexo_ipc_video_msg_init(nullptr, MSG_BOTH, 10), -2);
  EXPECT_EQ(vexo_ipc_video_msg_init(&av, static_cast<VIDEO_MSG_TYPE_E>(3), 10), -2);
  IPC_AV_INFO_S fast = media(2049);
  EXPECT_EQ(vexo_ipc_video_msg_init(&fast, MSG_BOTH, 10), -2);

  // Video needs (secs + 1) x kbit/s x 128 bytes and audio (secs + 1) x 16000, so both for 10
  // seconds make 720896 + 176000 = 896896. A duration out of range becomes the longest: 10 seconds
  // with video, 15 for audio alone.
  struct Case {
    VIDEO_MSG_TYPE_E type;
    int secs;
    uint32_t size;
  } cases[] = {
      {MSG_BOTH, 10, 11 * 512 * 128 + 11 * 8000 * 16 / 8},
      {MSG_BOTH, 0, 11 * 512 * 128 + 11 * 8000 * 16 / 8},  // out of range: the longest
      {MSG_VIDEO_ONLY, 3, 4 * 512 * 128},
      {MSG_AUDIO_ONLY, 20, 16 * 8000 * 16 / 8},
      {MSG_AUDIO_ONLY, 15, 16 * 8000 * 16 / 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.secs));
    ASSERT_EQ(vexo_ipc_video_msg_init(&av, c.type, c.secs), 0);
    EXPECT_EQ(video_msg_buffer_size(), c.size);
    // Needed in each round, because a further init is refused while the module runs.
    vexo_ipc_video_msg_uninit();
  }

  ASSERT_EQ(vexo_ipc_video_msg_init(&av, MSG_BOTH, 10), 0);
  std::vector<char> pic(VIDEO_MSG_PIC_MAX);
  // The picture limit is exclusive: this length is refused, and one byte less is accepted below.
  EXPECT_EQ(vexo_ipc_leave_video_msg(pic.data(), VIDEO_MSG_PIC_MAX), -1);
  EXPECT_EQ(vexo_ipc_leave_video_msg(nullptr, 100), -1);
  // The number of names is one past the last valid name.
  EXPECT_EQ(__leave_video_msg(kVideoMsgPic, 100, NOTIFICATION_NAME_NUM), -2);
  // The accepted call comes last: it starts a message, and later calls would then be refused for
  // that reason instead of their arguments.
  EXPECT_EQ(vexo_ipc_leave_video_msg(pic.data(), VIDEO_MSG_PIC_MAX - 1), 0);
}

TEST_F(VideoMsgTest, ADoorbellAcceptIsEchoedToThePhoneAndEveryActionReachesTheApplication) {
  // The callback is a plain function pointer, so its lambda cannot capture and needs a static
  // list. Clearing it makes the test repeatable within one process.
  static std::vector<std::string> actions;
  actions.clear();
  vexo_ipc_video_msg_set_doorbell_action_cb([](const char* a) {
    actions.emplace_back(a);
    return 7;
  });
  dbl->post("/camera/reports", R"({"clear":true})");
  const char* data = R"({"type":"ac_doorbell","data":{"event":"accept","devId":"gw1"}})";
  EXPECT_EQ(__doorbell_status_change_callback("accept", data), 7);
  EXPECT_EQ(__doorbell_status_change_callback("stop", data), 7);
  // Without a callback the action returns 0 and leaves no entry in the list, as the comparison
  // below confirms.
  vexo_ipc_video_msg_set_doorbell_action_cb(nullptr);
  EXPECT_EQ(__doorbell_status_change_callback("heartbeat", data), 0);
  EXPECT_EQ(actions, (std::vector<std::string>{"accept", "stop"}));
  // Lets the echo reach the double before its reports are read.
  settle();
  const std::string reports = dbl->post("/camera/reports", R"({"clear":true})");
  // The first and last match agree when there is one such report or none; the next check rules out
  // none by asking for the accept event.
  EXPECT_EQ(reports.find("\"protocol\": 308"), reports.rfind("\"protocol\": 308")) << reports;
  EXPECT_NE(reports.find(R"("event": "accept")"), std::string::npos) << reports;
}

}  // namespace
