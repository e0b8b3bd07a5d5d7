/*
 * Installs a function table whose entries forward to the one live FakeRtc, so the transfer module
 * runs against sessions held in memory. The test plays the phone: open queues a session for
 * listen, phone_send feeds the queues that recv drains, and phone_read drains what send stored.
 * One mutex guards the sessions, and a single condition variable is notified on changes, so each
 * blocked call wakes and tests its own condition again.
 */
#include "fake_rtc.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace transfertest {

FakeRtc* FakeRtc::current = nullptr;

namespace {
FakeRtc& cur() {
  return *FakeRtc::current;
}
}  // namespace

FakeRtc::FakeRtc() {
  // Set before the table is installed: the lambdas capture nothing and reach the instance through
  // current, which also limits a test to one fake at a time.
  current = this;
  table = {
      [](const vexo_p2p_rtc_opt_t*) { return 0; },
      [] { return 0; },
      [] { return cur().listen(); },
      [] { return cur().listen_break(); },
      [](int h, int r) { return cur().close(h, r); },
      [](int h, vexo_p2p_rtc_session_info_t* o) { return cur().info(h, o); },
      [](int h, uint32_t ch, const void* d, int n, int) { return cur().send(h, ch, d, n); },
      [](int h, uint32_t ch, void* b, uint32_t* n, int ms) { return cur().recv(h, ch, b, n, ms); },
      [](int h, uint32_t ch, uint32_t* sb, uint32_t* rb) { return cur().check(h, ch, sb, rb); },
      [](int h, uint32_t ch) { return cur().waitsnd(h, ch); }};
  gw::p2p::set_transfer_rtc(&table);
}

FakeRtc::~FakeRtc() {
  // The table is withdrawn before current is cleared, because its lambdas dereference current
  // without a check.
  gw::p2p::set_transfer_rtc(nullptr);
  current = nullptr;
}

int FakeRtc::open(const std::vector<uint8_t>& first, bool webrtc) {
  std::lock_guard<std::mutex> g(m_);
  const int h = next_++;
  s_[h].webrtc = webrtc;
  s_[h].to_dev[0].assign(first.begin(), first.end());
  pending_.push_back(h);
  cv_.notify_all();
  return h;
}

void FakeRtc::phone_send(int h, int ch, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(m_);
  s_[h].to_dev[ch].insert(s_[h].to_dev[ch].end(), bytes.begin(), bytes.end());
  cv_.notify_all();
}

void FakeRtc::phone_close(int h) {
  std::lock_guard<std::mutex> g(m_);
  s_[h].phone_closed = true;
  cv_.notify_all();
}

std::vector<uint8_t> FakeRtc::phone_read(int h, int ch, size_t n, int ms) {
  std::unique_lock<std::mutex> g(m_);
  // A timeout is not an error: with n = 10 and only 4 bytes queued after ms, the 4 bytes are
  // returned.
  cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return s_[h].to_phone[ch].size() >= n; });
  auto& q = s_[h].to_phone[ch];
  const size_t k = std::min(n, q.size());
  std::vector<uint8_t> out(q.begin(), q.begin() + static_cast<long>(k));
  q.erase(q.begin(), q.begin() + static_cast<long>(k));
  return out;
}

size_t FakeRtc::pending(int h, int ch) {
  std::lock_guard<std::mutex> g(m_);
  return s_[h].to_phone[ch].size();
}

int FakeRtc::close_reason(int h) {
  std::lock_guard<std::mutex> g(m_);
  return s_[h].reason;
}

bool FakeRtc::wait_closed(int h, int ms) {
  std::unique_lock<std::mutex> g(m_);
  // Only the device's close sets a reason, so phone_close alone does not end this wait.
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return s_[h].reason >= 0; });
}

