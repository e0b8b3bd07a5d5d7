// The emulated board's threads: when none can be had, each start refuses with an error, undoes
// what it set up and the process lives on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/board/board_state.h"
#include "platform/device_root.h"
#include "platform/soc/mi_audio.h"
#include "platform/soc/mi_video.h"
#include "platform/soc/soc_board.h"
#include "platform/tests/no_threads.h"
#include "platform/tests/scratch_dir.h"

namespace {

TEST(PlatformNoThread, EveryStartRefusesAndTheProcessLives) {
  // The child runs as an unprivileged user: the root and the folders of the board's sockets are
  // its own.
  const std::string root = gwtest::scratch_dir_for_child("gw_nothread");
  ASSERT_FALSE(root.empty());
  struct stat owner {};
  ASSERT_EQ(stat(root.c_str(), &owner), 0);
  for (const char* d : {"/dev", "/run"}) {
    ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    ASSERT_EQ(chown((root + d).c_str(), owner.st_uid, owner.st_gid), 0);
  }
  plat::set_device_root(root);
  plat::soc::board_set_manual(false);
  using plat_test::NoThreadCase;
  const std::vector<NoThreadCase> cases = {
      {"bus hub", [] { return plat::board_internal::bus_start(); }, -1},
      {"board control", [] { return plat::board_internal::control_start(); }, -1},
      {"video clock",
       [] {
         MI_VIF_DevAttr_t dev{};
         MI_VIF_ChnPortAttr_t port{};
         port.stCapRect = {0, 0, 64, 48};
         port.u16DestWidth = 64;
         port.u16DestHeight = 48;
         if (MI_VIF_SetDevAttr(0, &dev) != MI_SUCCESS || MI_VIF_EnableDev(0) != MI_SUCCESS ||
             MI_VIF_SetChnPortAttr(0, 0, &port) != MI_SUCCESS)
           return 1;
         return MI_VIF_EnableChnPort(0, 0);
       },
       MI_ERR_NOMEM},
      {"audio clock",
       [] {
         MI_AUDIO_Attr_t a{};
         a.eSamplerate = 8000;
         a.u32PtNumPerFrm = 320;
         if (MI_AI_SetPubAttr(0, &a) != MI_SUCCESS) return 1;
         return MI_AI_Enable(0);
       },
       MI_ERR_NOMEM},
  };
  EXPECT_EQ(plat_test::refusals_without_threads(cases), "");
  // A refused start leaves no socket behind.
  EXPECT_FALSE(std::filesystem::exists(root + "/run/board.sock"));
  EXPECT_FALSE(std::filesystem::exists(root + "/dev/intercom-bus.sock"));
  plat::set_device_root("/");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
