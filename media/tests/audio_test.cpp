// Audio: echo cancellation measured on the emulated echo path, prompts, output modes, mute, ADTS
// and AAC.
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/device_state.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "media_test_env.h"
#include "platform/soc/mi_audio.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_trace.h"

namespace {

using plat::soc::trace_lines;

class AudioTest : public mt::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    plat::soc::board_audio_reset();
    plat::soc::board_set_echo(320, 0.35);
    plat::soc::board_set_near_end_gain(1.0);
    AudioUnitsInit();
    plat::soc::trace_clear();
  }
  void TearDown() override {
    RingDecodeStop();
    AudioDeInit();
    gMqttOnline = 0;
    MediaTest::TearDown();
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (auto& l : trace_lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Plays the output until the prompt ends (bounded).
  void run_prompt_out(int max_periods) {
    for (int i = 0; i < max_periods && PromptActive(); ++i) {
      plat::soc::board_audio_step(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

double energy(const int16_t* p, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(p[i]) * p[i];
  return e;
}

// Far end: broadband noise with a slow envelope, as talk-back speech would be.
std::vector<int16_t> far_end(size_t n) {
  std::vector<int16_t> v(n);
  uint32_t s = 1;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    double env = 0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * double(i) / 8000.0);
    v[i] = int16_t((double(int((s >> 16) & 0x7FFF)) - 16384.0) * 0.5 * env);
  }
  return v;
}

TEST_F(AudioTest, EchoCancellationRemovesAtLeast15dBOfEcho) {
  gMqttOnline = 1;
  plat::soc::board_set_near_end_gain(
      0.0);  // echo only: what reaches the ring buffer is residual echo
  AiCaptureOpen();
  const int periods = 500;  // 20 s
  auto far = far_end(size_t(periods) * 320);
  double mic_e = 0, out_e = 0;
  for (int p = 0; p < periods; ++p) {
    SendFrameToAo(reinterpret_cast<const uint8_t*>(&far[size_t(p) * 320]), 640);
    plat::soc::board_audio_step(1);
    mt::frames_clear();
    ASSERT_EQ(AiCaptureOnce(), 0);
    auto frames = mt::frames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].channel, 9);
    ASSERT_EQ(frames[0].type, 3u);
    ASSERT_EQ(frames[0].data.size(), 640u);
    if (p >= periods - 125) {  // the last 5 s, after convergence
      const auto* out = reinterpret_cast<const int16_t*>(frames[0].data.data());
      out_e += energy(out, 320);
      // The microphone heard the output 320 samples later at 0.35 of its level.
      mic_e += 0.35 * 0.35 * energy(&far[size_t(p - 1) * 320], 320);
    }
  }
  double erle = 10 * std::log10(mic_e / std::max(out_e, 1.0));
  std::printf("echo return loss enhancement after convergence: %.1f dB\n", erle);
  EXPECT_GE(erle, 15.0);
  // The canceller does not simply mute: a talker at the door alone comes through.
  plat::soc::board_set_near_end_gain(1.0);
  double near_out = 0;
  for (int p = 0; p < 100; ++p) {
    plat::soc::board_audio_step(1);
    mt::frames_clear();
    ASSERT_EQ(AiCaptureOnce(), 0);
    auto frames = mt::frames();
    ASSERT_EQ(frames.size(), 1u);
    if (p >= 50) near_out += energy(reinterpret_cast<const int16_t*>(frames[0].data.data()), 320);
  }
  AiCaptureClose();
  double per_sample = near_out / (50.0 * 320);
  std::printf("near end alone after cancellation: %.1f dBFS\n",
              10 * std::log10(per_sample / (32768.0 * 32768.0)));
  EXPECT_GT(per_sample, 1e5);  // well above silence (the near end is about -15 dBFS)
}

TEST_F(AudioTest, MuteTimerStopsBothDirections) {
  gMqttOnline = 1;
  AiCaptureOpen();
  AppTimer(AudioMuteTimer) = 50;
  int16_t pcm[320] = {1000};
  SendFrameToAo(reinterpret_cast<uint8_t*>(pcm), sizeof pcm);
  plat::soc::board_audio_step(1);
  EXPECT_EQ(AiCaptureOnce(), 0);
  EXPECT_TRUE(mt::frames().empty());
  auto played = plat::soc::board_audio_played();
  EXPECT_EQ(energy(played.data(), played.size()), 0.0);
  AppTimer(AudioMuteTimer) = 0;  // run out: both directions flow again
  SendFrameToAo(reinterpret_cast<uint8_t*>(pcm), sizeof pcm);
  plat::soc::board_audio_step(1);
  EXPECT_EQ(AiCaptureOnce(), 0);
  EXPECT_EQ(mt::frames().size(), 1u);
  gMqttOnline = 0;  // offline: captured audio is not put
  mt::frames_clear();
  plat::soc::board_audio_step(1);
  EXPECT_EQ(AiCaptureOnce(), 0);
  EXPECT_TRUE(mt::frames().empty());
  AiCaptureClose();
}

// In prompt mode (1024 samples a frame at 8 kHz) a sender blocked on full buffers gets in as soon
// as a period has played, within the prompt player's 100 ms, not after room for its whole frame.
TEST_F(AudioTest, APromptFrameIsTakenOnceAPeriodHasPlayed) {
  AudioDecodeInit('a', 11);  // 8000 Hz
  std::vector<int16_t> pcm(1024, 500);
  MI_AUDIO_Frame_t f{};
  f.apVirAddr[0] = pcm.data();
  f.u32Len = 2048;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(MI_AO_SendFrame(0, 0, &f, 100), MI_SUCCESS) << i;
  EXPECT_EQ(MI_AO_SendFrame(0, 0, &f, 100), MI_ERR_BUSY);  // every buffer full
  plat::soc::board_audio_step(1);                          // 40 ms: 320 samples played
  EXPECT_EQ(MI_AO_SendFrame(0, 0, &f, 100), MI_SUCCESS);
  EXPECT_EQ(MI_AO_SendFrame(0, 0, &f, 100), MI_ERR_BUSY);  // one frame over, no more
  AudioDecodeInit(0, 11);
}

// The period being played counts as busy until it is over, as a DMA buffer does: a talk-back
// playout that reads "nothing busy" as "ran dry" must not hold back the frame that would still
// have made the next period.
TEST_F(AudioTest, TheOutputCountsThePeriodItPlaysAsBusy) {
  std::vector<int16_t> pcm(320, 500);  // one 40 ms period
  MI_AUDIO_Frame_t f{};
  f.apVirAddr[0] = pcm.data();
  f.u32Len = 640;
  auto busy = [] {
    MI_AO_ChnState_t st{};
    EXPECT_EQ(MI_SUCCESS, MI_AO_QueryChnStat(0, 0, &st));
    return st.u32ChnBusyNum;
  };
  ASSERT_EQ(MI_SUCCESS, MI_AO_SendFrame(0, 0, &f, 100));
  EXPECT_EQ(1u, busy());
  plat::soc::board_audio_step(1);  // the period takes the samples and sounds for 40 ms
  EXPECT_EQ(1u, busy());
  plat::soc::board_audio_step(1);  // over, nothing after it
  EXPECT_EQ(0u, busy());
}

// The speaker says when it runs dry in the middle of a sound; a cleared output is silent on
// purpose and says nothing.
TEST_F(AudioTest, OnlyASoundThatRunsOutIsReportedDry) {
  std::vector<int16_t> pcm(320, 500);  // one 40 ms period
  MI_AUDIO_Frame_t f{};
  f.apVirAddr[0] = pcm.data();
  f.u32Len = 640;
  auto dry_after_next_period = [] {
    testing::internal::CaptureStderr();
    plat::soc::board_audio_step(1);
    return testing::internal::GetCapturedStderr().find("speaker ran dry") != std::string::npos;
  };
  ASSERT_EQ(MI_SUCCESS, MI_AO_SendFrame(0, 0, &f, 100));
  plat::soc::board_audio_step(1);
  EXPECT_TRUE(dry_after_next_period());

  ASSERT_EQ(MI_SUCCESS, MI_AO_SendFrame(0, 0, &f, 100));
  ASSERT_EQ(MI_SUCCESS, MI_AO_SendFrame(0, 0, &f, 100));
  plat::soc::board_audio_step(1);
  EXPECT_EQ(MI_SUCCESS, MI_AO_ClearChnBuf(0, 0));
  EXPECT_FALSE(dry_after_next_period());
}

TEST_F(AudioTest, OutputModesAndRateIndexes) {
  EXPECT_EQ(AudioDecodeInit('a', 13), -1);
  EXPECT_EQ(AudioDecodeInit('a', 15), -1);
  EXPECT_EQ(count("MI_AO_SetPubAttr"), 0);
  AudioDecodeInit('a', 11);
  AudioDecodeInit(0, 11);
  auto lines = trace_lines();
  std::vector<std::string> attrs;
  for (auto& l : lines)
    if (l.rfind("MI_AO_SetPubAttr", 0) == 0) attrs.push_back(l.substr(0, l.find(" codec")));
  EXPECT_EQ(attrs, (std::vector<std::string>{
                       "MI_AO_SetPubAttr 0 rate=8000 bits=0 work=0 sound=0 frames=0 samples=1024",
                       "MI_AO_SetPubAttr 0 rate=8000 bits=0 work=0 sound=0 frames=0 samples=320"}));
  // Standard ADTS rates (no 96001 placeholders).
  EXPECT_EQ(AdtsSampleRate(0), 96000u);
  EXPECT_EQ(AdtsSampleRate(2), 64000u);
  EXPECT_EQ(AdtsSampleRate(11), 8000u);
  EXPECT_EQ(AdtsSampleRate(12), 7350u);
  EXPECT_EQ(AdtsSampleRate(13), 0u);
}

TEST(Adts, FrameLengthIsChecked) {
  const uint8_t ok[7] = {0xFF, 0xF1, 0x6C, 0x40, 0x2E, 0x7F, 0xFC};  // 0x2E << 3 | 3 = 371 bytes
  EXPECT_EQ(AdtsFrameLength(ok), 371u);
  const uint8_t no_sync[7] = {0x12, 0xF1, 0x6C, 0x40, 0x2E, 0x7F, 0xFC};
  EXPECT_EQ(AdtsFrameLength(no_sync), 0u);
  const uint8_t too_short[7] = {0xFF, 0xF1, 0x6C, 0x40,
                                0x00, 0x1F, 0xFC};  // 0: shorter than its header
  EXPECT_EQ(AdtsFrameLength(too_short), 0u);
}

TEST_F(AudioTest, UnlockPromptPlaysOnceInPromptModeAndRestoresVoiceMode) {
  PlayUnlockSound();
  EXPECT_EQ(PromptStopTimer.load(), 3000);
  PlayRingbell();  // ignored while the unlock prompt plays
  run_prompt_out(400);
  EXPECT_EQ(PromptActive(), 0);
  EXPECT_EQ(count("MI_AO_SetVolume 0 -45"), 1);
  std::vector<std::string> attrs;
  for (auto& l : trace_lines())
    if (l.rfind("MI_AO_SetPubAttr", 0) == 0) attrs.push_back(l.substr(l.find("samples=")));
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].substr(0, 12), "samples=1024");
  EXPECT_EQ(attrs[1].substr(0, 11), "samples=320");
  auto played = plat::soc::board_audio_played();
  EXPECT_GT(energy(played.data(), played.size()), 1e9);  // the prompt was heard
  EXPECT_EQ(AudioCurrentMode(), 0);
}

