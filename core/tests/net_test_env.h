// A device for the network tests: a temporary device root, the emulated radio's default scene
// (one open network "home"), the network state at its start values, the fake clock, the core's
// calls up recorded, and reboots counted instead of ending the process.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app_test_env.h"
#include "core/clock/app_clock.h"
#include "core/core_hooks.h"
#include "core/net/net_manager.h"
#include "core/net/net_state.h"
#include "platform/board/net_lab.h"
#include "platform/board/radio.h"
#include "platform/board/runner.h"
#include "platform/device_root.h"

// Gives a network test its own device root under /tmp and puts the emulated radio, network state,
// hooks and clock into a known condition. SetUp clears the command history after the resets, so
// Ran and RanAnyWith search what was run from then on. TearDown resets the state and removes the
// hooks and clock before it deletes the directory.
class NetTest : public ::testing::Test {
 protected:
  std::string root_;
  std::atomic<int> reboots_{0};
  std::atomic<uint64_t> reboot_at_{0};

  void SetUp() override {
    char tmpl[] = "/tmp/gw_net_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_device_root(root_);
    for (const char* d : {"/DeviceInfo", "/etc", "/dev", "/run"})
      std::filesystem::create_directories(root_ + d);
    plat::net_lab_set("");
    AppClockInstall(&test_env::kFakeClock);
    AppCoreSetHooks(&test_env::kRecordingHooks);
    test_env::hook_clear();
    plat::radio_reset_scene();
    NetStateReset();
    plat::run_clear_history();
    plat::run_set_exit_hook([this](int) {
      // fetch_add returns the old count, so the first exit alone stamps reboot_at_; later ones
      // just raise reboots_.
      if (reboots_.fetch_add(1) == 0) reboot_at_ = test_env::g_now.load();
    });
  }

  void TearDown() override {
    NetStateReset();
    plat::radio_reset_scene();
    // The hook captures this, so it has to go before the fixture is destroyed.
    plat::run_set_exit_hook(nullptr);
    AppCoreSetHooks(nullptr);
    AppClockInstall(nullptr);
    std::error_code ec;
    // With an error_code a failed removal does not throw out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }

  static bool Ran(const std::string& command) {
    for (const auto& c : plat::run_history())
      if (c == command) return true;
    return false;
  }
  static bool RanAnyWith(const std::string& text) {
    for (const auto& c : plat::run_history())
      if (c.find(text) != std::string::npos) return true;
    return false;
  }
  std::string Read(const std::string& device_path) const {
    std::ifstream f(root_ + device_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  mode_t Mode(const std::string& device_path) const {
    struct stat st {};
    // A missing file gives 0, the same as a file without permission bits.
    return ::stat((root_ + device_path).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  static void LoadDriver() { plat::run_program({"insmod", "/customer/ko/rtl8188f.ko"}); }
};
