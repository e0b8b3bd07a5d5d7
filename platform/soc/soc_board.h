// Controls of the emulated board's media side: picture source, scripted visitor, clocks, audio
// files, stubs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/soc/mi_types.h"

namespace plat::soc {

// Manual clock: no real-time video or audio threads; tests step frames and audio periods
// themselves.
void board_set_manual(bool manual);
bool board_manual();
// Runs n video frames through input, scaler, regions, encoders and the analysis scaler.
void board_video_step(int n);
// Runs n audio periods of 40 ms: output played into the sink and the echo path, one input frame
// made.
void board_audio_step(int n);

// Picture: the synthetic door station (default) or a raw I420 file of the input size, looped.
void board_set_raw_video(const std::string& path);
// The scripted visitor walks into the middle of the picture (true) or leaves it (false).
void board_set_visitor(bool present);
// Replaces the encoders' work with a fixed small access unit (benchmarks of the gateway's own
// cost).
void board_set_encoder_stub(bool stub);
// Puts an encoded access unit straight into an encoder channel's stream queue (not when full).
void board_venc_inject(int chn, const uint8_t* data, uint32_t size, int nal_type);
// Frames made so far by the input unit.
uint64_t board_video_frames();

// Audio: near-end input from a mono 16-bit WAV file (looped) or, when empty, a generated voice-like
// signal; output written to a WAV file, paced in real time unless manual; echo of the output
// delayed and attenuated.
void board_set_audio_input(const std::string& wav_path);
void board_set_near_end_gain(double gain);  // 0 mutes the near end (echo only)
// The sink keeps the last minutes of sound: when a period would take it past its bound (10
// minutes at 8 kHz), its oldest samples go (5 minutes) and the newest stay. The cut file is
// written beside it and renamed into place, so a reader sees a whole WAV file. Both are whole
// periods (320 samples), the cut less than the bound.
constexpr uint32_t kAudioSinkMaxSamples = 8000 * 600;
constexpr uint32_t kAudioSinkCutSamples = 8000 * 300;
void board_set_audio_sink(const std::string& wav_path, uint32_t max_samples = kAudioSinkMaxSamples,
                          uint32_t cut_samples = kAudioSinkCutSamples);
void board_set_echo(uint32_t delay_samples, double gain);
// Everything the output has played, at 8 kHz.
std::vector<int16_t> board_audio_played();
void board_audio_reset();

// The board's firmware files (/customer/res) are copied under the device root at SoC start when
// missing.
void board_set_resource_dir(const std::string& dir);

}  // namespace plat::soc
