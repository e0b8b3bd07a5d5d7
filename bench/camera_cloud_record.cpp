// CPU cost of cloud recording per second of 2 Mbit/s video (25 fps, one I frame a second, and
// 8 kHz audio): encrypting I frames and audio, packing the slice and its HTTPS PUT to the cloud
// double's object store every 10 s. "core_fraction" is the process CPU time per second of video.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "camera/cloud_storage/cs_internal.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "cloud/http/http_client.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"

namespace {

// Feeds made-up video and audio frames through the cloud storage upload path and measures the CPU
// time it takes. The benchmark starts the cloud double, points HTTP connections at it, and fills
// the shared storage context by hand in place of the normal setup. It then offers frames on a
// simulated clock, with no waiting between them. The store's port is kept here because the connect
// callback has no argument to carry it.
std::atomic<uint16_t> g_store_port{0};

// Sends hosts ending in the suffix to loopback and returns -1 for others. The length check keeps
// the tail pointer inside the string: "bucket.store.test" is compared from offset 6, while
// "store.test" is one character too short.
int to_store(const char* host, struct in_addr* addr, uint16_t* port) {
  const char* suffix = ".store.test";
  const size_t n = strlen(host), m = strlen(suffix);
  if (n < m || strcmp(host + n - m, suffix) != 0) return -1;
  addr->s_addr = htonl(INADDR_LOOPBACK);
  *port = g_store_port.load();
  return 0;
}

// Counts the CPU time of all threads in the process, so work done off the calling thread is
// included.
double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

void BM_RecordOneSecondOf2Mbit(benchmark::State& st) {
  bench::CloudDouble d;
  // The port is assigned inside the condition, so a port of 0 also ends the benchmark here.
  if (!d.start({}) || !(g_store_port = uint16_t(d.number("store_tls_port"))) ||
      vexo_tls_set_builtin_ca_file(d.text("ca_der").c_str()) != 0) {
    st.SkipWithError("cloud double did not start");
    return;
  }
  const std::string media_key = d.key("media_key");
  // Exactly 16 bytes are copied into the context's key below.
  if (media_key.size() != 16) {
    st.SkipWithError("no media key in the double's folder");
    return;
  }
  http_set_connect_map(to_store);
  camera::cs::CLOUD_STORAGE_CTX_S& c = camera::cs::ctx();
  IPC_AV_INFO_S av{};
  // Channel 0 carries the video and channel 9 the audio; the settings below use the same indexes.
  av.channel_enable[0] = av.channel_enable[9] = 1;
  av.video_fps[0] = av.video_gop[0] = 25;
  av.video_bitrate[0] = 2048;
  av.audio_sample[9] = 8000;
  av.audio_databits[9] = 16;
  c.av = av;
  {
    std::lock_guard<std::mutex> lk(c.upload_mu);
    CLOUD_STORAGE_CFG_S& cfg = c.cfg;
    snprintf(cfg.provider, sizeof cfg.provider, "s3");
    // The credentials the double's store takes (its folder's, handed to an activated device).
    snprintf(cfg.ak, sizeof cfg.ak, "%s", d.key("ak", "store").c_str());
    snprintf(cfg.sk, sizeof cfg.sk, "%s", d.key("sk", "store").c_str());
    snprintf(cfg.token, sizeof cfg.token, "%s", d.key("token", "store").c_str());
    snprintf(cfg.bucket, sizeof cfg.bucket, "bucket");
    snprintf(cfg.endpoint, sizeof cfg.endpoint, "store.test");
    snprintf(cfg.region, sizeof cfg.region, "us-east-1");
    snprintf(cfg.media_path, sizeof cfg.media_path, "/media");
  }
  memcpy(c.key, media_key.data(), 16);
  static const uint8_t kIv[16] = {0x5c, 0x19, 0xe2, 0xa0, 0x7b, 0x43, 0xd8, 0xf6,
                                  0xaa, 0x3e, 0x01, 0xc9, 0x7d, 0x5b, 0x2e, 0x84};
  memcpy(c.iv, kIv, 16);
  if (camera::cs::prepare_buffers(av) != 0) {
    st.SkipWithError("no buffers");
    return;
  }
  // 2 Mbit/s: 256 KB a second, a 40 KB I frame and 24 P frames.
  std::vector<uint8_t> iframe(40000), pframe((256000 - 40000) / 24), audio(640);
  for (size_t i = 0; i < iframe.size(); ++i) iframe[i] = (uint8_t)(i * 131);
  for (size_t i = 0; i < pframe.size(); ++i) pframe[i] = (uint8_t)(i * 7);
  uint32_t t = 1700000000;
  c.group_start = c.slice_start = c.last_upload = t;
  c.used = 0;
  snprintf(c.file_name, sizeof c.file_name, "%u_0000.media", t);
  c.upload_state = 2;
  auto offer = [](uint32_t type, uint8_t* data, uint32_t size, uint64_t ms) {
    IPC_MEDIA_FRAME_S f{type, data, size, ms * 90, ms};
    int r = __upload_media_frame(&f);
    // On kNewSlice the same frame is offered once more, and only the second result counts.
    if (r == camera::cs::kNewSlice) r = __upload_media_frame(&f);
    return r;
  };
  int errors = 0;
  // Read after the setup, so starting the double and preparing the buffers stay out of the figure.
  const double cpu0 = process_cpu_s();
  for (auto _ : st) {
    ++t;
    for (int n = 0; n < 25; ++n) {
      // Frames are 40 ms apart, so the last is at 960 ms and its audio at 965, still before the
      // next second.
      const uint64_t ms = (uint64_t)t * 1000 + n * 40;
      errors += offer(n ? E_VIDEO_PB_FRAME : E_VIDEO_I_FRAME, n ? pframe.data() : iframe.data(),
                      n ? (uint32_t)pframe.size() : (uint32_t)iframe.size(), ms) != 0;
      errors += offer(E_AUDIO_FRAME, audio.data(), (uint32_t)audio.size(), ms + 5) != 0;
    }
  }
  const double cpu = process_cpu_s() - cpu0;
  // One pass is one second of video, so 2.4 s of CPU over 120 passes would give 0.02 of a core.
  st.counters["core_fraction"] = st.iterations() ? cpu / (double)st.iterations() : 0;
  st.counters["frame_errors"] = errors;
  camera::cs::release_buffers();
  http_set_connect_map(nullptr);
}
// The fixed count gives 120 s of video, long enough to cover several 10 s uploads.
BENCHMARK(BM_RecordOneSecondOf2Mbit)->Unit(benchmark::kMillisecond)->Iterations(120);

}  // namespace

BENCHMARK_MAIN();
