// A door for WebRTC viewers: the RTC library and the bridge fed by a real H.264 stream and a tone
// on the ring buffer, in a network namespace, with its signaling handed to and from a viewer
// process.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p_peer_harness.h"

namespace webrtctest {

constexpr const char* kDevId = "i18door0001";
constexpr const char* kP2pPassword = "p2ppass99";
constexpr const char* kLocalKey = "localkey0123456789ab";

// Access units of a 640x360 H.264 stream at 25 frames a second (SPS, PPS and IDR at the start of
// every gop-th one), made once with ffmpeg; empty when ffmpeg is missing.
const std::vector<std::vector<uint8_t>>& test_stream(int gop = 25);

// Feeds the ring buffer's sub stream (channel 1) and its audio (channel 9, 8 kHz PCM) in real time,
// one frame of each every 40 ms: video frame n with pts n x 40 ms, then audio frame n (320
// samples), whose first kTickBits samples carry n, most significant bit first, as the sign of
// +-8000 (a marker any G.711 decoder gives back). Each turn hands over the pictures due, then the
// sound due: when a loaded machine makes a turn late, the sound of a picture's turn comes after it.
constexpr int kTickBits = 24;
class MediaPump {
 public:
  // backlog: frames handed over at once under one time, as the gateway's pump takes an encoder's
  // backlog on a loaded machine (1: each at its own 40 ms). audio_lag: capture frames the sound is
  // handed over behind the picture, as from an audio thread running late (audio frame n goes in
  // after video frame n + audio_lag).
  explicit MediaPump(int gop = 25, int backlog = 1, int audio_lag = 0);
  ~MediaPump();
  bool ok() const { return ok_; }
  // The first audio frame handed over after video frame n; -1 when n was not handed over yet.
  int64_t first_sound_after(int64_t n) const;

 private:
  void run();
  const std::vector<std::vector<uint8_t>>& aus_;
  const uint64_t backlog_, audio_lag_;
  mutable std::mutex mu_;
  std::vector<uint64_t> sound_after_;  // by video frame: the audio frame that came next
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

double mono_ms();

// The device: library, bridge, listener thread; talk-back lands on the emulated speaker.
class Door {
 public:
  // Starts the library in namespace ns (empty: this one).
  explicit Door(const std::string& ns);
  ~Door();
  bool ok() const { return ok_; }
  // Hands one signaling message from a viewer to the library.
  void from_viewer(const std::string& json);
  // Messages the library sent to the viewer so far (taken).
  std::vector<std::string> take_to_viewer();
  // Every message the library sent to viewers.
  std::vector<std::string> sent();
  // The connection logs the library uploaded.
  std::vector<std::string> logs();
  // Waits for an uploaded log containing text; "" when none came within ms.
  std::string wait_log(const std::string& text, int ms);
  std::vector<int16_t> speaker();
  int talk_frames() const { return talk_frames_.load(); }
  int sessions_started() const { return sessions_.load(); }
  // Monotonic milliseconds (the clock Python's time.monotonic reads): the first offer handed in,
  // the first answer out, the first session that reached STREAM; 0 when not yet.
  double offer_ms() const;
  double answer_ms() const;
  double stream_ms() const { return stream_ms_.load(); }
  // Stamps of the first session, on the same clock: made from the offer, a transport connected
  // (ICE), DTLS done (STREAM), the first video frame the bridge pushed; 0 when not (yet) set.
  struct SessionTimes {
    double created = 0, connected = 0, stream = 0, first_push = 0;
  };
  SessionTimes session_times() const;

 private:
  bool ok_ = false;
  std::thread listener_;
  std::atomic<int> sessions_{0};
  std::atomic<int> talk_frames_{0};
  std::atomic<double> stream_ms_{0};
};

// A viewer process spoken to in JSON lines.
struct ViewerResult {
  bool done = false;
  std::map<std::string, std::string> done_fields;  // members of the "done" event, as JSON texts
  std::vector<std::string> events;
  int close_reason = -1;
};
// Runs a viewer until its "done" event, or timeout_ms after its first line (its offer).
ViewerResult run_viewer(Door& door, const std::vector<std::string>& argv, const std::string& log,
                        int timeout_ms);

}  // namespace webrtctest