TEST_F(AudioTest, RingPromptLoopsUntilStopped) {
  PlayRingbell();
  run_prompt_out(150);  // 6 s of a 2 s prompt
  EXPECT_EQ(PromptActive(), 1);
  StopRingbell();
  EXPECT_EQ(PromptActive(), 0);
  EXPECT_EQ(AudioCurrentMode(), 0);
}

TEST_F(AudioTest, MissingPromptEndsAtOnce) {
  RingDecodeStart("/customer/res/none.aac", 0);
  for (int i = 0; i < 100 && PromptActive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(PromptActive(), 0);
  EXPECT_EQ(count("MI_AO_SetPubAttr"), 0);
}

TEST_F(AudioTest, StereoPromptPlaysItsLeftChannel) {
  if (!mt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  std::string f = root_ + "/stereo.aac";
  ASSERT_EQ(
      mt::run("ffmpeg -v error -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0:s=8000:d=0.5' -c:a aac "
              "-f adts '" +
              f + "'"),
      0);
  std::ifstream in(f, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(data.size(), 7u);
  ASSERT_EQ(AACSyncDecoderInit(data.data(), AdtsFrameLength(data.data())), 0);
  size_t pos = 0;
  double left = 0;
  uint32_t bytes = 0, total = 0;
  static int16_t pcm[4096];
  while (pos + 7 <= data.size()) {
    uint32_t len = AdtsFrameLength(&data[pos]);
    if (!len || pos + len > data.size()) break;
    if (AACSyncDecode(&data[pos], len, pcm, &bytes) == 0 && bytes) {
      total += bytes;
      left += energy(pcm, bytes / 2);
      EXPECT_LE(bytes, 2048u);  // one channel of 1024 samples
    }
    pos += len;
  }
  AACSyncDecoderClose();
  EXPECT_GT(total, 0u);
  EXPECT_GT(left, 1e9);
}

// The player gives the output 100 ms to take each AAC frame (1024 samples) and runs ahead of
// it: a prompt whose frame lasts longer than that would have every other frame turned away.
TEST_F(AudioTest, PromptFramesFitTheOutputsWait) {
  for (const char* name : {"Ringbell.aac", "Unlock.aac"}) {
    std::ifstream in(root_ + "/customer/res/" + name, std::ios::binary);
    uint8_t hdr[7] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(hdr), sizeof hdr)) << name;
    ASSERT_GT(AdtsFrameLength(hdr), 0u) << name;
    const uint32_t rate = AdtsSampleRate(uint8_t((hdr[2] >> 2) & 0x0F));
    ASSERT_GT(rate, 0u) << name;
    EXPECT_LT(1024u * 1000u / rate, 100u) << name << " at " << rate << " Hz";
  }
}

// The speaker's file keeps what was played with the gaps inside it, but an idle speaker adds
// one second of silence at most.
TEST_F(AudioTest, SpeakerFileKeepsSoundAndAtMostASecondOfSilence) {
  const std::string path = root_ + "/speaker.wav";
  plat::soc::board_set_audio_sink(path);
  std::vector<int16_t> tone(640, 1000);  // two periods
  auto play_tone = [&] {
    SendFrameToAo(reinterpret_cast<const uint8_t*>(tone.data()), uint32_t(tone.size() * 2));
    plat::soc::board_audio_step(2);
  };
  plat::soc::board_audio_step(100);  // 4 s idle
  play_tone();
  plat::soc::board_audio_step(5);  // a short gap
  play_tone();
  plat::soc::board_audio_step(100);
  plat::soc::board_set_audio_sink("");
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(file.size(), 44u);
  std::vector<int16_t> pcm((file.size() - 44) / 2);
  std::memcpy(pcm.data(), file.data() + 44, pcm.size() * 2);
  uint32_t data_len = 0;
  std::memcpy(&data_len, file.data() + 40, 4);
  EXPECT_EQ(data_len, pcm.size() * 2);
  // 1 s of idle, the tone, the 200 ms gap, the tone, 1 s of idle.
  ASSERT_EQ(pcm.size(), size_t(25 + 2 + 5 + 2 + 25) * 320);
  auto loud = [&](size_t period) { return pcm[period * 320 + 160] != 0; };
  EXPECT_FALSE(loud(24));
  EXPECT_TRUE(loud(25) && loud(26));
  EXPECT_FALSE(loud(27) || loud(31));
  EXPECT_TRUE(loud(32) && loud(33));
  EXPECT_FALSE(loud(34));
}

// The speaker's WAV file: its header and data as a reader sees them.
struct SpeakerFile {
  uint32_t riff_len = 0, data_len = 0;
  std::vector<int16_t> pcm;
  size_t size = 0;
};
SpeakerFile read_speaker(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  SpeakerFile f;
  f.size = file.size();
  if (file.size() < 44 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 36, "data", 4) != 0)
    return f;
  std::memcpy(&f.riff_len, file.data() + 4, 4);
  std::memcpy(&f.data_len, file.data() + 40, 4);
  f.pcm.resize((file.size() - 44) / 2);
  std::memcpy(f.pcm.data(), file.data() + 44, f.pcm.size() * 2);
  return f;
}

