// Slices and groups, frame by frame on the injected clock: what lands in the object store, what
// the cloud is told, and what the independent reader makes of it.
#include "base/time/service_time.h"
#include "camera/frame_record/frame_record.h"
#include "cs_fixture.h"
#include "log_capture.h"

namespace {

using namespace csfix;
using camera::cs::kBufferFull;
using camera::cs::kNewSlice;

constexpr uint32_t I = E_VIDEO_I_FRAME, P = E_VIDEO_PB_FRAME, A = E_AUDIO_FRAME;

class CsSlices : public CsTest {
 protected:
  void SetUp() override {
    CsTest::SetUp();
    uni_set_time_zone("+00:00");
    uni_set_dst_intervals(nullptr, 0);
  }
  // A day boundary a little ahead, so the double's signature window is never far off.
  static uint32_t next_midnight() { return ((uint32_t)time(nullptr) / 86400 + 1) * 86400; }
  // Now, or two hours back when the next hour holds a midnight the test does not want.
  static uint32_t day_time() {
    const uint32_t now = (uint32_t)time(nullptr);
    const uint32_t t = now % 86400 > 82800 ? now - 7200 : now;
    at_utc(t);
    return t;
  }
  // One second of frames from second s (ms offset): an I frame, then P frames and audio.
  void Second(uint32_t s, int p_frames = 4) {
    const uint64_t ms = (uint64_t)s * 1000;
    Offer(I, ms, 1000);
    for (int i = 1; i <= p_frames; ++i) {
      Offer(P, ms + i * 200, 700);
      Offer(A, ms + i * 200 + 10, 320);
    }
  }
};

TEST_F(CsSlices, RecordsOfAGroupReadBackWithTheirSizesOrderAndNames) {
  Prepare();
  const uint32_t t0 = day_time();
  ASSERT_EQ(__start_cloud_storage(t0), 0);
  // Audio may come first; P frames before the first I frame are dropped.
  EXPECT_EQ(Offer(A, t0 * 1000ull + 1, 1024), 0);
  EXPECT_EQ(Offer(P, t0 * 1000ull + 2, 500), 0);
  EXPECT_EQ(ctx().used, 24u + 1040);
  EXPECT_EQ(Offer(I, t0 * 1000ull + 40, 1000), 0);
  EXPECT_EQ(Offer(P, t0 * 1000ull + 80, 500), 0);
  EXPECT_EQ(ctx().used, 24u + 1040 + 24 + 1008 + 24 + 500);
  for (uint32_t s = 1; s < 25; ++s) Second(t0 + s);
  ASSERT_EQ(__stop_cloud_storage(t0 + 25), 0);
  EXPECT_EQ(ctx().upload_state, 4u);

  auto groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  const Group& g = groups[0];
  const std::string base = std::to_string(t0);
  EXPECT_EQ(Names(g), (std::vector<std::string>{base + "_0000.media", base + "_0010.media",
                                                base + "_0020.media"}));
  // The first slice's heads: audio 1024 -> 1040, I 1000 -> 1008, P as it came.
  const std::string& first = g.slices[0].second;
  size_t off = 0;
  camera::frame_record::Record rec{};
  std::vector<std::pair<uint32_t, uint32_t>> heads;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        camera::frame_record::read((const uint8_t*)first.data(), first.size(), &off, 1 << 20, &rec),
        camera::frame_record::ReadResult::kRecord);
    heads.emplace_back(rec.head.type, rec.head.size);
  }
  EXPECT_EQ(heads, (std::vector<std::pair<uint32_t, uint32_t>>{{A, 1040}, {I, 1008}, {P, 500}}));

  int status = -1;
  const std::string out = Read(g, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"iframes\": 25"), std::string::npos) << out;
  EXPECT_NE(out.find("\"problems\": []"), std::string::npos) << out;
  // The notices pair up with the slices: the start (twice: the first brings the key), one stop at
  // the last frame's second.
  EXPECT_EQ(Notices("start").size(), 2u);
  const auto stops = Notices("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].rfind("{\"startTime\":" + base + ",\"endTime\":" + std::to_string(t0 + 24), 0),
            0u)
      << stops[0];
}

