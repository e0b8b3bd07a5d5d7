// The emulated audio units. Every 40 ms the output plays 40 ms of what was sent (into a WAV sink
// and an echo path) and the input captures the near end plus the delayed, attenuated echo, with
// what was played as the echo reference.
#include "platform/soc/mi_audio.h"

#include "platform/device_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_internal.h"
#include "platform/soc/soc_trace.h"
#include "platform/thread_start.h"

namespace plat::soc {
namespace {

constexpr int kRate = 8000;
constexpr int kPeriod = 320;       // 40 ms at 8 kHz
constexpr MI_U32 kAoBuffers = 16;  // output buffers of the channel
constexpr size_t kAiDepth = 8;
constexpr size_t kHistoryMax = 8000 * 120;

struct AiFrame {
  std::vector<int16_t> mic, ref;
  MI_U32 seq;
};

struct AudioState {
  std::mutex mu;
  std::condition_variable cv;
  MI_AUDIO_Attr_t ai_attr{}, ao_attr{};
  bool ai_attr_set = false, ao_attr_set = false;
  bool ai_enabled = false, ai_chn = false, ao_enabled = false, ao_chn = false;
  MI_S32 volume = 0;
  std::deque<int16_t> ao_queue;  // at the output's own rate
  std::deque<AiFrame> ai_queue;
  std::unique_ptr<AiFrame> ai_out;
  MI_U32 seq = 0;
  std::vector<int16_t> near_end;  // from a WAV file; empty: generated
  size_t near_pos = 0;
  double near_gain = 1.0;
  uint64_t gen_n = 0;
  uint32_t lcg = 12345;
  std::deque<int16_t> echo_line;
  uint32_t echo_delay = 320;
  double echo_gain = 0.35;
  std::vector<int16_t> history;
  FILE* sink = nullptr;
  std::string sink_path;
  uint32_t sink_samples = 0;
  uint32_t sink_max = kAudioSinkMaxSamples, sink_cut = kAudioSinkCutSamples;
  uint32_t sink_silence = 0;  // samples of silence just played
  bool ao_fed = false;        // the last period had all it needed from the queue
  bool ao_playing = false;    // the last period took samples: they sound until the next tick
  int64_t clock_late_ms = 0;  // how late the period clock woke for this period
  bool clock_started = false;
};

AudioState& audio_state() {
  static AudioState* s = new AudioState;
  return *s;
}

void wav_header(FILE* f, uint32_t samples) {
  uint32_t data = samples * 2, riff = 36 + data, fmt_len = 16, rate = kRate, byte_rate = kRate * 2;
  uint16_t pcm = 1, ch = 1, align = 2, bits = 16;
  std::fseek(f, 0, SEEK_SET);
  std::fwrite("RIFF", 1, 4, f);
  std::fwrite(&riff, 4, 1, f);
  std::fwrite("WAVEfmt ", 1, 8, f);
  std::fwrite(&fmt_len, 4, 1, f);
  std::fwrite(&pcm, 2, 1, f);
  std::fwrite(&ch, 2, 1, f);
  std::fwrite(&rate, 4, 1, f);
  std::fwrite(&byte_rate, 4, 1, f);
  std::fwrite(&align, 2, 1, f);
  std::fwrite(&bits, 2, 1, f);
  std::fwrite("data", 1, 4, f);
  std::fwrite(&data, 4, 1, f);
  std::fseek(f, 0, SEEK_END);
}

// A voice-like near end: a buzzing vowel with syllable envelope and a little noise.
int16_t generated_sample(AudioState& s) {
  double t = double(s.gen_n++) / kRate;
  double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
  double v = 0;
  for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
  s.lcg = s.lcg * 1664525u + 1013904223u;
  double noise = (double(s.lcg >> 16) / 65536.0 - 0.5) * 0.05;
  return int16_t(std::clamp((v * env * 0.25 + noise) * 12000.0, -32768.0, 32767.0));
}

constexpr long kWavHeader = 44;
static_assert(kAudioSinkMaxSamples % kPeriod == 0 && kAudioSinkCutSamples % kPeriod == 0 &&
              kAudioSinkCutSamples < kAudioSinkMaxSamples);

// The sink's newest samples copied into a new file beside it, which is renamed over it: a
// reader opening the path meanwhile gets the old file or the new one, each whole. Only the
// sink's own regular file is replaced (or a path left empty: the file was moved away and stays
// as it is). Returns the new file, or nullptr with the reason; *other when another file or a
// link is at the path now.
FILE* sink_keep_newest(AudioState& s, uint32_t keep, std::string& why, bool* other) {
  const std::string tmp = s.sink_path + ".cut";
  auto failed = [&why](const char* what) {
    why = what;
    if (errno) why += std::string(": ") + std::strerror(errno);
    return nullptr;
  };
  struct stat own {};
  struct stat at {};
  errno = 0;
  *other = false;
  if (fstat(fileno(s.sink), &own) != 0) return failed("cannot look at it");
  if (lstat(s.sink_path.c_str(), &at) != 0) {
    if (errno != ENOENT) return failed("cannot look at it");
  } else if (!S_ISREG(at.st_mode) || at.st_dev != own.st_dev || at.st_ino != own.st_ino) {
    *other = true;
    return failed("another file is at its path now");
  }
  unlink(tmp.c_str());  // what a run ended in the middle of a cut left
  const int fd =
      open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, own.st_mode & 0777);
  if (fd < 0) return failed("cannot make the cut file");
  FILE* out = fdopen(fd, "wb+");
  if (!out) {
    close(fd);
    return failed("cannot make the cut file");
  }
  errno = 0;
  wav_header(out, 0);
  bool ok = std::fseek(s.sink, kWavHeader + long(s.sink_samples - keep) * 2, SEEK_SET) == 0;
  std::vector<int16_t> chunk(kRate * 4);
  for (uint32_t left = keep; ok && left > 0;) {
    const size_t n = std::min<size_t>(left, chunk.size());
    ok = std::fread(chunk.data(), 2, n, s.sink) == n && std::fwrite(chunk.data(), 2, n, out) == n;
    left -= uint32_t(n);
  }
  std::fseek(s.sink, 0, SEEK_END);
  if (ok) {
    wav_header(out, keep);
    ok = std::fflush(out) == 0;
  }
  const char* what = "cannot write the cut file";
  if (ok && rename(tmp.c_str(), s.sink_path.c_str()) != 0) {
    what = "cannot rename the cut file into place";
    ok = false;
  }
  if (ok) return out;
  failed(what);
  std::fclose(out);
  unlink(tmp.c_str());
  return nullptr;
}

// Before a period would take the sink past its bound: the oldest samples go. Should the cut
// fail, the sink starts again empty rather than grow without end; with another file at its path,
// nothing more is written (neither through that nor into the file that was moved away).
void sink_bound_locked(AudioState& s) {
  if (s.sink_samples + kPeriod <= s.sink_max) return;
  const uint32_t keep = s.sink_samples > s.sink_cut ? s.sink_samples - s.sink_cut : 0;
  std::string why;
  bool other = false;
  if (FILE* cut = sink_keep_newest(s, keep, why, &other)) {
    std::fclose(s.sink);
    s.sink = cut;
    s.sink_samples = keep;
    return;
  }
  s.sink_samples = 0;
  if (!other) {
    std::fprintf(stderr, "soc: %s: %s; it starts again empty\n", s.sink_path.c_str(), why.c_str());
    wav_header(s.sink, 0);
    if (ftruncate(fileno(s.sink), kWavHeader) == 0) {
      std::fseek(s.sink, 0, SEEK_END);
      return;
    }
  } else {
    std::fprintf(stderr, "soc: %s: %s; the speaker is no longer recorded\n", s.sink_path.c_str(),
                 why.c_str());
  }
  std::fclose(s.sink);  // the bound holds: nothing more goes into a file that cannot be cut
  s.sink = nullptr;
}

MI_U32 ao_frame_samples(const AudioState& s) {
  return s.ao_attr.u32PtNumPerFrm ? s.ao_attr.u32PtNumPerFrm : kPeriod;
}

// What was sent and not yet played is dropped: the speaker falls silent at once, and the silence
// after it is no gap in a sound.
void drop_output_locked(AudioState& s) {
  s.ao_queue.clear();
  s.ao_playing = false;
  s.ao_fed = false;
}

void period_locked(AudioState& s) {
  // 1. The output plays 40 ms at its rate, heard at 8 kHz.
  MI_U32 rate = s.ao_attr.eSamplerate ? s.ao_attr.eSamplerate : kRate;
  size_t want = size_t(rate) * kPeriod / kRate;
  std::vector<int16_t> src(want, 0);
  size_t n = 0;
  if (s.ao_enabled && s.ao_chn) {
    n = std::min(want, s.ao_queue.size());
    std::copy(s.ao_queue.begin(), s.ao_queue.begin() + long(n), src.begin());
    s.ao_queue.erase(s.ao_queue.begin(), s.ao_queue.begin() + long(n));
  }
  // Running out in the middle of a sound is what a listener hears as a gap: said with the time,
  // so that it can be laid beside the sender's and the playout's own times.
  if (s.ao_fed && n < want)
    std::fprintf(stderr,
                 "soc: speaker ran dry at %lld ms: %zu of %zu samples, clock %lld ms late\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count()),
                 n, want, static_cast<long long>(s.clock_late_ms));
  s.ao_fed = n == want;
  s.ao_playing = n > 0;
  std::vector<int16_t> played(kPeriod);
  for (int i = 0; i < kPeriod; ++i)
    played[size_t(i)] = src[std::min(want - 1, size_t(i) * want / kPeriod)];
  // An idle speaker is recorded for a second at most, so the file grows only while something
  // plays; shorter silences (a gap in a sound) stay in it.
  const bool silent = std::all_of(played.begin(), played.end(), [](int16_t v) { return v == 0; });
  s.sink_silence = silent ? s.sink_silence + kPeriod : 0;
  if (s.sink && s.sink_silence <= kRate) sink_bound_locked(s);
  if (s.sink && s.sink_silence <= kRate) {
    std::fwrite(played.data(), 2, played.size(), s.sink);
    s.sink_samples += kPeriod;
    wav_header(s.sink, s.sink_samples);
    std::fflush(s.sink);
  }
  s.history.insert(s.history.end(), played.begin(), played.end());
  if (s.history.size() > kHistoryMax)
    s.history.erase(s.history.begin(), s.history.begin() + kPeriod * 250);
  // 2. The microphone hears the near end and the room's echo of what was played.
  AiFrame f{std::vector<int16_t>(kPeriod), played, s.seq++};
  for (int i = 0; i < kPeriod; ++i) {
    s.echo_line.push_back(played[size_t(i)]);
    double echo = s.echo_line.size() > s.echo_delay
                      ? s.echo_line[s.echo_line.size() - 1 - s.echo_delay]
                      : 0.0;
    double near;
    if (!s.near_end.empty()) {
      near = s.near_end[s.near_pos++ % s.near_end.size()];
    } else {
      near = generated_sample(s);
    }
    f.mic[size_t(i)] =
        int16_t(std::clamp(near * s.near_gain + echo * s.echo_gain, -32768.0, 32767.0));
  }
  while (s.echo_line.size() > s.echo_delay + kPeriod) s.echo_line.pop_front();
  if (s.ai_enabled && s.ai_chn) {
    s.ai_queue.push_back(std::move(f));
    while (s.ai_queue.size() > kAiDepth) s.ai_queue.pop_front();
  }
  s.cv.notify_all();
}

bool load_wav(const std::string& path, std::vector<int16_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t hdr[12];
  bool ok = std::fread(hdr, 1, 12, f) == 12 && std::memcmp(hdr, "RIFF", 4) == 0 &&
            std::memcmp(hdr + 8, "WAVE", 4) == 0;
  uint16_t channels = 1, bits = 16;
  while (ok) {
    uint8_t ch[8];
    if (std::fread(ch, 1, 8, f) != 8) {
      ok = false;
      break;
    }
    uint32_t len = get_le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0 && len >= 16) {
      uint8_t fmt[16];
      if (std::fread(fmt, 1, 16, f) != 16) {
        ok = false;
        break;
      }
      channels = get_le16(fmt + 2);
      bits = get_le16(fmt + 14);
      std::fseek(f, long(len - 16 + (len & 1)), SEEK_CUR);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (bits != 16 || channels == 0 || len > (64u << 20)) {
        ok = false;
        break;
      }
      std::vector<int16_t> all(len / 2);
      size_t got = std::fread(all.data(), 2, all.size(), f);
      out.clear();
      for (size_t i = 0; i + channels <= got; i += channels) out.push_back(all[i]);
      break;
    } else {
      std::fseek(f, long(len + (len & 1)), SEEK_CUR);
    }
  }
  std::fclose(f);
  return ok && !out.empty();
}

}  // namespace