int FakeRtc::listen() {
  std::unique_lock<std::mutex> g(m_);
  ++waiting_;
  cv_.wait(g, [&] { return broken_ || !pending_.empty(); });
  --waiting_;
  // A break wins over pending sessions, which stay queued, and is used up by one listen. If it was
  // set before the call, that call returns at once.
  if (broken_) {
    broken_ = false;
    return -16;
  }
  const int h = pending_.front();
  pending_.pop_front();
  return h;
}

int FakeRtc::listen_break() {
  std::lock_guard<std::mutex> g(m_);
  broken_ = true;
  cv_.notify_all();
  return 0;
}

int FakeRtc::close(int h, int reason) {
  std::lock_guard<std::mutex> g(m_);
  if (!s_.count(h)) return -11;
  // The first reason is kept; closing again still returns 0.
  if (s_[h].reason < 0) s_[h].reason = reason;
  cv_.notify_all();
  return 0;
}

int FakeRtc::info(int h, vexo_p2p_rtc_session_info_t* out) {
  std::lock_guard<std::mutex> g(m_);
  out->handle = h;
  out->webrtc = s_[h].webrtc;
  snprintf(out->session_id, sizeof out->session_id, "s%d", h);
  return 0;
}

int FakeRtc::send(int h, uint32_t ch, const void* data, int len) {
  // Runs before the lock is taken, so the hook may call the fake's own methods without deadlock.
  if (before_send) before_send(h, ch);
  const auto* p = static_cast<const uint8_t*>(data);
  int off = 0;
  while (off < len) {
    // 3000 bytes go as 1300, 1300 and 400, with the lock released in between so that a reader or a
    // close can get in.
    const int n = std::min(1300, len - off);
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = s_.find(h);
      if (it == s_.end()) return -11;
      // A close between pieces gives a short count: after the first of those pieces the result is
      // 1300, while a close before any piece gives -13.
      if (it->second.reason >= 0 || it->second.phone_closed) return off ? off : -13;
      it->second.to_phone[ch].insert(it->second.to_phone[ch].end(), p + off, p + off + n);
      cv_.notify_all();
    }
    off += n;
    if (off < len && piece_pause_us)
      std::this_thread::sleep_for(std::chrono::microseconds(piece_pause_us));
  }
  return len;
}

int FakeRtc::recv(int h, uint32_t ch, void* buf, uint32_t* len, int ms) {
  std::unique_lock<std::mutex> g(m_);
  auto ready = [&] {
    auto& s = s_[h];
    return s.reason >= 0 || s.phone_closed || !s.to_dev[ch].empty();
  };
  cv_.wait_for(g, std::chrono::milliseconds(ms), ready);
  auto& s = s_[h];
  // Closing on the device side drops unread bytes at once, whereas after phone_close the queued
  // ones can still be read before -13 appears.
  if (s.reason >= 0 || (s.phone_closed && s.to_dev[ch].empty())) return -13;
  auto& q = s.to_dev[ch];
  if (q.empty()) return -3;
  // On entry *len is the room in buf, on return the bytes copied; the rest stays queued for the
  // next call.
  const size_t k = std::min<size_t>(*len, q.size());
  std::copy(q.begin(), q.begin() + static_cast<long>(k), static_cast<uint8_t*>(buf));
  q.erase(q.begin(), q.begin() + static_cast<long>(k));
  *len = static_cast<uint32_t>(k);
  return 0;
}

int FakeRtc::check(int h, uint32_t, uint32_t* sb, uint32_t* rb) {
  ++checks_;
  std::lock_guard<std::mutex> g(m_);
  if (!s_.count(h) || (s_[h].reason >= 0 && !late_close_report)) return -13;
  *sb = queued_;
  *rb = 0;
  return 0;
}

int FakeRtc::waitsnd(int h, uint32_t) {
  ++checks_;
  std::lock_guard<std::mutex> g(m_);
  if (!s_.count(h) || (s_[h].reason >= 0 && !late_close_report)) return -13;
  return unacked_;
}

}  // namespace transfertest
