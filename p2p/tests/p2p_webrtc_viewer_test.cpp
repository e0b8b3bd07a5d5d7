// Real WebRTC viewers (aiortc) against the RTC library and the bridge, across two network
// namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <mbedtls/sha256.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "p2p/webrtc/webrtc_bridge.h"
#include "p2p_peer_harness.h"
#include "p2p_test_util.h"
#include "webrtc_viewer_harness.h"

using namespace webrtctest;

void check_capture(const std::string& cap, const std::vector<std::string>& sent);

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
  // The same viewer in headless Chromium, driven by a script that carries its signaling.
  std::vector<std::string> browser(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = viewer(extra);
    argv[5] = p2ptest::source_path("sim/phone/chromium_view.py");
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

// Where the time of a live start goes, on one monotonic clock (ms): the device's stamps and the
// viewer's first decoded frame.
void print_figures(const char* viewer, Door& door, const ViewerResult& r) {
  const Door::SessionTimes t = door.session_times();
  const double offer = door.offer_ms(), first = mono(r, "t_first_frame");
  printf(
      "figures (%s): offer received -> answer sent %.1f ms; offer -> session made %.1f, -> ICE "
      "connected %.1f, -> DTLS done (STREAM) %.1f, -> listen returned %.1f, -> first frame pushed "
      "%.1f, -> first frame decoded %.1f ms; DTLS done -> first frame decoded %.1f ms\n",
      viewer, door.answer_ms() - offer, t.created - offer, t.connected - offer, t.stream - offer,
      door.stream_ms() - offer, t.first_push - offer, first - offer, first - t.stream);
}

bool file_has(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(text) != std::string::npos;
}

std::string log_path(const char* name) {
  return p2ptest::scratch_path(std::string(name) + ".log");
}

// Power of one frequency in samples at 8 kHz (Goertzel).
double power_at(const std::vector<int16_t>& x, double hz) {
  const double w = 2 * M_PI * hz / 8000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Lines tshark prints for a display filter over a capture (STUN and DTLS found on any port).
std::vector<std::string> tshark(const std::string& file, const std::string& filter,
                                const std::string& field) {
  const std::string out = p2ptest::run_program(
      {"/usr/bin/tshark", "-r", file, "--enable-heuristic", "stun_udp", "--enable-heuristic",
       "dtls_udp", "-Y", filter, "-T", "fields", "-e", field},
      "");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string l = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!l.empty()) lines.push_back(l);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The viewer's 440 Hz talk-back reached the emulated speaker and dominates what it played.
void expect_tone_on_speaker(Door& door) {
  EXPECT_GT(door.talk_frames(), 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the speaker plays what is queued
  const std::vector<int16_t> played = door.speaker();
  ASSERT_GT(played.size(), 8000u);
  const double tone = power_at(played, 440);
  for (double other : {300.0, 600.0, 1000.0, 2000.0})
    EXPECT_GT(tone, 20 * power_at(played, other)) << other << " Hz";
}

// The viewer hears the device's address only from the TURN server's own port.
bool block_direct_path(ViewerLab& lab) {
  return lab.lab.run_input(
      lab.view, {"/usr/sbin/nft", "-f", "-"},
      "table inet i18 {\n chain inbound {\n  type filter hook input priority 0;\n"
      " ip saddr 198.18.18.1 udp sport != " +
          std::to_string(lab.turn.port) + " drop;\n }\n}\n");
}

std::string turn_arg(const ViewerLab& lab) {
  return std::string(kDevAddr) + ":" + std::to_string(lab.turn.port) + ":dev:secret";
}

// The capture tick of every 320-sample packet of the door's audio a viewer saved (the pump's
// marker, read from the signs of its first samples); empty when the file holds no audio.
std::vector<int64_t> audio_ticks(const std::string& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string f = ss.str();
  std::vector<int64_t> ticks;
  const size_t data = f.find("data");
  if (f.compare(0, 4, "RIFF") != 0 || data == std::string::npos) return ticks;
  std::vector<int16_t> pcm((f.size() - data - 8) / 2);
  memcpy(pcm.data(), f.data() + data + 8, pcm.size() * 2);
  for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    int64_t t = 0;
    for (int i = 0; i < kTickBits; i++) t = t << 1 | (pcm[at + static_cast<size_t>(i)] > 0);
    ticks.push_back(t);
  }
  return ticks;
}

std::string nominated_pair(const ViewerResult& r) {
  return r.done_fields.count("pair") ? r.done_fields.at("pair") : "";
}

#if defined(__SANITIZE_THREAD__)
#define SKIP_SLOW_PEER() GTEST_SKIP() << "real-peer test: runs in the AddressSanitizer build only"
#else
#define SKIP_SLOW_PEER() (void)0
#endif

}  // namespace

// The frames come two at a time under one time, as the gateway's pump takes an encoder's backlog
// on a loaded machine: each still goes out under an RTP timestamp of its own.
TEST(WebrtcViewer, AiortcDecodesFiftyFramesOfTheSubStreamOverAHostPair) {
  SKIP_SLOW_PEER();
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  MediaPump pump(25, 2);
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const std::string cap = p2ptest::scratch_path("webrtc.pcapng");
  p2ptest::Child capture;
  const bool capturing =
      p2ptest::have_program("/usr/bin/tshark") &&
      capture.start({"/usr/bin/tshark", "-i", "i18d0", "-w", cap}, cap + ".log", lab.dev);
  // tshark says so once it captures (slow to start on a loaded machine): the handshake must not
  // go by before.
  for (int i = 0; capturing && i < 1000 && !file_has(cap + ".log", "Capturing on"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const ViewerResult r =
      run_viewer(door, lab.viewer({"--frames", "50", "--timeout", "10"}), log_path("view"), 20000);
  capture.stop(2);
  ASSERT_TRUE(r.done) << "viewer log: " << log_path("view");
  EXPECT_GE(field(r, "frames"), 50);
  EXPECT_EQ(field(r, "shared_times"), 0);
  EXPECT_EQ(field(r, "width"), 640);
  EXPECT_EQ(field(r, "height"), 360);
  EXPECT_EQ(door.sessions_started(), 1);
  if (capturing) check_capture(cap, door.sent());
  unlink(cap.c_str());
  print_figures("aiortc", door, r);
}

// What the wire shows of that session: the device's DTLS ClientHello offers only
// SRTP_AES128_CM_HMAC_SHA1_80, the device nominates with USE-CANDIDATE, and the answer's
// fingerprint is the SHA-256 of the certificate the device sent.
void check_capture(const std::string& cap, const std::vector<std::string>& sent) {
  const auto profiles = tshark(cap, "ip.src==198.18.18.1 && dtls.handshake.type==1",
                               "dtls.use_srtp.protection_profile");
  ASSERT_FALSE(profiles.empty());
  for (const auto& p : profiles) EXPECT_EQ(p, "0x0001");
  EXPECT_FALSE(
      tshark(cap, "ip.src==198.18.18.1 && stun.att.type==0x0025", "stun.att.type").empty());
  const auto certs = tshark(cap, "ip.src==198.18.18.1 && dtls.handshake.certificate",
                            "dtls.handshake.certificate");
  ASSERT_FALSE(certs.empty());
  std::string der_hex = certs.front().substr(0, certs.front().find(','));
  der_hex.erase(std::remove(der_hex.begin(), der_hex.end(), ':'), der_hex.end());
  const std::vector<uint8_t> der = p2ptest::from_hex(der_hex);
  uint8_t digest[32];
  mbedtls_sha256_ret(der.data(), der.size(), digest, 0);
  std::string want = "sha-256 ";
  for (int i = 0; i < 32; i++) want += (i ? ":" : "") + p2ptest::to_hex(digest + i, 1);
  std::string answer;
  for (const auto& m : sent)
    if (m.find("\"type\":\"answer\"") != std::string::npos) answer = m;
  std::smatch fp;
  ASSERT_TRUE(std::regex_search(answer, fp, std::regex("a=fingerprint:([^\\\\]+)")));
  EXPECT_EQ(fp[1].str(), want);
}

TEST(WebrtcViewer, AiortcTalkBackToneReachesTheSpeakerAndDoorAudioReachesTheViewer) {
  SKIP_SLOW_PEER();
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  MediaPump pump;
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const ViewerResult r =
      run_viewer(door, lab.viewer({"--talk", "--talk-seconds", "3", "--timeout", "10"}),
                 log_path("talk"), 20000);
  ASSERT_TRUE(r.done) << "viewer log: " << log_path("talk");
  EXPECT_GT(field(r, "audio_frames"), 20);  // the door's PCMU, decoded by the viewer
  expect_tone_on_speaker(door);
}

// A viewer that comes some seconds after another one left gets the slot that one had. It hears
// the door from the moment of its first picture on, in real time: not the sound of the seconds
// between the two, sent as fast as the pump turns. What it heard is measured over the span it
// heard, by the sound's RTP timestamps and the kernel's arrival times: on a loaded machine the
// viewer may start reading late and fall behind, and it then stays until it has heard enough.
TEST(WebrtcViewer, AiortcHearsTheDoorFromItsFirstPictureOnInRealTime) {
  SKIP_SLOW_PEER();
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  // An I frame every 0.2 s: the picture starts at most that far back and what is sent to catch
  // up with it is small beside the session. The sound goes in one capture frame behind the
  // picture, as a loaded machine may hand it over, whatever the pump's turns do.
  MediaPump pump(5, 1, 1);
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const ViewerResult before =
      run_viewer(door, lab.viewer({"--talk", "--talk-seconds", "1", "--timeout", "10"}),
                 log_path("before"), 20000);
  ASSERT_TRUE(before.done) << "viewer log: " << log_path("before");
  vexo_ipc_webrtc_stop();
  int alive = 1;
  for (int i = 0; alive && i < 1000; i++) {
    vexo_ipc_webrtc_alive_cnt(&alive);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(alive, 0) << "the first session kept its slot";
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string wav = p2ptest::scratch_path("door.wav");
  const ViewerResult r =
      run_viewer(door,
                 lab.viewer({"--av", "--talk", "--talk-seconds", "6", "--hear-seconds", "5",
                             "--timeout", "30", "--audio-out", wav}),
                 log_path("av"), 40000);
  const std::vector<int64_t> ticks = audio_ticks(wav);
  unlink(wav.c_str());
  ASSERT_TRUE(r.done) << "viewer log: " << log_path("av");
  EXPECT_GE(field(r, "frames"), 50);
  const double packets = field(r, "audio_packets"), sound = field(r, "audio_rtp_ms"),
               span = field(r, "audio_span_ms");
  ASSERT_GT(sound, 4000) << "ms of the door's sound heard";
  EXPECT_EQ(field(r, "audio_ms"), 40 * packets);  // one capture frame a packet, 320 samples
  // A second of sound (by its RTP timestamps, which count the samples sent) came each second; a
  // catch-up sent as fast as the pump turns brings more, a sender falling behind less. The times
  // are the kernel's: those of a viewer reading late would make the door look slow.
  std::string clock = r.done_fields.count("audio_clock") ? r.done_fields.at("audio_clock") : "";
  clock.erase(std::remove(clock.begin(), clock.end(), '"'), clock.end());
  EXPECT_EQ(clock, "kernel");
  EXPECT_NEAR(sound / span, 1, 0.1) << sound << " ms of sound came in " << span << " ms";
  // The first sound is the first the door handed over after the first picture (whose RTP
  // timestamp is its pts of n x 40 ms at 90 kHz): the order of the hand-overs is what the door
  // knows, its writers stamping a frame as they hand it over. Here that sound is a capture frame
  // older than the picture. The seconds between the two sessions would be seconds older; a sound
  // handed over before the picture, or the next one, would be another tick.
  ASSERT_GT(ticks.size(), 100u);
  const int64_t first_video = std::llround(field(r, "first_video_rtp") / 3600);
  EXPECT_EQ(ticks.front(), pump.first_sound_after(first_video))
      << "first audio tick " << ticks.front() << ", first picture tick " << first_video;
  // Every capture frame once, in capture order, none left out: a door that sent every other
  // one with its timestamps still going in real time would keep the pace above.
  for (size_t i = 1; i < ticks.size(); i++)
    ASSERT_EQ(ticks[i], ticks[i - 1] + 1) << "capture frame " << i << " of " << ticks.size();
  EXPECT_GT(door.talk_frames(), 50);  // the tone went the other way meanwhile
  printf(
      "figures: audio %.0f packets, %.0f ms of sound in %.0f ms (%s clock), %.2f a second; first "
      "audio tick %lld, first picture tick %lld\n",
      packets, sound, span, clock.c_str(), field(r, "audio_pps"),
      static_cast<long long>(ticks.front()), static_cast<long long>(first_video));
}

TEST(WebrtcViewer, AiortcOverATurnRelayPairWithTheDirectPathBlocked) {
  SKIP_SLOW_PEER();
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  if (!p2ptest::have_program("/usr/sbin/nft")) GTEST_SKIP() << "nftables is not installed";
  ASSERT_TRUE(block_direct_path(lab));
  MediaPump pump;
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const ViewerResult r =
      run_viewer(door, lab.viewer({"--turn", turn_arg(lab), "--frames", "50", "--timeout", "10"}),
                 log_path("turn"), 20000);
  ASSERT_TRUE(r.done) << "viewer log: " << log_path("turn");
  EXPECT_GE(field(r, "frames"), 50);
  EXPECT_EQ(field(r, "width"), 640);
  // The path really went through the relay: the viewer's nominated pair has a relayed end, and the
  // device's connection log (posted when the bridge ends the session) calls its pair relayed.
  const std::string pair = nominated_pair(r);
  EXPECT_NE(pair.find("\"relay\""), std::string::npos) << pair;
  vexo_ipc_webrtc_stop();
  const std::string log = door.wait_log("\"type\":\"connection\"", 5000);
  ASSERT_FALSE(log.empty());
  cJSON* root = cJSON_Parse(log.c_str());
  const cJSON* ice = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "handshake"), "ice");
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(ice, "mode")), 2) << log;
  EXPECT_EQ(cJSON_GetNumberValue(
                cJSON_GetObjectItem(cJSON_GetObjectItem(root, "close"), "close_reason_local")),
            200);
  cJSON_Delete(root);
}

