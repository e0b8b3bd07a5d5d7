#include "webrtc_viewer_harness.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "camera/g711/g711.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "p2p/webrtc/webrtc_bridge.h"
#include "p2p_test_util.h"
#include "p2plib/rtc/rtc_api.h"
#include "p2plib/rtc/rtc_internal.h"
#include "platform/soc/mi_audio.h"
#include "platform/soc/soc_board.h"

namespace webrtctest {

namespace {

using Clock = std::chrono::steady_clock;

struct DoorState {
  std::mutex mu;
  std::deque<std::string> to_viewer;
  std::vector<std::string> sent;
  std::vector<std::string> logs;
  std::atomic<int>* talk_frames = nullptr;
  double offer_ms = 0, answer_ms = 0;
};
DoorState g_door;

void webrtc_viewer_on_signaling(const char*, const char* msg, int len) {
  const double now = mono_ms();
  std::lock_guard<std::mutex> lk(g_door.mu);
  g_door.to_viewer.emplace_back(msg, static_cast<size_t>(len));
  g_door.sent.emplace_back(msg, static_cast<size_t>(len));
  if (!g_door.answer_ms && strstr(g_door.to_viewer.back().c_str(), "\"type\":\"answer\""))
    g_door.answer_ms = now;
}

void webrtc_viewer_on_log(const char* text, int len) {
  std::lock_guard<std::mutex> lk(g_door.mu);
  g_door.logs.emplace_back(text, static_cast<size_t>(len));
}

// What the transfer module does with an offer's "auth": the proof keyed by its login record.
int webrtc_viewer_on_auth(const char* local_id, int, const char* auth, int auth_len) {
  const std::string key = std::string(kP2pPassword) + ":" + kLocalKey;
  return vexo_p2p_rtc_auth_check(key.c_str(), local_id, auth, auth_len);
}

int webrtc_viewer_on_event(P2P_TRANS_EVENT_E, void*) {
  return 0;
}

// Talk-back as the application plays it: mu-law decoded to the emulated speaker.
void webrtc_viewer_on_talk(TRANSFER_AUDIO_FRAME_S* f, int) {
  uint8_t pcm[2048];
  unsigned int n = 0;
  if (f->buf_len > 1024) return;
  vexo_g711_decode(G711_TYPE_ULAW, f->p_audio_buf, f->buf_len, pcm, &n);
  MI_AUDIO_Frame_t fr{};
  fr.apVirAddr[0] = pcm;
  fr.u32Len = n;
  MI_AO_SendFrame(0, 0, &fr, 100);
  if (g_door.talk_frames) (*g_door.talk_frames)++;
}

void start_speaker() {
  static bool started = false;
  if (started) return;
  started = true;
  MI_AUDIO_Attr_t a{};
  a.eSamplerate = 8000;
  a.u32PtNumPerFrm = 320;
  a.u32ChnCnt = 1;
  MI_AO_SetPubAttr(0, &a);
  MI_AO_Enable(0);
  MI_AO_EnableChn(0, 0);
}

std::vector<std::vector<uint8_t>> make_stream(int gop) {
  std::vector<std::vector<uint8_t>> aus;
  if (!p2ptest::have_program("/usr/bin/ffmpeg")) return aus;
  const std::string path = p2ptest::scratch_path("webrtc.h264");
  int status = -1;
  p2ptest::run_program({"/usr/bin/ffmpeg",
                        "-v",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc=size=640x360:rate=25",
                        "-t",
                        "4",
                        "-c:v",
                        "libx264",
                        "-profile:v",
                        "baseline",
                        "-pix_fmt",
                        "yuv420p",
                        "-g",
                        std::to_string(gop),
                        "-bf",
                        "0",
                        "-x264-params",
                        "aud=1:repeat-headers=1",
                        "-f",
                        "h264",
                        path},
                       "", &status);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string es = ss.str();
  unlink(path.c_str());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < es.size(); i++)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  for (size_t k = 0; k < starts.size(); k++) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    // The encoder's frames start at their first parameter set or slice: the delimiter goes.
    size_t from = starts[k] + 4;
    while (from + 3 < end &&
           !(es[from] == 0 && es[from + 1] == 0 && es[from + 2] == 0 && es[from + 3] == 1))
      from++;
    if (from + 3 < end)
      aus.emplace_back(es.begin() + static_cast<long>(from), es.begin() + static_cast<long>(end));
  }
  return aus;
}

}  // namespace

double mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const std::vector<std::vector<uint8_t>>& test_stream(int gop) {
  static std::mutex mu;
  static std::map<int, std::vector<std::vector<uint8_t>>> made;
  std::lock_guard<std::mutex> lk(mu);
  auto it = made.find(gop);
  if (it == made.end()) it = made.emplace(gop, make_stream(gop)).first;
  return it->second;
}

MediaPump::MediaPump(int gop, int backlog, int audio_lag)
    : aus_(test_stream(gop)),
      backlog_(static_cast<uint64_t>(std::max(backlog, 1))),
      audio_lag_(static_cast<uint64_t>(std::max(audio_lag, 0))) {
  if (aus_.empty()) return;
  vexo_ipc_ring_buffer_init(1, 1024, 25, 0, nullptr);
  vexo_ipc_ring_buffer_init(9, 128, 25, 0, nullptr);
  ok_ = true;
  t_ = std::thread([this] { run(); });
}

MediaPump::~MediaPump() {
  stop_ = true;
  if (t_.joinable()) t_.join();
}

int64_t MediaPump::first_sound_after(int64_t n) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 0 || static_cast<uint64_t>(n) >= sound_after_.size()) return -1;
  return static_cast<int64_t>(sound_after_[static_cast<size_t>(n)]);
}

