// Real WebRTC viewers (aiortc) against the RTC library and the bridge, across two network
// namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "p2p_peer_harness.h"
#include "p2p_test_util.h"
#include "webrtc_viewer_harness.h"

using namespace webrtctest;

namespace {

constexpr const char* kDevAddr = "198.18.18.1";
constexpr const char* kViewAddr = "198.18.18.2";

// The device's namespace and the viewer's, one veth between them, coturn beside the device.
struct ViewerLab {
  p2ptest::NetLab lab{"i18"};
  std::string dev, view, why;
  p2ptest::Coturn turn;
  bool up() {
    if (!lab.ok()) return fail(lab.why());
    if (!p2ptest::have_program("/usr/bin/turnserver")) return fail("coturn is not installed");
    int status = -1;
    p2ptest::run_program({"/usr/bin/python3", "-c", "import aiortc, av, numpy"}, "", &status);
    if (status != 0) return fail("python3-aiortc is not installed");
    if (test_stream().empty()) return fail("ffmpeg could not make the test stream");
    dev = lab.add("dev");
    view = lab.add("view");
    if (dev.empty() || view.empty() ||
        !lab.link(dev, "i18d0", std::string(kDevAddr) + "/24", view, "i18v0",
                  std::string(kViewAddr) + "/24"))
      return fail("namespaces could not be linked");
    if (!turn.start(kDevAddr, dev)) return fail("coturn did not start");
    return true;
  }
  bool fail(const std::string& w) {
    why = w;
    return false;
  }
  std::vector<std::string> viewer(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     view,
                                     "/usr/bin/python3",
                                     p2ptest::source_path("sim/phone/webrtc_view.py"),
                                     "--lines",
                                     "--dev",
                                     kDevId,
                                     "--p2p-password",
                                     kP2pPassword,
                                     "--local-key",
                                     kLocalKey,
                                     "--stun",
                                     std::string(kDevAddr) + ":" + std::to_string(turn.port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

double field(const ViewerResult& r, const char* name) {
  auto it = r.done_fields.find(name);
  return it == r.done_fields.end() || it->second == "null" ? -1 : atof(it->second.c_str());
}

// A monotonic time of the viewer's "done" event, in ms.
double mono(const ViewerResult& r, const char* name) {
  auto it = r.done_fields.find("mono");
  if (it == r.done_fields.end()) return -1;
  const std::string key = std::string("\"") + name + "\":";
  const size_t at = it->second.find(key);
  return at == std::string::npos ? -1 : atof(it->second.c_str() + at + key.size()) * 1000.0;
}

std::string log_path(const char* name) {
  return "/tmp/i18_" + std::string(name) + "_" + std::to_string(getpid()) + ".log";
}

#if defined(__SANITIZE_THREAD__)
#define SKIP_SLOW_PEER() GTEST_SKIP() << "real-peer test: runs in the AddressSanitizer build only"
#else
#define SKIP_SLOW_PEER() (void)0
#endif

}  // namespace

TEST(WebrtcViewer, AiortcDecodesFiftyFramesOfTheSubStreamOverAHostPair) {
  SKIP_SLOW_PEER();
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  MediaPump pump;
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const ViewerResult r =
      run_viewer(door, lab.viewer({"--frames", "50", "--timeout", "10"}), log_path("view"), 20000);
  ASSERT_TRUE(r.done) << "viewer log: " << log_path("view");
  EXPECT_GE(field(r, "frames"), 50);
  EXPECT_EQ(field(r, "width"), 640);
  EXPECT_EQ(field(r, "height"), 360);
  EXPECT_EQ(door.sessions_started(), 1);
  // Device-side times against the viewer's decoded first frame, on the one monotonic clock.
  const double first = mono(r, "t_first_frame");
  printf(
      "figures: offer received -> answer sent %.1f ms; DTLS done (STREAM) -> first frame decoded "
      "%.1f ms; "
      "offer received -> first frame decoded %.1f ms (viewer: offer->answer %.1f ms, ->connected "
      "%.1f ms)\n",
      door.answer_ms() - door.offer_ms(), first - door.stream_ms(), first - door.offer_ms(),
      field(r, "answer_ms"), field(r, "connected_ms"));
}