TEST(WebrtcViewer, AiortcTalkBackOverATurnRelayPairWithTheDirectPathBlocked) {
  SKIP_SLOW_PEER();
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  if (!p2ptest::have_program("/usr/sbin/nft")) GTEST_SKIP() << "nftables is not installed";
  ASSERT_TRUE(block_direct_path(lab));
  MediaPump pump;
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const ViewerResult r = run_viewer(
      door,
      lab.viewer({"--turn", turn_arg(lab), "--talk", "--talk-seconds", "3", "--timeout", "10"}),
      log_path("turntalk"), 20000);
  ASSERT_TRUE(r.done) << "viewer log: " << log_path("turntalk");
  EXPECT_NE(nominated_pair(r).find("\"relay\""), std::string::npos) << nominated_pair(r);
  EXPECT_GT(field(r, "audio_frames"), 20);
  expect_tone_on_speaker(door);
}

TEST(WebrtcViewer, AFingerprintThatIsNotThePeersEndsTheSessionWithReasonNine) {
  SKIP_SLOW_PEER();
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  MediaPump pump;
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const ViewerResult r = run_viewer(door, lab.viewer({"--bad-fingerprint", "--timeout", "8"}),
                                    log_path("badfp"), 15000);
  EXPECT_EQ(r.close_reason, 9);
  EXPECT_EQ(field(r, "frames"), 0);
  EXPECT_EQ(door.sessions_started(), 0);
}