void MediaPump::run() {
  const auto& aus = aus_;
  const auto start = Clock::now();
  uint64_t video_n = 0, audio_n = 0;
  // 40 ms of 8 kHz audio a frame, as the gateway's capture at 25 frames a second delivers it.
  int16_t pcm[320];
  while (!stop_.load()) {
    const auto now = Clock::now();
    const uint64_t us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
    while (video_n * 40000 <= us) {
      const auto& au = aus[video_n % aus.size()];
      const bool key = (au[4] & 0x1F) == 7;
      vexo_ipc_ring_buffer_append_data(1, au.data(), static_cast<uint32_t>(au.size()),
                                       key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME,
                                       (video_n - video_n % backlog_) * 40000);
      {
        std::lock_guard<std::mutex> lk(mu_);
        sound_after_.push_back(audio_n);
      }
      video_n++;
    }
    while ((audio_n + audio_lag_) * 40000 <= us) {
      for (int i = 0; i < 320; i++) pcm[i] = static_cast<int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
      for (int i = 0; i < kTickBits; i++)
        pcm[i] = static_cast<int16_t>((audio_n >> (kTickBits - 1 - i)) & 1 ? 8000 : -8000);
      vexo_ipc_ring_buffer_append_data(9, reinterpret_cast<uint8_t*>(pcm), sizeof pcm,
                                       E_AUDIO_FRAME, audio_n * 40000);
      audio_n++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Door::Door(const std::string& ns) {
  start_speaker();
  plat::soc::board_audio_reset();
  {
    std::lock_guard<std::mutex> lk(g_door.mu);
    g_door.to_viewer.clear();
    g_door.sent.clear();
    g_door.logs.clear();
    g_door.talk_frames = &talk_frames_;
    g_door.offer_ms = g_door.answer_ms = 0;
  }
  IPC_AV_INFO_S av{};
  av.channel_enable[1] = av.channel_enable[9] = 1;
  av.audio_codec[9] = IPC_AUDIO_CODEC_PCM;
  av.audio_sample[9] = 8000;
  vexo_ipc_webrtc_init(nullptr);
  vexo_ipc_webrtc_audio_init(webrtc_viewer_on_talk, webrtc_viewer_on_event, &av);
  vexo_p2p_rtc_opt_t opt{};
  snprintf(opt.local_id, sizeof opt.local_id, "%s", kDevId);
  opt.cb.signaling = webrtc_viewer_on_signaling;
  opt.cb.log = webrtc_viewer_on_log;
  opt.cb.auth = webrtc_viewer_on_auth;
  opt.max_channel_number = 4;
  opt.max_session_number = 8;
  opt.video_bitrate_kbps = 1024;
  int r = -1;
  auto init = [&] { r = vexo_p2p_rtc_init(&opt); };
  if (ns.empty())
    init();
  else
    p2ptest::run_in_netns(ns, init);
  ok_ = r == 0;
  if (!ok_) return;
  listener_ = std::thread([this] {
    for (;;) {
      const int h = vexo_p2p_rtc_listen();
      if (h < 0) return;
      if (stream_ms_.load() == 0) stream_ms_ = mono_ms();
      vexo_p2p_rtc_session_info_t info{};
      vexo_p2p_rtc_get_session_info(h, &info);
      if (vexo_ipc_webrtc_create_session(h, info.session_id) == 0)
        sessions_++;
      else
        vexo_p2p_rtc_close(h, 7);
    }
  });
}

Door::~Door() {
  if (ok_) {
    vexo_p2p_rtc_listen_break();
    listener_.join();
    vexo_ipc_webrtc_stop();
    for (int i = 0; i < 300; i++) {
      int n = 0;
      vexo_ipc_webrtc_alive_cnt(&n);
      if (n == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vexo_p2p_rtc_deinit();
  }
  std::lock_guard<std::mutex> lk(g_door.mu);
  g_door.talk_frames = nullptr;
}

double Door::offer_ms() const {
  std::lock_guard<std::mutex> lk(g_door.mu);
  return g_door.offer_ms;
}

double Door::answer_ms() const {
  std::lock_guard<std::mutex> lk(g_door.mu);
  return g_door.answer_ms;
}

void Door::from_viewer(const std::string& json) {
  if (json.find("\"type\":\"offer\"") != std::string::npos) {
    std::lock_guard<std::mutex> lk(g_door.mu);
    if (!g_door.offer_ms) g_door.offer_ms = mono_ms();
  }
  vexo_p2p_rtc_set_signaling(kDevId, json.c_str(), static_cast<int>(json.size()));
}

std::vector<std::string> Door::take_to_viewer() {
  std::lock_guard<std::mutex> lk(g_door.mu);
  std::vector<std::string> out(g_door.to_viewer.begin(), g_door.to_viewer.end());
  g_door.to_viewer.clear();
  return out;
}

std::vector<std::string> Door::sent() {
  std::lock_guard<std::mutex> lk(g_door.mu);
  return g_door.sent;
}

std::vector<std::string> Door::logs() {
  std::lock_guard<std::mutex> lk(g_door.mu);
  return g_door.logs;
}

Door::SessionTimes Door::session_times() const {
  SessionTimes t;
  rtc_ctx_t* ctx = ctx_get();
  if (!ctx) return t;
  std::lock_guard<std::mutex> lk(ctx->sessions_mu);
  if (ctx->sessions.empty()) return t;
  const rtc_session_t* s = ctx->sessions.front();
  t.created = static_cast<double>(s->t_created);
  t.connected = static_cast<double>(s->t_connected);
  t.stream = static_cast<double>(s->t_stream);
  t.first_push = static_cast<double>(s->video_stats.first_ms.load());
  return t;
}

std::string Door::wait_log(const std::string& text, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  do {
    for (const std::string& l : logs())
      if (l.find(text) != std::string::npos) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return "";
}

std::vector<int16_t> Door::speaker() {
  return plat::soc::board_audio_played();
}

ViewerResult run_viewer(Door& door, const std::vector<std::string>& argv, const std::string& log,
                        int timeout_ms) {
  ViewerResult res;
  p2ptest::LinePeer viewer;
  if (!viewer.start(argv, log)) return res;
  // The viewer's own limits count from its offer. Starting the interpreter and loading its modules
  // can take long on a loaded machine, so only its first line starts this clock.
  auto deadline = Clock::now() + std::chrono::seconds(90);
  bool started = false;
  while (Clock::now() < deadline && !res.done) {
    for (const std::string& m : door.take_to_viewer()) viewer.write_line(m);
    for (const std::string& line : viewer.poll_lines()) {
      if (!started) {
        started = true;
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      }
      cJSON* o = cJSON_Parse(line.c_str());
      const cJSON* to = cJSON_GetObjectItem(o, "to_device");
      const cJSON* ev = cJSON_GetObjectItem(o, "event");
      if (to) {
        char* t = cJSON_PrintUnformatted(to);
        door.from_viewer(t);
        cJSON_free(t);
      } else if (cJSON_IsString(ev)) {
        res.events.push_back(line);
        if (strcmp(ev->valuestring, "disconnect") == 0) {
          const cJSON* cr = cJSON_GetObjectItem(o, "close_reason");
          if (cJSON_IsNumber(cr)) res.close_reason = cr->valueint;
        }
        if (strcmp(ev->valuestring, "done") == 0) {
          res.done = true;
          const cJSON* m;
          cJSON_ArrayForEach(m, o) {
            char* t = cJSON_PrintUnformatted(m);
            res.done_fields[m->string] = t;
            cJSON_free(t);
          }
        }
      }
      cJSON_Delete(o);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  viewer.close_input();
  return res;
}

}  // namespace webrtctest
