// The intercom UART as a pseudo-terminal whose far end is a shared bus: every byte a unit
// puts on the bus is heard by every unit, the gateway included (its own echo).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/board/board_state.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

namespace plat {
namespace board_internal {
namespace {

// Past this count the oldest frames are dropped, so the record stays bounded.
constexpr size_t kMaxSentFrames = 1024;

// The hub thread copies the descriptors under the lock and does its I/O without it;
// board_bus_inject only queues bytes and wakes the hub through the pipe.
struct Bus {
  std::mutex mu;  // guards the fields below, never held across a blocking call
  bool running = false;
  int master = -1;
  int slave_keep = -1;  // keeps the line open while the application reopens it
  int listener = -1;
  int wake[2] = {-1, -1};
  std::vector<int> peers;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> gather;
  std::vector<uint8_t> pending_inject;
  std::thread thread;
  std::string sock_path;
};

// A plain static, destroyed at exit: bus_stop must have joined the thread by then, as destroying a
// joinable std::thread ends the process through std::terminate.
Bus& bus() {
  static Bus b;
  return b;
}

// The descriptors are non-blocking, so a full buffer shows as EAGAIN: wait 1 ms and try again for
// as long as that lasts. Any other error drops the rest.
void write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      poll(nullptr, 0, 1);
      continue;
    }
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Records what the gateway wrote, frame by frame.
void gather_sent(Bus& b, const uint8_t* p, size_t n) {
  // A frame is 12 bytes, 0x02 first and 0x03 last. gather outlives the call, so a frame split over
  // two reads, say 5 bytes and then 7, is still recorded whole.
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0x02) b.gather.clear();
    b.gather.push_back(p[i]);
    if (p[i] == 0x03) {
      if (b.gather.size() == 12 && b.gather[0] == 0x02) {
        if (b.sent.size() >= kMaxSentFrames) b.sent.erase(b.sent.begin());
        b.sent.push_back(b.gather);
      }
      b.gather.clear();
    }
    if (b.gather.size() > 12) b.gather.clear();
  }
}

