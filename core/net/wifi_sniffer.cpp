// The Wi-Fi layer's monitor-mode capture: a thread that hands every 802.11 frame received on
// wlan0, without its radiotap header, to the provisioning's frame callback.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "core/core_hooks.h"
#include "core/net/net_state.h"
#include "core/net/wifi_layer.h"
#include "platform/board/net_lab.h"
#include "platform/thread_start.h"

namespace {

// Large enough for any 802.11 frame with its radiotap header; MSG_TRUNC tells a longer one.
constexpr size_t kFrameBuffer = 4096;
constexpr unsigned kMaxRadioHeader = 512;
constexpr int kPollMs = 500;

// An eventfd that ends the capture; closed by whichever of the switch and the thread lets go of
// it last.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stop{false};  // also seen within a poll period should the eventfd fail
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Sniffer {
  std::mutex mu;  // guards the fields below; never held by the capture thread
  int state = 0;  // 0 off, 1 on
  std::thread thread;
  std::shared_ptr<WakeFd> wake;
};

Sniffer& sniffer() {
  static Sniffer& s = *new Sniffer;  // never destroyed: its thread may outlive main
  return s;
}

void SnifferThread(WF_SNIFFER_CB cb, std::shared_ptr<WakeFd> wake) {
  prctl(PR_SET_NAME, "SnifferThread");
  std::printf("Sniffer Thread Create\r\n");
  const int fd = plat::net_packet_socket("wlan0");
  if (fd < 0) {
    std::printf("Sniffer Socket Alloc Fails %d \r\n", errno);
    std::perror("Sniffer Socket Alloc");
  }
  static thread_local uint8_t buf[kFrameBuffer];
  while (fd >= 0 && cb && !wake->stop.load()) {
    pollfd p[2] = {{wake->fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(p, 2, kPollMs);
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (n <= 0 || !(p[1].revents & POLLIN)) continue;
    // The true length even when the frame did not fit: the decoders read lengths.
    const ssize_t len = ::recv(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
    if (len < 4 || static_cast<size_t>(len) > sizeof buf) continue;
    const unsigned radio = buf[2] | (buf[3] << 8);
    if (radio < kMaxRadioHeader && radio < static_cast<size_t>(len)) {
      const auto frame = static_cast<uint16_t>(static_cast<size_t>(len) - radio);
      cb(buf + radio, frame, frame);
    }
  }
  if (fd >= 0) ::close(fd);
  std::printf("Sniffer Proc Finish\r\n");
}

}  // namespace

extern "C" int hwl_wf_sniffer_set(int en, WF_SNIFFER_CB cb) {
  Sniffer& s = sniffer();
  std::unique_lock lock(s.mu);
  const int want = en == 1 ? 1 : 0;
  if (want == s.state) {
    std::printf("Already in status %d\r\n", want);
    return 0;
  }
  s.state = want;
  if (want) {
    core_hook::SetLedByEvent(1);
    std::printf("Enable Sniffer\r\n");
    hwl_wf_wk_mode_set(WWM_SNIFFER);
    s.wake = std::make_shared<WakeFd>();
    if (plat::thread_start(&s.thread, "SnifferThread", SnifferThread, cb, s.wake) != 0) {
      s.wake.reset();
      hwl_wf_wk_mode_set(WWM_STATION);
      s.state = 0;
      return -1;
    }
    std::printf("Enable Qrcode \r\n");
    return 0;
  }
  std::printf("Disable Sniffer\r\n");
  const uint64_t one = 1;
  if (s.wake) {
    s.wake->stop = true;
    if (::write(s.wake->fd, &one, sizeof one) < 0) std::perror("sniffer wake");
  }
  // A callback that switches the sniffer off runs on the capture thread itself.
  if (s.thread.get_id() == std::this_thread::get_id())
    s.thread.detach();
  else if (s.thread.joinable())
    s.thread.join();
  s.wake.reset();
  hwl_wf_wk_mode_set(WWM_STATION);
  std::printf("Disable Qrcode\r\n");
  NetState().sniffer_used = 1;
  return 0;
}
