// The recorder's AAC encoder (opened and closed with each recording) and the queue-fed AAC decoder.
#include <neaacdec.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/log/app_log.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

namespace {

// Guards g_enc and g_enc_output, and keeps DeInitAACEncoder() from freeing the context in the
// middle of an encode.
std::mutex g_enc_mu;
AVCodecContext* g_enc = nullptr;
bool g_enc_output = false;  // a packet came out since the encoder opened

constexpr long kMsgType = 1248;
struct AacMsg {
  // System V messages must start with a positive long type; the sizes given to msgsnd and msgrcv
  // count only the payload after it.
  long type;
  char payload[16];  // pointer to a heap copy of the frame, then its 16-bit length
};

// -1 means there is no queue: AACDecodeEnqueue() then refuses frames and the decode thread ends at
// once.
std::atomic<int> g_queue{-1};
std::atomic<uint8_t> g_async_run{0};
std::atomic<int> g_async_state{0};
std::thread g_async_thread;
NeAACDecHandle g_async = nullptr;

// Each waiting message owns a heap copy of its frame, which would leak if the message were
// discarded without freeing it.
void drop_waiting(int q) {
  AacMsg m{};
  // With IPC_NOWAIT the call fails as soon as no message of this type is left, which ends the
  // loop.
  while (msgrcv(q, &m, sizeof m.payload, kMsgType, IPC_NOWAIT) >= 0) {
    void* p = nullptr;
    std::memcpy(&p, m.payload, sizeof p);
    std::free(p);
  }
}

void async_thread() {
  prctl(PR_SET_NAME, "AACDecodeThread");
  int q = g_queue;
  if (q < 0) {
    ALOG_ERR("create msg error ");
    return;
  }
  drop_waiting(q);
  static int16_t pcm[4096];
  while (g_async_run) {
    AacMsg m{};
    if (msgrcv(q, &m, sizeof m.payload, kMsgType, IPC_NOWAIT) < 0) {
      // Receiving does not block, so the loop sees g_async_run cleared after at most about one
      // such sleep and the join in AACAsyncDecoderDeInit() stays short.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      continue;
    }
    uint8_t* frame = nullptr;
    uint16_t len = 0;
    std::memcpy(&frame, m.payload, sizeof frame);
    // The length sits at offset 8 whatever the pointer size, and AACDecodeEnqueue() must write it
    // at the same place.
    std::memcpy(&len, m.payload + 8, sizeof len);
    NeAACDecFrameInfo info{};
    auto* s = frame ? static_cast<int16_t*>(NeAACDecDecode(g_async, &info, frame, len)) : nullptr;
    if (s && !info.error && info.samples) {
      // The count covers all channels and is capped at the size of pcm; 1024 mono samples give
      // 2048 bytes.
      unsigned long n = std::min<unsigned long>(info.samples, 4096);
      std::memcpy(pcm, s, n * 2);
      SendFrameToAo(reinterpret_cast<uint8_t*>(pcm), uint32_t(n * 2));
    }
    // The copy made by AACDecodeEnqueue() ends here, whether or not it could be decoded.
    std::free(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int InitAACEncoder(void) {
  std::lock_guard lock(g_enc_mu);
  if (g_enc) return -1;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c) {
    ALOG_ERR_AT("InitAACEncoder", "faacEncOpen!");
    return -1;
  }
  c->sample_rate = 8000;
  // FFmpeg's AAC encoder takes planar float, which is why AACEncodeFrame() converts its 16-bit
  // input.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&c->ch_layout, 1);
  c->bit_rate = 48000;
  c->profile = FF_PROFILE_AAC_LOW;
  c->global_quality = 50;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    ALOG_ERR_AT("InitAACEncoder", "faacEncOpen!");
    return -1;
  }
  ALOG_INFO_AT("InitAACEncoder", "nMaxOutputBytes = %d nInputSamples = %d", 768, c->frame_size);
  // Stored only after the open has succeeded, so a context that failed to open is never seen by
  // the other functions.
  g_enc = c;
  g_enc_output = false;
  return 0;
}

void DeInitAACEncoder(void) {
  std::lock_guard lock(g_enc_mu);
  // Closing, the encoder sums up its quantiser ("Qavg"); one that made no packet has nothing to
  // sum ("Qavg: nan", at each start and stop of the gateway): that line goes to the verbose level.
  if (g_enc && !g_enc_output) g_enc->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
  if (g_enc) avcodec_free_context(&g_enc);
  g_enc = nullptr;
}

int AACEncodeFrame(const int16_t* pcm, uint8_t* out, int out_size) {
  std::lock_guard lock(g_enc_mu);
  // Eight bytes are the least that can hold the 7-byte ADTS header and one byte of data.
  if (!g_enc || !pcm || !out || out_size < 8) return -1;
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  int n = -1;
  if (f && pkt) {
    // The frame size was fixed by avcodec_open2. No length is passed in, so pcm must hold at least
    // this many samples.
    f->nb_samples = g_enc->frame_size;
    f->format = g_enc->sample_fmt;
    av_channel_layout_copy(&f->ch_layout, &g_enc->ch_layout);
    if (av_frame_get_buffer(f, 0) >= 0) {
      auto* dst = reinterpret_cast<float*>(f->data[0]);
      // Scales to the range from -1.0 to just below 1.0: -32768 becomes -1.0 and 16384 becomes
      // 0.5.
      for (int i = 0; i < f->nb_samples; ++i) dst[i] = float(pcm[i]) / 32768.0f;
      // A refused frame, a packet not yet ready and a packet too big for out all end in 0; -1
      // stands for bad arguments or failed allocations.
      if (avcodec_send_frame(g_enc, f) >= 0 && avcodec_receive_packet(g_enc, pkt) >= 0 &&
          pkt->size + 7 <= out_size) {
        // ADTS header: MPEG-4, LC, 8 kHz (index 11), one channel, no CRC.
        uint32_t len = uint32_t(pkt->size) + 7;
        // The 13-bit length counts the header too and is split over bytes 3 to 5. A 293-byte
        // packet gives len 300: byte 3 is 0x40, byte 4 is 300 >> 3 = 0x25, and byte 5 is (4 << 5)
        // | 0x1F = 0x9F.
        const uint8_t hdr[7] = {0xFF,
                                0xF1,
                                uint8_t((1 << 6) | (11 << 2)),
                                uint8_t((1 << 6) | (len >> 11)),
                                uint8_t(len >> 3),
                                uint8_t(((len & 7) << 5) | 0x1F),
                                0xFC};
        std::memcpy(out, hdr, 7);
        std::memcpy(out + 7, pkt->data, size_t(pkt->size));
        n = int(len);
        g_enc_output = true;
      } else {
        n = 0;  // the encoder holds the first blocks back
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  return n;
}

int AACDecodeQueueInit(void) {
  // Messages carry heap pointers of this process: the queue is private to the gateway's user.
  key_t key = ftok(plat::device_path("/dev").c_str(), 1248);
  // When ftok cannot form a key, IPC_PRIVATE still yields a new queue.
  int q = msgget(key == -1 ? IPC_PRIVATE : key, IPC_CREAT | 0600);
  if (q < 0) {
    ALOG_ERR("create msg error ");
    return -1;
  }
  drop_waiting(q);
  g_queue = q;
  return 0;
}

int AACDecodeEnqueue(const uint8_t* frame, uint16_t length) {
  int q = g_queue;
  if (q < 0 || !frame || length == 0) return -1;
  auto* copy = static_cast<uint8_t*>(std::malloc(length));
  if (!copy) return -1;
  // The message carries only a pointer, so the frame is copied and the caller may reuse its buffer
  // on return.
  std::memcpy(copy, frame, length);
  AacMsg m{kMsgType, {}};
  std::memcpy(m.payload, &copy, sizeof copy);
  std::memcpy(m.payload + 8, &length, sizeof length);
  // A full queue refuses the message instead of blocking; the copy then still belongs to this
  // function and is freed. After success it belongs to the receiver.
  if (msgsnd(q, &m, sizeof m.payload, IPC_NOWAIT) != 0) {
    std::free(copy);
    return -1;
  }
  return 0;
}

int AACAsyncDecoderInit(const uint8_t* frame, uint32_t length) {
  if (g_async_state) return -1;
  NeAACDecHandle h = NeAACDecOpen();
  if (!h) return -1;
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
  cfg->defObjectType = LC;
  cfg->defSampleRate = 48000;
  cfg->outputFormat = FAAD_FMT_16BIT;
  cfg->dontUpSampleImplicitSBR = 1;
  NeAACDecSetConfiguration(h, cfg);
  unsigned long rate = 0;
  unsigned char ch = 0;
  if (!frame ||
      NeAACDecInit(h, const_cast<unsigned char*>(frame), uint16_t(length), &rate, &ch) < 0) {
    NeAACDecClose(h);
    return -1;
  }
  ALOG_INFO_AT("AACAsyncDecoderDeInit", "samplerate %lu, channels %d\n", rate, ch);
  // The handle and the run flag must be set before the thread starts, because the thread reads
  // both without waiting.
  g_async = h;
  g_async_run = 1;
  if (plat::thread_start(&g_async_thread, "AACDecodeThread", async_thread) != 0) {
    g_async_run = 0;
    g_async = nullptr;
    NeAACDecClose(h);
    return -1;
  }
  g_async_state = 1;
  return 0;
}

void AACAsyncDecoderDeInit(void) {
  if (g_async_run) {
    g_async_run = 0;
    // The thread must have ended before its decoder is closed and the queue removed below.
    if (g_async_thread.joinable()) g_async_thread.join();
  }
  if (g_async) NeAACDecClose(g_async);
  g_async = nullptr;
  // From here on AACDecodeEnqueue() refuses frames; AACDecodeQueueInit() must run again before the
  // decoder is next used.
  int q = g_queue.exchange(-1);
  if (q >= 0) {
    drop_waiting(q);
    msgctl(q, IPC_RMID, nullptr);
  }
  g_async_state = 0;
}

int AACAsyncDecoderState(void) {
  return g_async_state;
}