TEST_F(CsSlices, BoundariesOnlyAtIFramesMidnightOnceAndTimeGoingBack) {
  Prepare();
  const uint32_t mid = next_midnight();
  const uint32_t t0 = mid - 1900;  // the group reaches 1800 s before midnight
  at_utc(t0);
  ASSERT_EQ(__start_cloud_storage(t0), 0);
  Second(t0);
  // Reaching 1800 s at a P frame changes nothing; the next I frame opens the next group.
  at_utc(t0 + 1800);
  EXPECT_EQ(Offer(I, (t0 + 1799) * 1000ull, 1000), kNewSlice);  // a slice step, same group
  EXPECT_EQ(Offer(P, (t0 + 1800) * 1000ull + 100, 700), 0);
  EXPECT_EQ(ctx().group_start, t0);
  EXPECT_EQ(Offer(I, (t0 + 1801) * 1000ull, 1000), kNewSlice);
  EXPECT_EQ(ctx().group_start, t0 + 1801);
  // Midnight (00:00:05 with 10 s slices) opens a group once; later I frames in that minute don't.
  at_utc(mid + 5);
  EXPECT_EQ(Offer(I, (mid + 5) * 1000ull, 1000), kNewSlice);
  EXPECT_EQ(ctx().group_start, mid + 5);
  EXPECT_EQ(ctx().new_day, 1u);
  EXPECT_EQ(Offer(I, (mid + 7) * 1000ull, 1000), 0);
  EXPECT_EQ(Offer(I, (mid + 9) * 1000ull, 1000), 0);
  EXPECT_EQ(ctx().group_start, mid + 5);
  // The first I frame past the first minute clears the flag for the next day.
  EXPECT_EQ(Offer(I, (mid + 61) * 1000ull, 1000), kNewSlice);  // slice step
  EXPECT_EQ(ctx().new_day, 0u);
  // The clock goes back: a P frame is dropped, the next I frame opens a new group.
  EXPECT_EQ(Offer(P, (mid + 30) * 1000ull, 700), 0);
  EXPECT_EQ(Offer(I, (mid + 31) * 1000ull, 1000), kNewSlice);
  EXPECT_EQ(ctx().group_start, mid + 31);
  // A slice boundary with nothing buffered.
  EXPECT_EQ(__stop_cloud_storage(mid + 32), 0);
  EXPECT_EQ(__update_slice(mid + 40), -1);

  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 4u);
  for (const Group& g : groups) {
    int status = -1;
    const std::string out = Read(g, &status);
    EXPECT_EQ(status, 0) << g.start << ": " << out;
  }
  EXPECT_EQ(Notices("start").size(), 5u);  // the first group's twice: it brought the key
  EXPECT_EQ(Notices("stop").size(), 4u);
}

// The I frame that ends a slice is not always the frame offered next: a reader that fell behind
// skips to the newest I frame, and a frame the writer took is lost to it. The new slice is named
// by the I frame it begins with, which is what its name says and what the reader checks.
TEST_F(CsSlices, ASliceIsNamedByTheIFrameItBeginsWith) {
  Prepare();
  const uint32_t t0 = day_time();
  ASSERT_EQ(__start_cloud_storage(t0), 0);
  for (uint32_t s = 0; s < 10; ++s) Second(t0 + s);
  std::vector<uint8_t> data(1000, 0x11);
  const uint64_t ms = (t0 + 10) * 1000ull;
  IPC_MEDIA_FRAME_S ending{I, data.data(), 1000, ms * 90, ms};
  EXPECT_EQ(__upload_media_frame(&ending), kNewSlice);  // and never offered again
  EXPECT_EQ(Offer(P, ms + 200, 700), 0);                // dropped: no I frame yet
  EXPECT_EQ(Offer(A, ms + 210, 320), 0);
  for (uint32_t s = 11; s < 23; ++s) Second(t0 + s);
  ASSERT_EQ(__stop_cloud_storage(t0 + 23), 0);

  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  const std::string base = std::to_string(t0);
  // The next slice is measured from the second it began at, too.
  EXPECT_EQ(Names(groups[0]), (std::vector<std::string>{base + "_0000.media", base + "_0011.media",
                                                        base + "_0021.media"}));
  int status = -1;
  const std::string out = Read(groups[0], &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"problems\": []"), std::string::npos) << out;
}

