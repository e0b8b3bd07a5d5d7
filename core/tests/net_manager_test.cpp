// The network manager on the emulated board: the medium chosen at start, the MAC address, and
// the supervision that reboots when the other medium has been the better one for nine passes.
#include <thread>

#include "base/os/random.h"
#include "core/board/led.h"
#include "core/board/shift_register.h"
#include "net_test_env.h"

namespace {

TEST_F(NetTest, BringUpChoosesTheMediumByTheCable) {
  struct Case {
    bool cable;
    const char* usb_id;
    bool wired;
    const char* insmod;  // "" none
  } cases[] = {
      {true, "8065:6000", true, ""},
      {false, "8065:6000", false,
       "insmod /customer/ko/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"},
      {false, "0bda:f179", false, "insmod /customer/ko/rtl8188f.ko"},
  };
  for (const auto& c : cases) {
    NetStateReset();
    plat::radio_reset_scene();
    plat::run_clear_history();
    plat::radio_eth_set_cable(c.cable);
    plat::radio_set_usb_id(c.usb_id);
    EXPECT_EQ(hwl_bnw_station_conn(), 0);
    EXPECT_EQ(IsWiredNetwork(), c.wired ? 1 : 0) << c.usb_id;
    EXPECT_EQ(Ran("udhcpc -T 2 -t 30 -A 60"), c.wired);
    EXPECT_EQ(RanAnyWith("insmod"), *c.insmod != '\0');
    if (*c.insmod) {
      EXPECT_TRUE(Ran(c.insmod));
    }
    // The video receiver's module, loaded later at start, is no Wi-Fi driver.
    plat::run_program({"insmod", "/customer/ko/nvp6124b.ko", "chmap=1"});
    EXPECT_EQ(plat::radio_view().driver.empty(), c.wired);
    NetStateReset();
  }
}

struct FixedBytes : gw::base::RandomSource {
  uint8_t first;
  explicit FixedBytes(uint8_t b) : first(b) {}
  void fill(uint8_t* out, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) out[i] = i == 0 ? first : static_cast<uint8_t>(0x10 + i);
  }
};

TEST_F(NetTest, MacAddressComesFromTheFileOrIsMadeOnce) {
  struct Case {
    bool exists;
    const char* stored;
    uint8_t random_first;
    const char* command;  // "" when no address is set
    const char* file_after;
  } cases[] = {
      // A new device: a random unicast, locally administered address, kept in the file.
      {false, "", 0xFF, "ifconfig eth0 hw ether FE:11:12:13:14:15", "FE:11:12:13:14:15"},
      {true, "00:00:00:00:00:00", 0x01, "ifconfig eth0 hw ether 02:11:12:13:14:15",
       "02:11:12:13:14:15"},
      {true, "02:1A:2B:3C:4D:5E", 0, "ifconfig eth0 hw ether 02:1A:2B:3C:4D:5E",
       "02:1A:2B:3C:4D:5E"},
      {true, "02:1a:2b:3c:4d:5e\n", 0, "ifconfig eth0 hw ether 02:1A:2B:3C:4D:5E",
       "02:1a:2b:3c:4d:5e\n"},
      // Never onto a command line, and the file is left for a person to mend.
      {true, "00:11:22:33:44:55;reboot", 0, "", "00:11:22:33:44:55;reboot"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root_ + "/DeviceInfo/mac.conf");
    if (c.exists) std::ofstream(root_ + "/DeviceInfo/mac.conf") << c.stored;
    FixedBytes src(c.random_first);
    gw::base::set_random_source(&src);
    plat::run_clear_history();
    InitMacAddress();
    gw::base::set_random_source(nullptr);
    EXPECT_EQ(RanAnyWith("hw ether"), *c.command != '\0') << c.stored;
    if (*c.command) {
      EXPECT_TRUE(Ran(c.command)) << c.stored;
    }
    EXPECT_EQ(Read("/DeviceInfo/mac.conf"), c.file_after);
  }
}

