// The example code of the cloud glue: the H.264 frame finder of the video feeder, the playback
// senders and the stream-storage playback hook.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/cloud/cloud_demo.h"
#include "app/cloud/cloud_main.h"
#include "base/tests/base_test_util.h"
#include "fake_calls.h"

namespace {

TEST(CloudDemo, FrameFinderCutsAtIAndPFrames) {
  // SPS, PPS and IDR make one I frame; a SEI (type 6) does not start a frame.
  const std::vector<uint8_t> s = {0, 0, 0, 1,    0x67, 1, 2, 0, 0, 0,    1,    0x68, 3, 0,
                                  0, 0, 1, 0x65, 4,    5, 0, 0, 0, 1,    0x41, 6,    7, 0,
                                  0, 0, 1, 0x06, 8,    0, 0, 0, 1, 0x41, 9,    9};
  // Only types 7 and 1 start frames: SPS..IDR is one I frame, then two P frames (the SEI stays
  // with the frame before it).
  size_t start = 0, size = 0, from = 0;
  int is_i = 0;
  ASSERT_EQ(VEXO_APP_Find_Frame(s.data(), s.size(), from, &start, &size, &is_i), 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(is_i, 1);
  from = start + size;
  ASSERT_EQ(VEXO_APP_Find_Frame(s.data(), s.size(), from, &start, &size, &is_i), 0);
  EXPECT_EQ(start, 20u);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(is_i, 0);
  from = start + size;
  ASSERT_EQ(VEXO_APP_Find_Frame(s.data(), s.size(), from, &start, &size, &is_i), 0);
  EXPECT_EQ(start, 33u);
  EXPECT_EQ(size, s.size() - 33);
  EXPECT_EQ(VEXO_APP_Find_Frame(s.data(), s.size(), s.size(), &start, &size, &is_i), -1);
  EXPECT_EQ(VEXO_APP_Find_Frame(s.data(), s.size(), SIZE_MAX - 2, &start, &size, &is_i),
            -1);  // no wrap past the end

  const uint8_t tiny[5] = {0, 0, 0, 1, 0x67};
  EXPECT_EQ(VEXO_APP_Find_Frame(tiny, sizeof tiny, 0, &start, &size, &is_i), -1);
  const uint8_t none[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(VEXO_APP_Find_Frame(none, sizeof none, 0, &start, &size, &is_i), -1);
}

TEST(CloudDemo, PlaybackSendersReachTheTransferModule) {
  VEXO_APP_Set_Media_Info();
  uint8_t data[16] = {0};
  PUT_FRAME_S i{1, data, sizeof data, 0, 1000, 2000};
  // The transfer module is not started here: it refuses with its "not started" code.
  EXPECT_EQ(VEXO_APP_Playback_Send_Video(2, &i), -1);
  EXPECT_EQ(VEXO_APP_Playback_Send_Audio(2, &i), -1);
  EXPECT_EQ(VEXO_APP_Playback_Send_Video(2, nullptr), -2);
  EXPECT_EQ(VEXO_APP_Playback_Send_Audio(2, nullptr), -2);
}

// The audio feeder plays "<demo dir>/resource/media/demo_audio.raw" in whole 640-byte blocks; a
// file without one is refused at once instead of being rewound for ever.
TEST(CloudDemo, AudioFeederRefusesAFileWithoutAWholeBlock) {
  char tmpl[] = "/tmp/gw_demo_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir + "/resource/media");
  std::filesystem::current_path(dir);
  std::snprintf(gDemoDir, sizeof gDemoDir, ".");
  testing::internal::CaptureStdout();
  const int missing = VEXO_APP_Start_Demo_Audio();
  std::ofstream(dir + "/resource/media/demo_audio.raw", std::ios::binary)
      << std::string(639, '\x55');
  const int short_file = VEXO_APP_Start_Demo_Audio();
  const std::string out = testing::internal::GetCapturedStdout();
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(short_file, -1);
  EXPECT_NE(out.find("can't read live audio file ./resource/media/demo_audio.raw"),
            std::string::npos)
      << out;
}

// The feeders with a file to play but no thread to be had: each says so and returns an error; the
// process goes on.
TEST(CloudDemo, FeedersWithoutAThreadReturnAnError) {
  char tmpl[] = "/tmp/gw_demo_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The child runs as an unprivileged user: it must be able to read the files.
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir + "/resource/media");
  std::ofstream(dir + "/resource/media/demo_audio.raw", std::ios::binary)
      << std::string(1280, '\x55');
  std::ofstream(dir + "/demo_video.264", std::ios::binary)
      << std::string("\0\0\0\1\x67\1\2\0\0\0\1\x65\3\4", 14);
  std::filesystem::current_path(dir);
  std::snprintf(gDemoDir, sizeof gDemoDir, ".");
  const int status = base_test::run_without_threads([] {
    if (VEXO_APP_Start_Demo_Audio() != -1) return 1;
    if (VEXO_APP_Start_Demo_Video() != -1) return 2;
    return 0;
  });
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