TEST(WebrtcViewer, HeadlessChromiumDecodesTheSubStreamAndTalksBack) {
  SKIP_SLOW_PEER();
  if (!p2ptest::have_program("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ViewerLab lab;
  if (!lab.up()) GTEST_SKIP() << lab.why;
  MediaPump pump;
  Door door(lab.dev);
  ASSERT_TRUE(door.ok());
  const ViewerResult r = run_viewer(door,
                                    lab.browser({"--talk", "--frames", "25", "--timeout", "15",
                                                 "--browser-log", log_path("chromium_browser")}),
                                    log_path("chromium"), 60000);
  ASSERT_TRUE(r.done) << "viewer log: " << log_path("chromium");
  const auto err = r.done_fields.find("error");
  if (err != r.done_fields.end()) GTEST_SKIP() << err->second;
  EXPECT_GT(field(r, "frames"), 0);
  EXPECT_EQ(field(r, "width"), 640);
  EXPECT_EQ(field(r, "height"), 360);
  EXPECT_EQ(r.done_fields.count("codec") ? r.done_fields.at("codec") : "", "\"video/H264\"");
  EXPECT_GT(field(r, "audio_frames"), 0);  // the door's PCMU
  EXPECT_GT(door.talk_frames(), 0);        // the fake microphone, back at the door
  EXPECT_EQ(door.sessions_started(), 1);
  print_figures("chromium", door, r);
}