TEST_F(CsSlices, AFullBufferIsUploadedAndAFailedSliceIsKeptUntilTheStoreAnswers) {
  Prepare();
  const uint32_t t0 = day_time();
  ASSERT_EQ(__start_cloud_storage(t0), 0);
  const uint32_t big = ctx().enc_size - 16;
  ASSERT_GT(big, 1000u);
  int r = 0, frames = 0;
  Offer(I, t0 * 1000ull, 1000);
  while ((r = Offer(P, t0 * 1000ull + ++frames, big)) == 0 && frames < 100) {
  }
  EXPECT_EQ(r, kBufferFull);
  EXPECT_EQ(ctx().used, 0u);  // uploaded: the thread closes the group and opens the next
  ASSERT_EQ(__stop_cloud_storage(t0), 0);

  // One failed PUT is taken again; two fail the slice: it is kept and the next begins.
  const uint32_t t1 = t0 + 1;
  ASSERT_EQ(__start_cloud_storage(t1), 0);
  Offer(I, t1 * 1000ull, 1000);
  dbl->post("/store/fault", R"({"statuses":[500]})");
  EXPECT_EQ(Offer(I, (t1 + 10) * 1000ull, 1000), kNewSlice);
  dbl->post("/store/fault", R"({"statuses":[500,500]})");
  EXPECT_EQ(Offer(I, (t1 + 20) * 1000ull, 1000), -5);
  EXPECT_GT(ctx().held_used, 0u);
  // A failed PUT at the stop keeps the group open with its data.
  Offer(I, (t1 + 20) * 1000ull, 1000);
  dbl->post("/store/fault", R"({"statuses":[500,500]})");
  EXPECT_EQ(__stop_cloud_storage(t1 + 21), -5);
  EXPECT_EQ(ctx().upload_state, 2u);
  EXPECT_GT(ctx().used, 0u);
  EXPECT_EQ(__stop_cloud_storage(t1 + 21), 0);
  EXPECT_EQ(ctx().held_used, 0u);  // the store answers again: the kept slice went with the rest

  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(Names(groups[0]), (std::vector<std::string>{std::to_string(t0) + "_0000.media"}));
  const std::string base = std::to_string(t1);
  EXPECT_EQ(Names(groups[1]), (std::vector<std::string>{base + "_0000.media", base + "_0010.media",
                                                        base + "_0020.media"}));
}

TEST_F(CsSlices, AGroupsLastSliceThatFailsIsKeptToo) {
  Prepare();
  const uint32_t t0 = day_time();
  ASSERT_EQ(__start_cloud_storage(t0), 0);
  Offer(I, t0 * 1000ull, 1000);
  dbl->post("/store/fault", R"({"statuses":[500,500]})");
  __update_group(t0 + 5);
  EXPECT_GT(ctx().held_used, 0u);
  Offer(I, (t0 + 5) * 1000ull, 1000);
  ASSERT_EQ(__stop_cloud_storage(t0 + 6), 0);
  EXPECT_EQ(ctx().held_used, 0u);
  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(Names(groups[0]), (std::vector<std::string>{std::to_string(t0) + "_0000.media"}));
}

