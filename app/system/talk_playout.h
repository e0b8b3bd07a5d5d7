// Talk-back playout: the phone's speech reaches the speaker with a little pre-roll, so that
// network jitter does not run the speaker dry between frames.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class TalkPlayout {
 public:
  // sink plays 16-bit PCM bytes; queued_ms tells how much the output still has to play,
  // counting the period it is playing.
  TalkPlayout(std::function<void(const uint8_t*, uint32_t)> sink,
              std::function<uint32_t()> queued_ms, uint32_t preroll_ms = kPrerollMs);

  // PCM of one talk-back frame (8 kHz, 16-bit mono).
  void Play(const uint8_t* pcm, uint32_t bytes);
  // The end of talk-back: whatever waits for the pre-roll is played, and the next talk starts
  // with the first allowance again.
  void Flush();

  uint32_t preroll_ms() const;

  // Three of the speaker's 40 ms periods: phone frames come every 20 ms and a phone or the
  // network late by 50 to 100 ms now and then is common on a busy machine or a home Wi-Fi.
  static constexpr uint32_t kPrerollMs = 120;
  // Each time the speaker runs dry mid-talk the allowance grows by one period, up to twice the
  // first: lateness that came once tends to come again, while a single blip costs one period.
  static constexpr uint32_t kGrowMs = 40;
  static constexpr uint32_t kMaxPrerollMs = 2 * kPrerollMs;

 private:
  void send_held();

  std::function<void(const uint8_t*, uint32_t)> sink_;
  std::function<uint32_t()> queued_ms_;
  const uint32_t first_preroll_bytes_;
  uint32_t preroll_bytes_;
  mutable std::mutex
      mu_;  // talk-back frames come from the transfer module's and the bridge's threads
  std::vector<uint8_t> held_;
  bool priming_ = true;
  // The output took what was sent (a muted output drops it): only then is running dry a gap.
  bool sounding_ = false;
};