int start_audio_clock() {
  auto& s = audio_state();
  if (board_manual() || s.clock_started) return 0;
  s.clock_started = true;
  // The emulated board's speaker is "/dev/speaker.wav" and its microphone "/dev/mic.wav" (when
  // present).
  if (!s.sink && plat::device_root() != "/") {
    s.sink_path = plat::device_path("/dev/speaker.wav");
    s.sink = std::fopen(s.sink_path.c_str(), "wb+");
    s.sink_samples = 0;
    s.sink_max = kAudioSinkMaxSamples;
    s.sink_cut = kAudioSinkCutSamples;
    s.sink_silence = 0;
    if (s.sink) wav_header(s.sink, 0);
    std::vector<int16_t> mic;
    if (s.near_end.empty() && load_wav(plat::device_path("/dev/mic.wav"), mic))
      s.near_end = std::move(mic);
  }
  const int r = thread_start_detached("audio clock", [] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::milliseconds(40);
      if (!board_manual()) {
        std::lock_guard lock(audio_state().mu);
        audio_state().clock_late_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - (next - std::chrono::milliseconds(40)))
                .count();
        period_locked(audio_state());
      }
      std::this_thread::sleep_until(next);
      if (std::chrono::steady_clock::now() > next + std::chrono::seconds(1))
        next = std::chrono::steady_clock::now();
    }
  });
  if (r != 0) s.clock_started = false;
  return r;
}