TEST_F(CsSlices, KeyComesFromTheCloudIsKeptAndRotatesAtTheNextGroup) {
  LogCapture log;  // at trace level: no line may carry a key
  dbl->post("/cs/key", R"({"key":"Kq3vX8mZt1Lw9Rb2"})");
  Prepare();
  EXPECT_STREQ(ctx().md5, "0000");  // no record yet
  const uint32_t t0 = day_time();
  ASSERT_EQ(__start_cloud_storage(t0), 0);
  // The first notice shows no key; the answer's key is stored and shown in a second notice.
  auto starts = Notices("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find("\"enKeyMd5\":\"0000\""), std::string::npos) << starts[0];
  const std::string md5_1 = ctx().md5;
  EXPECT_NE(starts[1].find("\"enKeyMd5\":\"" + md5_1 + "\""), std::string::npos);
  EXPECT_EQ(std::string((const char*)ctx().key, 16), "Kq3vX8mZt1Lw9Rb2");
  for (uint32_t s = 0; s < 12; ++s) Second(t0 + s);

  // The record survives a restart: read back and checked against its MD5.
  std::memset(ctx().key, 0, 16);
  __check_md5_encrypt_key();
  EXPECT_EQ(ctx().md5, md5_1);
  EXPECT_EQ(std::string((const char*)ctx().key, 16), "Kq3vX8mZt1Lw9Rb2");

  // The cloud rotates the key: the next group uses it without a second notice.
  dbl->post("/cs/key", R"({"key":"7cWn2PaLq9Zr4Tx1"})");
  at_utc(t0 + 1800);
  EXPECT_EQ(Offer(I, (t0 + 1800) * 1000ull, 1000), kNewSlice);
  for (uint32_t s = 1801; s < 1805; ++s) Second(t0 + s);
  ASSERT_EQ(__stop_cloud_storage(t0 + 1805), 0);
  EXPECT_EQ(Notices("start").size(), 3u);
  EXPECT_EQ(std::string((const char*)ctx().key, 16), "7cWn2PaLq9Zr4Tx1");

  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_NE(groups[0].key_hex, groups[1].key_hex);
  for (const Group& g : groups) {
    int status = -1;
    const std::string out = Read(g, &status);
    EXPECT_EQ(status, 0) << out;
  }
  // With the other group's key the padding does not check out.
  Group wrong = groups[1];
  wrong.key_hex = groups[0].key_hex;
  int status = -1;
  Read(wrong, &status);
  EXPECT_NE(status, 0);

  EXPECT_EQ(log.find("Kq3vX8mZt1Lw9Rb2"), "");
  EXPECT_EQ(log.find("7cWn2PaLq9Zr4Tx1"), "");
  EXPECT_NE(log.find("new encrypt key and md5 saved"), "");

  // A record whose MD5 does not match its key counts as none.
  ASSERT_EQ(__base_md5_key_write("md5_encrypt_key", md5_1.c_str(), 32, "7cWn2PaLq9Zr4Tx1", 16), 0);
  __check_md5_encrypt_key();
  EXPECT_STREQ(ctx().md5, "0000");
}

TEST(CsStartReply, KeyTextsAndFlags) {
  struct Case {
    const char* reply;
    int result;
    const char* key;  // the 16 bytes after, NUL-padded
  } cases[] = {
      {R"({"needUpdate":false,"encryptKey":"abcdefghijklmnop"})", 0, "old"},
      {R"({"needUpdate":0})", 0, "old"},
      {R"({"encryptKey":"abcdefghijklmnop"})", -803, "old"},
      {R"({"needUpdate":true})", -803, "old"},
      {R"({"needUpdate":true,"encryptKey":7})", -803, "old"},
      {R"({"needUpdate":true,"encryptKey":"abcdefghijklmnopqrst"})", -2001, "abcdefghijklmnop"},
      {R"({"needUpdate":true,"encryptKey":"short"})", -2001, "short"},
      {R"({"needUpdate":true,"encryptKey":"0123456789012345678901234567890123456789012345678901234567890123"})",
       -2001, "0123456789012345"},
      {R"({"needUpdate":true,"encryptKey":"01234567890123456789012345678901234567890123456789012345678901234"})",
       -803, "old"},
  };
  for (const Case& c : cases) {
    uint8_t key[16] = {'o', 'l', 'd'};
    cJSON* j = cJSON_Parse(c.reply);
    EXPECT_EQ(camera::cs::parse_start_reply(j, key), c.result) << c.reply;
    EXPECT_EQ(std::string((const char*)key, strnlen((const char*)key, 16)), c.key) << c.reply;
    cJSON_Delete(j);
  }
}

TEST(CsStartBody, MembersInOrderWithPayloadInfoAsText) {
  char body[256];
  IPC_AV_INFO_S av = av_720p();
  ASSERT_GT(camera::cs::start_body(1700000000, av, 10, "0000", body, sizeof body), 0);
  EXPECT_STREQ(body,
               R"({"startTime":1700000000,"payloadInfo":"{\"v\":1,\"vType\":\"2\",\"vFps\":25,)"
               R"(\"vWide\":1280,\"vHigh\":720,\"aType\":\"101\",\"aSampling\":8000,)"
               R"(\"aBitwide\":16,\"aChannels\":0}","mtu":10,"enKeyMd5":"0000"})");
  av.channel_enable[9] = 0;
  ASSERT_GT(camera::cs::start_body(1, av, 3, "0000", body, sizeof body), 0);
  EXPECT_EQ(std::string(body).find("aType"), std::string::npos);
}

}  // namespace
