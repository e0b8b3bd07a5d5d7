// Talk-back playout: the phone's speech reaches the speaker with a little pre-roll, so that
// network jitter does not run the speaker dry between frames.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class TalkPlayout {
 public:
  // sink plays 16-bit PCM bytes; queued_ms tells how much the output still has to play.
  TalkPlayout(std::function<void(const uint8_t*, uint32_t)> sink,
              std::function<uint32_t()> queued_ms, uint32_t preroll_ms = kPrerollMs);

  // PCM of one talk-back frame (8 kHz, 16-bit mono).
  void Play(const uint8_t* pcm, uint32_t bytes);
  // The end of talk-back: whatever waits for the pre-roll is played.
  void Flush();

  // Two of the speaker's 40 ms periods: phone frames come every 20 ms, the transport's worker
  // runs every 10 ms, and either may be late by a period.
  static constexpr uint32_t kPrerollMs = 80;

 private:
  void send_held();

  std::function<void(const uint8_t*, uint32_t)> sink_;
  std::function<uint32_t()> queued_ms_;
  uint32_t preroll_bytes_;
  std::mutex mu_;  // talk-back frames come from the transfer module's and the bridge's threads
  std::vector<uint8_t> held_;
  bool priming_ = true;
};
