// In-memory RTC channels for the transfer module's tests: sessions the test opens as the phone,
// with byte streams both ways on channels 0 to 3, close reasons kept, a listen that blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/transfer/transfer_rtc.h"

namespace transfertest {

class FakeRtc {
 public:
  FakeRtc();
  ~FakeRtc();
  // A new session for the listener; the phone's first bytes on channel 0 may come with it.
  int open(const std::vector<uint8_t>& first = {}, bool webrtc = false);
  void phone_send(int h, int ch, const std::vector<uint8_t>& bytes);
  // Closes the phone side: the device's reads find the session closed.
  void phone_close(int h);
  // Up to n bytes the device wrote on ch, waiting up to ms for them.
  std::vector<uint8_t> phone_read(int h, int ch, size_t n, int ms = 2000);
  size_t pending(int h, int ch);
  int close_reason(int h);  // -1 while open
  bool wait_closed(int h, int ms = 3000);
  // Bytes the device's flow control sees queued on every channel.
  void set_queued(uint32_t bytes) { queued_ = bytes; }
  // Segments the phone has not acknowledged yet on every channel (the library's buffer check
  // counts only what lies beyond its window of 200 buffers).
  void set_unacked(int segments) { unacked_ = segments; }
  // How often the device asked what is queued: a sender held by flow control keeps asking.
  int queue_checks() { return checks_; }
  int listens_waiting() { return waiting_; }
  // Writes of more than 1300 bytes go out in pieces, as the library's channel write does.
  std::atomic<int> piece_pause_us{0};
  // The library reports a closed session only once its worker has let it go: until then the
  // buffer check answers as for an open one.
  std::atomic<bool> late_close_report{false};
  // Called at the start of every device write, outside the fake's lock (set before starting).
  std::function<void(int h, uint32_t ch)> before_send;

  static FakeRtc* current;
  gw::p2p::TransferRtc table;

 private:
  struct Sess {
    std::deque<uint8_t> to_dev[4], to_phone[4];
    int reason = -1;
    bool phone_closed = false;
    bool webrtc = false;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, Sess> s_;
  std::deque<int> pending_;
  bool broken_ = false;
  int next_ = 100;
  std::atomic<uint32_t> queued_{0};
  std::atomic<int> unacked_{0};
  std::atomic<int> checks_{0};
  std::atomic<int> waiting_{0};

 public:
  int listen();
  int listen_break();
  int close(int h, int reason);
  int info(int h, vexo_p2p_rtc_session_info_t* out);
  int send(int h, uint32_t ch, const void* data, int len);
  int recv(int h, uint32_t ch, void* buf, uint32_t* len, int ms);
  int check(int h, uint32_t ch, uint32_t* sb, uint32_t* rb);
  int waitsnd(int h, uint32_t ch);
};

}  // namespace transfertest