// Periods told apart by their value, none silent.
int16_t period_mark(uint32_t period) {
  return int16_t(1 + period % 30000);
}

// Played past its bound (here 100 periods, a cut of 60: the gateway's are minutes), the
// speaker's file keeps its newest samples: the oldest cut off at each pass, a whole WAV file at
// its path all along, nothing left beside it.
TEST_F(AudioTest, SpeakerFileKeepsTheNewestSamplesWithinItsBound) {
  static_assert(plat::soc::kAudioSinkMaxSamples >= 8000 * 60 * 5, "some minutes at the least");
  static_assert(plat::soc::kAudioSinkCutSamples <= plat::soc::kAudioSinkMaxSamples / 2,
                "the newest half stays");
  const std::string path = root_ + "/speaker.wav";
  constexpr uint32_t kPeriodSamples = 320, kBound = 100, kCut = 60;
  plat::soc::board_set_audio_sink(path, kBound * kPeriodSamples, kCut * kPeriodSamples);
  const uint32_t total = 3 * kBound + 7;
  std::vector<int16_t> period(kPeriodSamples);
  for (uint32_t i = 0; i < total; ++i) {
    std::fill(period.begin(), period.end(), period_mark(i));
    SendFrameToAo(reinterpret_cast<const uint8_t*>(period.data()), kPeriodSamples * 2);
    plat::soc::board_audio_step(1);
    // After every period, as a reader opening the path finds it: whole, within its bound.
    const SpeakerFile f = read_speaker(path);
    ASSERT_EQ(f.data_len, f.pcm.size() * 2) << "after period " << i;
    ASSERT_EQ(f.riff_len, f.data_len + 36) << "after period " << i;
    ASSERT_LE(f.pcm.size(), kBound * kPeriodSamples) << "after period " << i;
  }
  plat::soc::board_set_audio_sink("");
  // Cut before periods 100, 160, 220 and 280 were written: the newest 67 of 307 stay.
  const SpeakerFile f = read_speaker(path);
  const uint32_t first = 4 * kCut;
  ASSERT_EQ(f.pcm.size(), size_t(total - first) * kPeriodSamples);
  for (uint32_t p = first; p < total; ++p)
    ASSERT_EQ(f.pcm[size_t(p - first) * kPeriodSamples], period_mark(p)) << "period " << p;
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(root_))
    if (e.path().filename().string().rfind("speaker", 0) == 0)
      names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"speaker.wav"});
}