void board_audio_step(int n) {
  std::lock_guard lock(audio_state().mu);
  for (int i = 0; i < n; ++i) period_locked(audio_state());
}

void board_set_audio_input(const std::string& wav_path) {
  std::vector<int16_t> samples;
  if (!wav_path.empty() && !load_wav(wav_path, samples))
    std::fprintf(stderr, "soc: cannot read %s\n", wav_path.c_str());
  std::lock_guard lock(audio_state().mu);
  audio_state().near_end = std::move(samples);
  audio_state().near_pos = 0;
}

void board_set_near_end_gain(double gain) {
  std::lock_guard lock(audio_state().mu);
  audio_state().near_gain = gain;
}

void board_set_audio_sink(const std::string& wav_path, uint32_t max_samples, uint32_t cut_samples) {
  std::lock_guard lock(audio_state().mu);
  auto& s = audio_state();
  s.sink_max = std::max<uint32_t>(max_samples, kPeriod);
  s.sink_cut = std::min(cut_samples, s.sink_max);
  if (s.sink) std::fclose(s.sink);
  s.sink_path = wav_path;
  s.sink = wav_path.empty() ? nullptr : std::fopen(wav_path.c_str(), "wb+");
  s.sink_samples = 0;
  s.sink_silence = 0;
  if (s.sink) wav_header(s.sink, 0);
}

