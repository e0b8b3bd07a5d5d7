// The media's threads: when none can be had, each start refuses with an error and the process
// lives on, and nothing is left marked as running, so that a later start tries again.

#include <fstream>
#include <iterator>
#include <vector>

#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "media/motion/motion_detect.h"
#include "media/osd/osd_canvas.h"
#include "media/osd/osd_icon.h"
#include "media/tests/media_test_env.h"
#include "media/video/video_pipeline.h"
#include "platform/tests/no_threads.h"

namespace {

class MediaNoThread : public mt::MediaTest {};

TEST_F(MediaNoThread, EveryStartRefusesAndTheProcessLives) {
  // The child runs as an unprivileged user that keeps the right to read the board's resources:
  // the root stays the runner's alone.
  std::ifstream in(dev("/customer/res/Ringbell.aac"), std::ios::binary);
  static std::vector<uint8_t> aac;
  aac.assign(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(aac.size(), 7u);
  using plat_test::NoThreadCase;
  const std::vector<NoThreadCase> cases = {
      {"venc_channel_func", [] { return SysInit(); }, -1},
      {"ST_UpdateRgnOsdProcExt", [] { return OSD_RgnInit() == 0 ? OSD_TimeStampInit() : 1; }, -1},
      {"AiGetFrameThread", [] { return AudioInit(); }, -1},
      {"RingDecodeThread", [] { return RingDecodeStart("/customer/res/Ringbell.aac", 1); }, -1},
      {"motion detection", [] { return MotionDetectStart(); }, -1},
      {"AACDecodeThread",
       [] { return AACAsyncDecoderInit(aac.data(), AdtsFrameLength(aac.data())); }, -1},
  };
  EXPECT_EQ(plat_test::refusals_without_threads(cases), "");
}

}  // namespace
