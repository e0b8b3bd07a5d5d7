// The prompt player (ring and unlock sounds from ADTS AAC files) and the output's prompt and voice
// modes.
#include <neaacdec.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/board/door_io.h"
#include "core/device_state.h"
#include "core/log/app_log.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "platform/device_root.h"
#include "platform/soc/mi_audio.h"
#include "platform/thread_start.h"

namespace {

// ADTS sampling-frequency indexes 0..12 (ISO/IEC 14496-3).
constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kMaxAdtsFrame = 8191;  // the 13-bit frame length's limit

// path and loop need no atomics: RingDecodeStart() writes them only after the previous thread has
// been joined and before the next one starts. Only active is shared while a prompt plays.
struct PROMPT_PLAYER_S {
  char path[64];
  std::thread thread;
  std::atomic<uint8_t> active{0};
  uint8_t loop = 0;
};

PROMPT_PLAYER_S g_player;
std::mutex g_player_mu;  // one start or stop at a time

std::mutex g_out_mu;  // the output's mode, as AudioDecodeInit leaves it
uint8_t g_mode = 0;
// Index 11 is 8000 Hz in kRates, the rate AudioUnitsInit() gives the output.
uint8_t g_rate_index = 11;

NeAACDecHandle g_sync = nullptr;  // the prompt thread's decoder

void sleep_while_active(int ms) {
  // Sleeping in 10 ms slices lets RingDecodeStop() cut the wait short.
  for (int waited = 0; waited < ms && g_player.active; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

uint32_t busy_buffers() {
  MI_AO_ChnState_t st{};
  // A failed query counts as nothing queued, so the loops that wait for the output to drain cannot
  // hang on it.
  if (MI_AO_QueryChnStat(0, 0, &st) != MI_SUCCESS) return 0;
  return st.u32ChnBusyNum;
}

void prompt_thread() {
  prctl(PR_SET_NAME, "RingDecodeThread");
  FILE* f = std::fopen(plat::device_path(g_player.path).c_str(), "rb");
  if (!f) {
    std::perror("RingDecodeThread ");
    g_player.active = 0;
    return;
  }
  static uint8_t frame[kMaxAdtsFrame];
  uint8_t hdr[7];
  uint32_t len = 0;
  // The file must begin directly with an ADTS header; its length field tells how much to read as
  // the first frame.
  if (std::fread(hdr, 1, 7, f) != 7 || (len = AdtsFrameLength(hdr)) == 0) {
    ALOG_ERR("%s is not an ADTS stream", g_player.path);
    std::fclose(f);
    g_player.active = 0;
    return;
  }
  // Going back lets the next read take the whole first frame, header included, as the decoder's
  // set-up needs it. The play loop then starts at the second frame, and a looping prompt reaches
  // the first one after its rewind.
  std::rewind(f);
  size_t got = std::fread(frame, 1, len, f);
  if (AACSyncDecoderInit(frame, uint32_t(got)) != 0) {
    std::fclose(f);
    g_player.active = 0;
    return;
  }
  MI_S32 saved_volume = 0;
  // Volume, mode and rate index are saved here and put back once the prompt ends.
  MI_AO_GetVolume(0, &saved_volume);
  uint8_t saved_mode, saved_index;
  {
    std::lock_guard lock(g_out_mu);
    saved_mode = g_mode;
    saved_index = g_rate_index;
  }
  MI_AO_SetVolume(0, -45);
  // The rate index is in bits 2 to 5 of header byte 2: 0x6C >> 2 is 27, and its low four bits give
  // 11, that is 8000 Hz.
  AudioDecodeInit('a', uint8_t((hdr[2] >> 2) & 0x0F));
  Per_CtrSpeaker(1);
  sleep_while_active(1000);
  static int16_t pcm[2048 * 2];
  while (g_player.active) {
    size_t n = std::fread(hdr, 1, 7, f);
    uint32_t flen = 0;
    if (n == 7) {
      flen = AdtsFrameLength(hdr);
      // The header was only peeked at; stepping back makes the read below return the frame with
      // its header. A length from AdtsFrameLength() is at most 8191, so it fits into frame.
      std::fseek(f, -7, SEEK_CUR);
      if (flen == 0) n = 0;  // lost sync: treat as the end of the file
    }
    size_t bytes = n == 7 ? std::fread(frame, 1, flen, f) : 0;
    if (bytes > 0) {
      uint32_t out_bytes = 0;
      if (AACSyncDecode(frame, uint32_t(bytes), pcm, &out_bytes) == 0 && out_bytes)
        SendFrameToAo(reinterpret_cast<uint8_t*>(pcm), out_bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (g_player.loop) {
      // Waits until at most 10 buffers are queued, so that a short looping file does not pile up
      // sound in the output.
      while (busy_buffers() > 10 && g_player.active)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::rewind(f);
      continue;
    }
    // Lets the queued sound play out before the output is set up anew, which would cut it off; a
    // stop ends the wait early.
    while (busy_buffers() > 0 && g_player.active)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    break;
  }
  std::fclose(f);
  MI_AO_SetVolume(0, saved_volume);
  AudioDecodeInit(saved_mode, saved_index);
  AACSyncDecoderClose();
  // Cleared last, so when a prompt ends by itself, RingDecodeStart() cannot begin another until
  // the output and the decoder are released.
  g_player.active = 0;
}

}  // namespace

uint32_t AdtsSampleRate(uint8_t index) {
  return index < 13 ? kRates[index] : 0;
}

uint32_t AdtsFrameLength(const uint8_t* h) {
  // An ADTS header starts with twelve set bits: 0xFF and the upper half of the next byte.
  if (!h || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return 0;
  // Joins 2, 8 and 3 bits: 0x40, 0x25 and 0x9F give 0 + 296 + 4 = 300.
  uint32_t len = (uint32_t(h[3] & 3) << 11) | (uint32_t(h[4]) << 3) | (h[5] >> 5);
  // A length below 7 could not even cover the header, so it counts as no frame.
  return len >= 7 && len <= kMaxAdtsFrame ? len : 0;
}

uint8_t AudioCurrentMode(void) {
  std::lock_guard lock(g_out_mu);
  return g_mode;
}
uint8_t AudioCurrentRateIndex(void) {
  std::lock_guard lock(g_out_mu);
  return g_rate_index;
}
uint8_t PromptActive(void) {
  return g_player.active;
}

int AudioDecodeInit(uint8_t mode, uint8_t index) {
  // Refused before the table lookup and before the output is touched.
  if (index > 12) return -1;
  ALOG_ERR_AT("AudioDecodeInit", "%d %d", mode, int(kRates[index]));
  uint32_t rate = 0, samples = 0;
  // Mode 'a' takes the rate from the index and 1024 samples, one AAC frame; mode 0 is fixed at
  // 8000 Hz and 320 samples whatever the index. Any other mode leaves the rate alone and only
  // clears the buffer and records the mode.
  if (mode == 'a') {
    rate = kRates[index];
    samples = 1024;
  } else if (mode == 0) {
    rate = 8000;
    samples = 320;
  }
  if (rate) {
    MI_AUDIO_Attr_t a{};
    int ret;
    auto check = [](const char* what, int r) {
      if (r != MI_SUCCESS) ALOG_ERR_AT("AudioDecodeInit", "%s %#x", what, unsigned(r));
    };
    check("MI_AO_GetPubAttr", ret = MI_AO_GetPubAttr(0, &a));
    // The channel and then the device are switched off before the new attributes are set, and come
    // back in the reverse order.
    check("MI_AO_DisableChn", MI_AO_DisableChn(0, 0));
    check("MI_AO_Disable", MI_AO_Disable(0));
    a.eSamplerate = rate;
    a.u32PtNumPerFrm = samples;
    check("MI_AO_SetPubAttr", MI_AO_SetPubAttr(0, &a));
    check("MI_AO_Enable", MI_AO_Enable(0));
    check("MI_AO_EnableChn", MI_AO_EnableChn(0, 0));
  }
  MI_AO_ClearChnBuf(0, 0);
  MI_AO_ChnState_t st{};
  int ret = MI_AO_QueryChnStat(0, 0, &st);
  // Taken only to store the pair, so readers of the mode never wait for the audio calls above.
  std::lock_guard lock(g_out_mu);
  g_mode = mode;
  g_rate_index = index;
  return ret;
}

int RingDecodeStart(const char* path, uint8_t loop) {
  if (!path) return -1;
  std::lock_guard lock(g_player_mu);
  if (g_player.active) return 0;
  // Starting a new thread in a std::thread that is still joinable would terminate the program.
  if (g_player.thread.joinable()) g_player.thread.join();  // the last prompt ended by itself
  std::snprintf(g_player.path, sizeof g_player.path, "%s", path);
  g_player.loop = loop;
  g_player.active = 1;
  // 3000 ticks are 30 s, after which the timer thread has StopRingbell() run on the worker. This
  // is what ends a looping prompt that nobody stops.
  SoftTimerArm(PromptStopTimer, 3000);
  if (plat::thread_start(&g_player.thread, "RingDecodeThread", prompt_thread) != 0) {
    SoftTimerStop(PromptStopTimer);
    g_player.active = 0;
    return -1;
  }
  return 0;
}

void RingDecodeStop(void) {
  std::lock_guard lock(g_player_mu);
  g_player.active = 0;
  // Joining under the lock cannot deadlock, as the prompt thread never takes g_player_mu. On
  // return the previous volume and mode are back.
  if (g_player.thread.joinable()) g_player.thread.join();
}

void PlayRingbell(void) {
  RingDecodeStart("/customer/res/Ringbell.aac", 1);
}
void PlayUnlockSound(void) {
  RingDecodeStart("/customer/res/Unlock.aac", 0);
}
void StopRingbell(void) {
  RingDecodeStop();
}

namespace {
NeAACDecHandle open_decoder(const uint8_t* frame, uint32_t length, const char* tag) {
  NeAACDecHandle h = NeAACDecOpen();
  if (!h) return nullptr;
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
  cfg->defObjectType = LC;
  cfg->defSampleRate = 48000;
  cfg->outputFormat = FAAD_FMT_16BIT;
  // Keeps low-rate streams from being decoded at twice their rate, which would not match the
  // output rate taken from the ADTS header.
  cfg->dontUpSampleImplicitSBR = 1;
  NeAACDecSetConfiguration(h, cfg);
  unsigned long rate = 0;
  unsigned char channels = 0;
  if (NeAACDecInit(h, const_cast<unsigned char*>(frame), uint16_t(length), &rate, &channels) < 0) {
    ALOG_ERR("AAC header not understood");
    NeAACDecClose(h);
    return nullptr;
  }
  ALOG_INFO_AT(tag, "samplerate %lu, channels %d\n", rate, channels);
  return h;
}

int decode(NeAACDecHandle h, const uint8_t* frame, uint32_t length, int16_t* pcm, uint32_t* bytes) {
  if (!h || !frame || !pcm || !bytes) return -1;
  *bytes = 0;
  NeAACDecFrameInfo info{};
  auto* samples = static_cast<int16_t*>(
      NeAACDecDecode(h, &info, const_cast<unsigned char*>(frame), uint16_t(length)));
  if (info.error) {
    std::printf("%s\n", NeAACDecGetErrorMessage(info.error));
    return -1;
  }
  // A frame may yield no sound yet; that is success with *bytes at 0, so callers check both.
  if (!samples || info.samples == 0) return 0;
  // The cap is 4096 samples over all channels, and pcm must have room for that many.
  unsigned long n = std::min<unsigned long>(info.samples, 2048 * 2);
  // Stereo is reduced to one channel: 2048 interleaved samples leave 1024 of two bytes each, so
  // the byte count equals n.
  if (info.channels == 2) {
    for (unsigned long i = 0; i + 1 < n; i += 2) pcm[i / 2] = samples[i];  // the left channel
    *bytes = uint32_t(n);
  } else {
    std::memcpy(pcm, samples, n * 2);
    *bytes = uint32_t(n * 2);
  }
  return 0;
}
}  // namespace

int AACSyncDecoderInit(const uint8_t* frame, uint32_t length) {
  // Closes a decoder left from an earlier prompt, so that its handle does not leak.
  AACSyncDecoderClose();
  g_sync = open_decoder(frame, length, "AACSyncDecoderDeInit");
  return g_sync ? 0 : -1;
}
int AACSyncDecode(const uint8_t* frame, uint32_t length, int16_t* pcm, uint32_t* bytes) {
  return decode(g_sync, frame, length, pcm, bytes);
}
void AACSyncDecoderClose(void) {
  if (g_sync) NeAACDecClose(g_sync);
  // With the handle null, a second close does nothing and AACSyncDecode() returns -1.
  g_sync = nullptr;
}
