// The monitor-mode capture on real interfaces: a network namespace of the test's own with wlan0
// and eth0 as veths, frames sent from their far ends (by hand, and replayed by the air tool
// filtered by the radio's channel).
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/wifi_layer.h"
#include "net_test_env.h"
#include "platform/board/board.h"
#include "platform/board/spawn.h"

namespace {

using namespace std::chrono_literals;

struct Heard {
  std::mutex mu;
  std::vector<int> lengths;
};
Heard& heard() {
  static Heard& h = *new Heard;
  return h;
}
void on_frame(const uint8_t* frame, uint16_t len, uint16_t again) {
  std::lock_guard lock(heard().mu);
  // The third argument repeats the length; the frame starts at its 802.11 header.
  heard().lengths.push_back(len == again && frame[1] == 0x02 ? len : -1);
}
// The length a probe is heard with (probes show that the capture is on; tests leave them out).
constexpr int kProbe = 32;
bool probe_heard() {
  std::lock_guard lock(heard().mu);
  const auto& l = heard().lengths;
  return std::find(l.begin(), l.end(), kProbe) != l.end();
}
std::vector<int> lengths() {
  std::lock_guard lock(heard().mu);
  std::vector<int> l = heard().lengths;
  l.erase(std::remove(l.begin(), l.end(), kProbe), l.end());
  return l;
}

// A radiotap header of 8 bytes and a FromDS data frame: `total` bytes in all.
std::vector<uint8_t> frame_of(size_t total) {
  std::vector<uint8_t> f(total, 0);
  f[2] = 8;     // radiotap length
  f[8] = 0x08;  // data
  f[9] = 0x02;  // from the access point
  for (int i = 0; i < 6; ++i) f[12 + i] = 0xFF;
  return f;
}

class SnifferLab : public NetTest {
 protected:
  std::string ns_;