// One supervision pass's world: the cable, the medium in use, the network mode and whether the
// module shows an ESSID (it does once its driver is loaded).
struct Pass {
  int count;
  bool link;
  bool wired;
  int mode;
  bool driver;
};

TEST_F(NetTest, SupervisionRebootsOnTheNinthPassThatPrefersTheOtherMedium) {
  struct Case {
    const char* name;
    std::vector<Pass> passes;
    int reboot_pass;      // 0: never
    const char* command;  // run on the way to the reboot
    int wired_after;      // the wired flag after the last pass
    int led_mode_after;
  } cases[] = {
      {"wired and plugged", {{20, true, true, 2, false}}, 0, "", 1, 0},
      {"cable plugged into a station",
       {{20, true, false, 2, true}},
       9,
       "killall wpa_supplicant",
       0,
       0},
      {"cable plugged into the access point",
       {{20, true, false, 3, true}},
       9,
       "killall hostapd",
       0,
       0},
      {"access point without an ESSID", {{20, true, false, 3, false}}, 0, "", 0, 0},
      {"cable pulled from a wired station",
       {{20, false, true, 2, false}},
       9,
       "killall udhcpc",
       1,
       0},
      // In access-point mode the device turns to Wi-Fi without a reboot.
      {"cable pulled in access-point mode", {{20, false, true, 3, false}}, 0, "", 0, 1},
      {"a pass without the cable starts again",
       {{8, true, false, 2, true}, {1, false, false, 2, true}, {9, true, false, 2, true}},
       18,
       "",
       0,
       0},
      {"an access point without an ESSID holds the count",
       {{5, true, false, 2, true}, {3, true, false, 3, false}, {4, true, false, 2, true}},
       12,
       "",
       0,
       0},
  };
  for (const auto& c : cases) {
    NetStateReset();
    plat::radio_reset_scene();
    plat::run_clear_history();
    reboots_ = 0;
    SetLedMode(0);
    int pass = 0, rebooted_at = 0;
    for (const Pass& p : c.passes) {
      if (!p.driver)
        plat::radio_reset_scene();
      else if (plat::radio_view().driver.empty())
        LoadDriver();
      plat::radio_eth_set_cable(p.link);
      NetState().wired = p.wired;
      NetState().mode = p.mode;
      for (int i = 0; i < p.count && !rebooted_at; ++i) {
        ++pass;
        NetStatusPass();
        if (reboots_.load()) rebooted_at = pass;
      }
    }
    EXPECT_EQ(rebooted_at, c.reboot_pass) << c.name;
    if (*c.command) {
      EXPECT_TRUE(Ran(c.command)) << c.name;
    }
    if (rebooted_at) {
      EXPECT_EQ(Get74HC595Shadow() & 0x07, 0) << c.name;  // LEDs off
    }
    EXPECT_EQ(IsWiredNetwork(), c.wired_after) << c.name;
    EXPECT_EQ(GetLedMode(), c.led_mode_after) << c.name;
  }
}

TEST_F(NetTest, SupervisionWaitsTenSecondsThenPassesOnceASecond) {
  // A wired station whose cable is pulled: nine passes, the two seconds for the daemons to end,
  // then the reboot, all on the injected clock.
  NetState().wired = 1;
  NetState().mode = 2;
  SaveStationInfo("home", "");
  plat::radio_eth_set_cable(false);
  plat::run_set_exit_hook([this](int) {
    reboot_at_ = test_env::g_now.load();
    NetState().stop = true;
  });
  const uint64_t t0 = test_env::g_now.load();
  std::thread t(NetStatusDetThread, nullptr);
  t.join();
  EXPECT_EQ(reboot_at_.load() - t0, 10000u + 8 * 1000u + 2000u);
  EXPECT_TRUE(Ran("killall wpa_supplicant"));
}

}  // namespace