// When the file is cut after it was moved away: a link put at its path is neither written through
// nor replaced, and the moved file is kept as it is (the speaker is no longer recorded); a path
// left empty gets the newest samples.
TEST_F(AudioTest, SpeakerFileCutReplacesNothingButItsOwnFile) {
  const std::string path = root_ + "/speaker.wav", other = root_ + "/other.wav";
  const std::string moved = root_ + "/moved.wav";
  std::vector<int16_t> period(320);
  auto play = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::fill(period.begin(), period.end(), period_mark(uint32_t(i)));
      SendFrameToAo(reinterpret_cast<const uint8_t*>(period.data()), 640);
      plat::soc::board_audio_step(1);
    }
  };
  for (bool with_link : {true, false}) {
    SCOPED_TRACE(with_link ? "a link at the path" : "nothing at the path");
    plat::soc::board_set_audio_sink(path, 10 * 320, 5 * 320);
    play(10);
    std::filesystem::rename(path, moved);
    if (with_link) {
      { std::ofstream(other) << "not the speaker's"; }
      std::filesystem::create_symlink(other, path);
    }
    testing::internal::CaptureStderr();
    play(3);
    const std::string err = testing::internal::GetCapturedStderr();
    plat::soc::board_set_audio_sink("");
    EXPECT_EQ(read_speaker(moved).pcm.size(), 10u * 320);  // as it was moved away
    if (with_link) {
      EXPECT_NE(err.find("another file is at its path now; the speaker is no longer recorded"),
                std::string::npos)
          << err;
      EXPECT_TRUE(std::filesystem::is_symlink(path));
      std::ifstream in(other);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not the speaker's");
      std::filesystem::remove(path);
    } else {
      // The newest 5 periods of the moved file, then the 3 played since.
      const SpeakerFile f = read_speaker(path);
      ASSERT_EQ(f.pcm.size(), 8u * 320);
      EXPECT_EQ(f.pcm[0], period_mark(5));
      EXPECT_EQ(f.pcm[5 * 320], period_mark(0));
      EXPECT_EQ(f.data_len, f.pcm.size() * 2);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".cut"));
  }
}

TEST_F(AudioTest, RecorderEncoderOpensOnce) {
  DeInitAACEncoder();
  // Opened and closed without a frame (as at start-up and stop): no summary of nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(InitAACEncoder(), 0);
  EXPECT_EQ(InitAACEncoder(), -1);
  DeInitAACEncoder();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Qavg"), std::string::npos);
  EXPECT_EQ(InitAACEncoder(), 0);
  // Its ADTS frames are what the prompt player reads.
  int16_t pcm[1024];
  for (int i = 0; i < 1024; ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
  uint8_t out[2048];
  int n = 0;
  for (int i = 0; i < 6 && n == 0; ++i) n = AACEncodeFrame(pcm, out, sizeof out);
  ASSERT_GT(n, 7);
  EXPECT_EQ(AdtsFrameLength(out), uint32_t(n));
  EXPECT_EQ(AdtsSampleRate(uint8_t((out[2] >> 2) & 0x0F)), 8000u);
  EXPECT_EQ(AACSyncDecoderInit(out, uint32_t(n)), 0);
  AACSyncDecoderClose();
}

}  // namespace
