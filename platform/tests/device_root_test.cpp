/*
 * Checks how a device path joins the configured root: absolute paths go under it, relative ones
 * stay unchanged.
 */
#include "platform/device_root.h"

#include <gtest/gtest.h>

TEST(DeviceRoot, MapsAbsoluteDevicePathsUnderTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  // An empty root acts as "/", and trailing slashes are dropped.
  const Case cases[] = {
      {"/", "/DeviceInfo/vexo.cfgs", "/DeviceInfo/vexo.cfgs"},
      {"", "/dev/sar", "/dev/sar"},
      {"/tmp/board", "/mnt/sdcard/DVR", "/tmp/board/mnt/sdcard/DVR"},
      {"/tmp/board///", "/etc/wpa.conf", "/tmp/board/etc/wpa.conf"},
      {"/tmp/board", "relative/file", "relative/file"},
  };
  for (const auto& c : cases) {
    plat::set_device_root(c.root);
    EXPECT_EQ(plat::device_path(c.path), c.want) << c.root << " " << c.path;
  }
  // The root outlasts this test, so later ones need it reset.
  plat::set_device_root("/");
}