  void SetUp() override {
    NetTest::SetUp();
    ns_ = "i21snf" + std::to_string(getpid());
    if (plat::spawn_wait({"ip", "netns", "add", ns_}) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (needs root and iproute2)";
    // The air carries 802.11 frames only: no IPv6 announcements of the veths' own.
    ASSERT_EQ(plat::spawn_wait({"ip", "netns", "exec", ns_, "sysctl", "-q", "-w",
                                "net.ipv6.conf.all.disable_ipv6=1",
                                "net.ipv6.conf.default.disable_ipv6=1"}),
              0);
    for (auto pair : {std::pair{"wlan0", "wl-air"}, std::pair{"eth0", "eth-rt"}}) {
      Ip({"link", "add", "name", pair.first, "type", "veth", "peer", "name", pair.second});
      Ip({"link", "set", pair.first, "up"});
      Ip({"link", "set", pair.second, "up"});
    }
    // The capture socket is real only in a lab; this one has no router or air of its own.
    plat::net_lab_set(ns_);
    heard().lengths.clear();
  }
  void TearDown() override {
    if (!ns_.empty() && plat::net_lab() == ns_) {
      InNs([] { hwl_wf_sniffer_set(0, nullptr); });
      plat::net_lab_set("");
      plat::spawn_wait({"ip", "netns", "del", ns_});
    }
    NetTest::TearDown();
  }
  void Ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns_});
    ASSERT_EQ(plat::spawn_wait(args), 0);
  }
  // Runs fn on a thread inside the namespace (threads and programs it starts stay there).
  void InNs(const std::function<void()>& fn) {
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) fn();
      if (fd >= 0) ::close(fd);
    });
    t.join();
  }
  void Send(const char* ifname, const std::vector<uint8_t>& f) {
    InNs([&] {
      const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
      sockaddr_ll a{};
      a.sll_family = AF_PACKET;
      a.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
      ASSERT_EQ(::sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                static_cast<ssize_t>(f.size()));
      ::close(s);
    });
  }
  // The capture thread binds its socket after the switch has returned, and a frame sent before
  // is never heard: probes go out until one is.
  void WaitUntilCapturing() {
    for (int i = 0; i < 1500 && !probe_heard(); ++i) {
      Send("wl-air", frame_of(kProbe + 8));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(probe_heard());
  }
  // Frames come within milliseconds; the bound is for a loaded machine that runs the capture
  // thread late.
  static bool WaitFor(size_t n) {
    for (int i = 0; i < 3000 && lengths().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return lengths().size() >= n;
  }
};

TEST_F(SnifferLab, HandsOnlyWlan0FramesWithTheirTrueLength) {
  LoadDriver();
  InNs([] { ASSERT_EQ(hwl_wf_sniffer_set(1, on_frame), 0); });
  EXPECT_EQ(plat::radio_view().mode, "Monitor");
  testing::internal::CaptureStdout();
  InNs([] { EXPECT_EQ(hwl_wf_sniffer_set(1, on_frame), 0); });
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Already in status 1"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(WaitUntilCapturing());
  Send("eth-rt", frame_of(100));  // on the wired port: never the decoders'
  Send("wl-air", frame_of(60));
  Send("wl-air", frame_of(900));  // longer than the device's old 512-byte reads
  Send("eth-rt", frame_of(120));
  Send("wl-air", frame_of(1400));
  ASSERT_TRUE(WaitFor(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lengths(), (std::vector<int>{52, 892, 1392}));
}

TEST_F(SnifferLab, StopsWithoutWaitingForAnotherFrame) {
  InNs([] { ASSERT_EQ(hwl_wf_sniffer_set(1, on_frame), 0); });
  // A frame heard: the capture thread is back waiting for the next, which never comes.
  ASSERT_NO_FATAL_FAILURE(WaitUntilCapturing());
  // The stop used to wait in the capture thread's read for one more frame, for ever. No frame
  // comes until it has returned; should it still wait after a minute, one frame lets it go and
  // the test fails. (The stop itself takes the mode switch's programs, seconds on a loaded
  // machine: ifconfig takes the interface down and up.)
  std::promise<void> returned;
  std::thread stop([&] {
    InNs([] { EXPECT_EQ(hwl_wf_sniffer_set(0, nullptr), 0); });
    returned.set_value();
  });
  const bool without_a_frame = returned.get_future().wait_for(60s) == std::future_status::ready;
  if (!without_a_frame) Send("wl-air", frame_of(60));
  stop.join();
  EXPECT_TRUE(without_a_frame) << "the stop waited for a frame";
  EXPECT_TRUE(lengths().empty());
  EXPECT_EQ(NetState().sniffer_used.load(), 1);
}

TEST_F(SnifferLab, TheAirIsHeardOnTheChannelTheRadioIsTunedTo) {
  ASSERT_EQ(plat::board_start(), 0);
  LoadDriver();
  const std::string pcap = root_ + "/air.pcap";
  const std::string air = std::string(GW_SOURCE_DIR) + "/sim/wifi/air.py";
  ASSERT_EQ(plat::spawn_wait({"/usr/bin/python3", air, "make", pcap, "--data", "1:100:4", "--data",
                              "6:700:3", "--beacon", "home:6", "--data", "11:300:2"}),
            0);
  InNs([] {
    ASSERT_EQ(hwl_wf_sniffer_set(1, on_frame), 0);
    hwl_wf_set_cur_channel(6);
  });
  ASSERT_NO_FATAL_FAILURE(WaitUntilCapturing());
  InNs([&] {
    EXPECT_EQ(plat::spawn_wait({"/usr/bin/python3", air, "replay", pcap, "--iface", "wl-air",
                                "--root", root_, "--gap", "1"}),
              0);
  });
  ASSERT_TRUE(WaitFor(4));
  std::this_thread::sleep_for(100ms);
  // The three data frames of channel 6 and its beacon (not a FromDS frame: -1 here).
  std::vector<int> got = lengths();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{-1, 700, 700, 700}));
  plat::board_stop();
}

}  // namespace
