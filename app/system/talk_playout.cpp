#include "app/system/talk_playout.h"

#include <algorithm>

namespace {

constexpr uint32_t kBytesPerMs = 16;   // 8000 samples a second, 2 bytes each
constexpr uint32_t kSendChunk = 1280;  // bytes handed to the output at a time

}  // namespace

TalkPlayout::TalkPlayout(std::function<void(const uint8_t*, uint32_t)> sink,
                         std::function<uint32_t()> queued_ms, uint32_t preroll_ms)
    : sink_(std::move(sink)),
      queued_ms_(std::move(queued_ms)),
      preroll_bytes_(preroll_ms * kBytesPerMs) {}

void TalkPlayout::Play(const uint8_t* pcm, uint32_t bytes) {
  if (!pcm || bytes == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  // An output that has played everything starts over with a pre-roll: at the start of a talk and
  // after a stall longer than the allowance.
  if (!priming_ && queued_ms_() == 0) priming_ = true;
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
}

void TalkPlayout::send_held() {
  for (size_t at = 0; at < held_.size(); at += kSendChunk)
    sink_(held_.data() + at,
          static_cast<uint32_t>(std::min<size_t>(kSendChunk, held_.size() - at)));
  held_.clear();
  priming_ = false;
}
