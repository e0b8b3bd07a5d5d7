#include "app/system/talk_playout.h"

#include <algorithm>
#include <chrono>

#include "core/log/app_log.h"

namespace {

constexpr uint32_t kBytesPerMs = 16;   // 8000 samples a second, 2 bytes each
constexpr uint32_t kSendChunk = 1280;  // bytes handed to the output at a time

// The monotonic clock the emulated speaker and the transfer module log by.
unsigned long long steady_ms() {
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
}

}  // namespace

TalkPlayout::TalkPlayout(std::function<void(const uint8_t*, uint32_t)> sink,
                         std::function<uint32_t()> queued_ms, uint32_t preroll_ms)
    : sink_(std::move(sink)),
      queued_ms_(std::move(queued_ms)),
      first_preroll_bytes_(preroll_ms * kBytesPerMs),
      preroll_bytes_(first_preroll_bytes_) {}

void TalkPlayout::Play(const uint8_t* pcm, uint32_t bytes) {
  if (!pcm || bytes == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  // An output that has played everything starts over with a pre-roll: at the start of a talk and
  // after a stall longer than the allowance, which then grows.
  if (!priming_ && queued_ms_() == 0) {
    priming_ = true;
    if (sounding_) {
      preroll_bytes_ =
          std::min(preroll_bytes_ + kGrowMs * kBytesPerMs, kMaxPrerollMs * kBytesPerMs);
      ALOG_INFO("talk playout ran dry at %llu ms, pre-roll %u ms", steady_ms(),
                preroll_bytes_ / kBytesPerMs);
    }
    sounding_ = false;
  }
  if (!priming_) {
    sink_(pcm, bytes);
    return;
  }
  held_.insert(held_.end(), pcm, pcm + bytes);
  if (held_.size() >= preroll_bytes_) send_held();
}

void TalkPlayout::Flush() {
  std::lock_guard<std::mutex> g(mu_);
  send_held();
  priming_ = true;
  sounding_ = false;
  preroll_bytes_ = first_preroll_bytes_;
}

uint32_t TalkPlayout::preroll_ms() const {
  std::lock_guard<std::mutex> g(mu_);
  return preroll_bytes_ / kBytesPerMs;
}

void TalkPlayout::send_held() {
  for (size_t at = 0; at < held_.size(); at += kSendChunk)
    sink_(held_.data() + at,
          static_cast<uint32_t>(std::min<size_t>(kSendChunk, held_.size() - at)));
  if (!held_.empty() && queued_ms_() > 0) sounding_ = true;
  held_.clear();
  priming_ = false;
}