void hub_loop() {
  Bus& b = bus();
  std::vector<pollfd> fds;
  uint8_t buf[256];
  for (;;) {
    std::vector<int> peers;
    int master, listener, wake;
    {
      std::lock_guard lock(b.mu);
      if (!b.running) return;
      peers = b.peers;
      master = b.master;
      listener = b.listener;
      wake = b.wake[0];
    }
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    fds.push_back({master, POLLIN, 0});
    fds.push_back({listener, POLLIN, 0});
    for (int p : peers) fds.push_back({p, POLLIN, 0});
    // The timeout makes the loop look at running again even without a wake byte.
    int r = poll(fds.data(), fds.size(), 500);
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char c[64];
      // The pipe is non-blocking, so this ends once it is empty; several wake-ups collapse into
      // one round.
      while (::read(wake, c, sizeof c) > 0) {
      }
      std::vector<uint8_t> inject;
      {
        std::lock_guard lock(b.mu);
        inject.swap(b.pending_inject);
      }
      if (!inject.empty()) {
        write_all(master, inject.data(), inject.size());
        for (int p : peers) write_all(p, inject.data(), inject.size());
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        {
          std::lock_guard lock(b.mu);
          gather_sent(b, buf, static_cast<size_t>(n));
        }
        write_all(master, buf, static_cast<size_t>(n));  // the bus echo
        for (int p : peers) write_all(p, buf, static_cast<size_t>(n));
      }
    }
    if (fds[2].revents & POLLIN) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0 && owner_peer(c, "bus socket")) {
        std::lock_guard lock(b.mu);
        b.peers.push_back(c);
      }
    }
    // The first three entries are fixed, so peers start at index 3. This walks the round's
    // snapshot: a peer accepted just above is polled from the next round on.
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        std::lock_guard lock(b.mu);
        // Off the list first: once closed, the same number can come back for a new connection.
        std::erase(b.peers, fds[i].fd);
        ::close(fds[i].fd);
        continue;
      }
      write_all(master, buf, static_cast<size_t>(n));
      // Unlike the gateway, a peer does not get its own bytes back.
      for (int p : peers)
        if (p != fds[i].fd) write_all(p, buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

int bus_start() {
  Bus& b = bus();
  std::lock_guard lock(b.mu);
  if (b.running) return 0;
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    if (m >= 0) ::close(m);
    std::perror("board: pseudo-terminal");
    return -1;
  }
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return -1;
  }
  // While no slave is open, the master reports a hang-up and its reads fail with EIO; this
  // descriptor prevents that between two opens by the application.
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s >= 0) {
    termios t{};
    tcgetattr(s, &t);
    // Raw mode passes every byte through: otherwise the terminal would echo, hold input until a
    // newline and act on control bytes such as 0x03.
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  std::string link = device_path("/dev/ttyS2");
  std::error_code ec;
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(name, link, ec);
  if (ec) std::fprintf(stderr, "board: cannot link %s: %s\n", link.c_str(), ec.message().c_str());

  b.sock_path = device_path("/dev/intercom-bus.sock");
  const int l = owner_listen(b.sock_path, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, "bus socket");
  if (l < 0) {
    ::close(m);
    if (s >= 0) ::close(s);
    return -1;
  }
  if (pipe2(b.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(l);
    ::close(m);
    if (s >= 0) ::close(s);
    return -1;
  }
  b.master = m;
  b.slave_keep = s;
  b.listener = l;
  // Set before the thread starts, as hub_loop returns when it finds it false.
  b.running = true;
  if (thread_start(&b.thread, "bus hub", hub_loop) != 0) {
    b.running = false;
    for (int* fd : {&b.master, &b.slave_keep, &b.listener, &b.wake[0], &b.wake[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    std::filesystem::remove(b.sock_path, ec);
    return -1;
  }
  return 0;
}

void bus_stop() {
  Bus& b = bus();
  std::thread t;
  {
    std::lock_guard lock(b.mu);
    if (!b.running) return;
    b.running = false;
    t.swap(b.thread);
    // A full pipe refuses the byte, but then it is readable already and wakes the hub anyway.
    if (::write(b.wake[1], "x", 1) < 0) {
    }
  }
  // Joined without the lock, since the hub needs it to see that running is false; holding it here
  // would deadlock.
  if (t.joinable()) t.join();
  std::lock_guard lock(b.mu);
  for (int p : b.peers) ::close(p);
  b.peers.clear();
  for (int* fd : {&b.master, &b.slave_keep, &b.listener, &b.wake[0], &b.wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  b.sent.clear();
  b.gather.clear();
  b.pending_inject.clear();
  std::error_code ec;
  std::filesystem::remove(b.sock_path, ec);
}

}  // namespace board_internal

std::string board_bus_socket_path() {
  return device_path("/dev/intercom-bus.sock");
}

void board_bus_inject(const std::vector<uint8_t>& bytes) {
  auto& b = board_internal::bus();
  std::lock_guard lock(b.mu);
  if (!b.running) return;
  // The hub does the writing, so the caller does not wait for a slow peer. These bytes reach the
  // gateway and the peers but are not recorded in sent.
  b.pending_inject.insert(b.pending_inject.end(), bytes.begin(), bytes.end());
  if (::write(b.wake[1], "i", 1) < 0) {
  }
}

std::vector<std::vector<uint8_t>> board_bus_sent() {
  auto& b = board_internal::bus();
  std::lock_guard lock(b.mu);
  return b.sent;
}

void board_bus_clear_sent() {
  auto& b = board_internal::bus();
  // gather is left alone, so a frame half read now is still recorded once it ends.
  std::lock_guard lock(b.mu);
  b.sent.clear();
}

}  // namespace plat