void board_set_echo(uint32_t delay_samples, double gain) {
  std::lock_guard lock(audio_state().mu);
  audio_state().echo_delay = delay_samples;
  audio_state().echo_gain = gain;
  audio_state().echo_line.clear();
}

std::vector<int16_t> board_audio_played() {
  std::lock_guard lock(audio_state().mu);
  return audio_state().history;
}

void board_audio_reset() {
  std::lock_guard lock(audio_state().mu);
  auto& s = audio_state();
  s.history.clear();
  drop_output_locked(s);
  s.ai_queue.clear();
  s.echo_line.clear();
  s.gen_n = 0;
  s.near_pos = 0;
}

}  // namespace plat::soc

using namespace plat::soc;

namespace {
void trace_attr(const char* name, MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* a) {
  trace("%s %d rate=%u bits=%u work=%u sound=%u frames=%u samples=%u codec=%u chns=%u i2s=%u,%u,%d",
        name, dev, a->eSamplerate, a->eBitwidth, a->eWorkmode, a->eSoundmode, a->u32FrmNum,
        a->u32PtNumPerFrm, a->u32CodecChnCnt, a->u32ChnCnt, a->stI2sConfig.eMode,
        a->stI2sConfig.eFormat, a->stI2sConfig.bSyncClock);
}
bool rate_ok(MI_U32 r) {
  static const MI_U32 kRates[] = {8000,  11025, 12000, 16000, 22050, 24000,
                                  32000, 44100, 48000, 64000, 88200, 96000};
  return std::find(std::begin(kRates), std::end(kRates), r) != std::end(kRates);
}
}  // namespace

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* a) {
  if (!a || dev != 0) return MI_ERR_ILLEGAL_PARAM;
  trace_attr("MI_AI_SetPubAttr", dev, a);
  if (a->eSamplerate != 8000 || a->eBitwidth != 0 || a->u32PtNumPerFrm != kPeriod)
    return MI_ERR_NOT_SUPPORT;
  std::lock_guard lock(audio_state().mu);
  audio_state().ai_attr = *a;
  audio_state().ai_attr_set = true;
  return MI_SUCCESS;
}
MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* a) {
  if (!a || dev != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_AI_GetPubAttr %d", dev);
  std::lock_guard lock(audio_state().mu);
  *a = audio_state().ai_attr;
  return MI_SUCCESS;
}
MI_S32 MI_AI_Enable(MI_AUDIO_DEV dev) {
  trace("MI_AI_Enable %d", dev);
  std::lock_guard lock(audio_state().mu);
  if (!audio_state().ai_attr_set) return MI_ERR_NOT_PERM;
  if (start_audio_clock() != 0) return MI_ERR_NOMEM;
  audio_state().ai_enabled = true;
  return MI_SUCCESS;
}
MI_S32 MI_AI_Disable(MI_AUDIO_DEV dev) {
  trace("MI_AI_Disable %d", dev);
  std::lock_guard lock(audio_state().mu);
  audio_state().ai_enabled = false;
  audio_state().ai_queue.clear();
  audio_state().cv.notify_all();
  return MI_SUCCESS;
}
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  trace("MI_AI_EnableChn %d %d", dev, chn);
  std::lock_guard lock(audio_state().mu);
  if (!audio_state().ai_enabled || chn != 0) return MI_ERR_NOT_PERM;
  audio_state().ai_chn = true;
  return MI_SUCCESS;
}
MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  trace("MI_AI_DisableChn %d %d", dev, chn);
  std::lock_guard lock(audio_state().mu);
  audio_state().ai_chn = false;
  audio_state().cv.notify_all();
  return MI_SUCCESS;
}
MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_S32 v) {
  trace("MI_AI_SetVqeVolume %d %d %d", dev, chn, v);
  return MI_SUCCESS;
}
MI_S32 MI_AI_DisableVqe(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  trace("MI_AI_DisableVqe %d %d", dev, chn);
  return MI_SUCCESS;
}

MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* frame,
                      MI_AUDIO_AecFrame_t* aec, MI_S32 timeout_ms) {
  if (!frame || dev != 0 || chn != 0) return MI_ERR_ILLEGAL_PARAM;
  auto& s = audio_state();
  std::unique_lock lock(s.mu);
  if (!s.ai_enabled || !s.ai_chn) return MI_ERR_NOT_PERM;
  if (s.ai_out) return MI_ERR_BUSY;
  auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 2000 : timeout_ms);
  if (!s.cv.wait_for(lock, limit, [&] { return !s.ai_queue.empty() || !s.ai_chn; }) ||
      s.ai_queue.empty())
    return MI_ERR_BUF_EMPTY;
  s.ai_out = std::make_unique<AiFrame>(std::move(s.ai_queue.front()));
  s.ai_queue.pop_front();
  std::memset(frame, 0, sizeof *frame);
  frame->apVirAddr[0] = s.ai_out->mic.data();
  frame->u32Len = kPeriod * 2;
  frame->u32Seq = s.ai_out->seq;
  if (aec) {
    std::memset(aec, 0, sizeof *aec);
    aec->stRefFrame.apVirAddr[0] = s.ai_out->ref.data();
    aec->stRefFrame.u32Len = kPeriod * 2;
    aec->bValid = 1;
  }
  return MI_SUCCESS;
}

MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV, MI_AI_CHN, MI_AUDIO_Frame_t*, MI_AUDIO_AecFrame_t*) {
  std::lock_guard lock(audio_state().mu);
  if (!audio_state().ai_out) return MI_ERR_UNEXIST;
  audio_state().ai_out.reset();
  return MI_SUCCESS;
}
MI_S32 MI_AI_DeInitDev(void) {
  trace("MI_AI_DeInitDev");
  return MI_SUCCESS;
}

MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* a) {
  if (!a || dev != 0) return MI_ERR_ILLEGAL_PARAM;
  trace_attr("MI_AO_SetPubAttr", dev, a);
  if (!rate_ok(a->eSamplerate) || a->eBitwidth != 0 || a->u32PtNumPerFrm == 0 ||
      a->u32PtNumPerFrm > 4096)
    return MI_ERR_NOT_SUPPORT;
  std::lock_guard lock(audio_state().mu);
  if (audio_state().ao_enabled) return MI_ERR_NOT_PERM;
  audio_state().ao_attr = *a;
  audio_state().ao_attr_set = true;
  return MI_SUCCESS;
}
MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* a) {
  if (!a || dev != 0) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_AO_GetPubAttr %d", dev);
  std::lock_guard lock(audio_state().mu);
  *a = audio_state().ao_attr;
  return MI_SUCCESS;
}
MI_S32 MI_AO_Enable(MI_AUDIO_DEV dev) {
  trace("MI_AO_Enable %d", dev);
  std::lock_guard lock(audio_state().mu);
  if (!audio_state().ao_attr_set) return MI_ERR_NOT_PERM;
  if (start_audio_clock() != 0) return MI_ERR_NOMEM;
  audio_state().ao_enabled = true;
  return MI_SUCCESS;
}
MI_S32 MI_AO_Disable(MI_AUDIO_DEV dev) {
  trace("MI_AO_Disable %d", dev);
  std::lock_guard lock(audio_state().mu);
  audio_state().ao_enabled = false;
  drop_output_locked(audio_state());
  return MI_SUCCESS;
}
MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn) {
  trace("MI_AO_EnableChn %d %d", dev, chn);
  std::lock_guard lock(audio_state().mu);
  if (!audio_state().ao_enabled || chn != 0) return MI_ERR_NOT_PERM;
  audio_state().ao_chn = true;
  return MI_SUCCESS;
}
MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn) {
  trace("MI_AO_DisableChn %d %d", dev, chn);
  std::lock_guard lock(audio_state().mu);
  audio_state().ao_chn = false;
  drop_output_locked(audio_state());
  return MI_SUCCESS;
}
MI_S32 MI_AO_GetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_AdecConfig_t* c) {
  if (!c) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_AO_GetAdecAttr %d %d", dev, chn);
  std::memset(c, 0, sizeof *c);
  return MI_SUCCESS;
}
MI_S32 MI_AO_SetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AO_AdecConfig_t* c) {
  if (!c) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_AO_SetAdecAttr %d %d type=%u rate=%u sound=%u", dev, chn, c->eAdecType, c->eSamplerate,
        c->eSoundmode);
  return MI_SUCCESS;
}
MI_S32 MI_AO_DisableAdec(MI_AUDIO_DEV dev, MI_AO_CHN chn) {
  trace("MI_AO_DisableAdec %d %d", dev, chn);
  return MI_SUCCESS;
}
MI_S32 MI_AO_GetVolume(MI_AUDIO_DEV dev, MI_S32* db) {
  if (!db) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_AO_GetVolume %d", dev);
  std::lock_guard lock(audio_state().mu);
  *db = audio_state().volume;
  return MI_SUCCESS;
}
MI_S32 MI_AO_SetVolume(MI_AUDIO_DEV dev, MI_S32 db) {
  trace("MI_AO_SetVolume %d %d", dev, db);
  if (db < -60 || db > 30) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(audio_state().mu);
  audio_state().volume = db;
  return MI_SUCCESS;
}
MI_S32 MI_AO_SetSrcGain(MI_AUDIO_DEV dev, MI_S32 gain) {
  trace("MI_AO_SetSrcGain %d %d", dev, gain);
  return MI_SUCCESS;
}

MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AUDIO_Frame_t* f,
                       MI_S32 timeout_ms) {
  if (!f || !f->apVirAddr[0] || dev != 0 || chn != 0 || (f->u32Len & 1))
    return MI_ERR_ILLEGAL_PARAM;
  auto& s = audio_state();
  std::unique_lock lock(s.mu);
  if (!s.ao_enabled || !s.ao_chn) return MI_ERR_NOT_PERM;
  // A frame is taken while the buffers are not all full, so a sender waits one period at most:
  // waiting for room for a whole 1024-sample frame at 8 kHz took 128 ms, past the 100 ms the
  // prompt player gives, and every other frame of a ring tone was dropped.
  size_t cap = size_t(kAoBuffers) * ao_frame_samples(s);
  if (!board_manual()) {
    auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 2000 : timeout_ms);
    s.cv.wait_for(lock, limit, [&] { return s.ao_queue.size() < cap || !s.ao_chn; });
  }
  if (!s.ao_chn) return MI_ERR_NOT_PERM;
  if (s.ao_queue.size() >= cap) return MI_ERR_BUSY;
  const int16_t* p = static_cast<const int16_t*>(f->apVirAddr[0]);
  s.ao_queue.insert(s.ao_queue.end(), p, p + f->u32Len / 2);
  return MI_SUCCESS;
}

MI_S32 MI_AO_QueryChnStat(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_ChnState_t* st) {
  if (!st || dev != 0 || chn != 0) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(audio_state().mu);
  MI_U32 fs = ao_frame_samples(audio_state());
  st->u32ChnTotalNum = kAoBuffers;
  // The buffer the output is playing stays busy until its period is over, as a DMA buffer
  // does: "nothing busy" means the speaker has nothing left, not that its last period began.
  st->u32ChnBusyNum =
      std::min<MI_U32>(kAoBuffers, MI_U32((audio_state().ao_queue.size() + fs - 1) / fs) +
                                       (audio_state().ao_playing ? 1 : 0));
  st->u32ChnFreeNum = kAoBuffers - st->u32ChnBusyNum;
  return MI_SUCCESS;
}

MI_S32 MI_AO_ClearChnBuf(MI_AUDIO_DEV dev, MI_AO_CHN chn) {
  trace("MI_AO_ClearChnBuf %d %d", dev, chn);
  std::lock_guard lock(audio_state().mu);
  drop_output_locked(audio_state());
  audio_state().cv.notify_all();
  return MI_SUCCESS;
}
MI_S32 MI_AO_DeInitDev(void) {
  trace("MI_AO_DeInitDev");
  return MI_SUCCESS;
}
