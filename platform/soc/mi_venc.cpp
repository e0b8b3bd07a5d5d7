// The emulated encoder: real H.264 from libx264 through libavcodec and JPEG from libturbojpeg, one
// pack per access unit behind an eventfd per channel.
#include "platform/soc/mi_venc.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <turbojpeg.h>

#include "platform/soc/soc_board.h"
#include "platform/soc/soc_internal.h"
#include "platform/soc/soc_trace.h"

namespace plat::soc {
namespace {

// Turns pictures from the scaler into encoded units and queues them until a reader collects them.
// venc_feed fits a picture to the channel's size, encodes it and hands the result to push_unit,
// which queues it and signals both the channel's eventfd and the shared condition variable.
// GetStream moves the oldest unit into the channel's out slot, and ReleaseStream empties that slot
// so the next fetch can succeed. One mutex covers all channels and stays held during encoding. A
// channel must be created and then started before fed pictures count.
constexpr int kChannels = 3;
// Finished access units waiting for the reader. A full stream buffer skips the next pictures,
// as a hardware encoder does: dropping a finished unit would leave later frames referring to one
// the reader never gets (a recording that does not decode cleanly).
constexpr size_t kMaxQueued = 8;

// pts is the steady clock in microseconds at the moment of queueing, not a capture time. seq
// counts queued units, so skipped pictures leave no gap in it.
struct AccessUnit {
  std::vector<uint8_t> data;
  MI_U32 nal_type;
  MI_U64 pts;
  MI_U32 seq;
};

// The codec pointers are plain ones, so close_codec has to run before a Channel in use is
// overwritten with a fresh one, or the contexts leak.
struct Channel {
  bool created = false, receiving = false;
  MI_VENC_ChnAttr_t attr{};
  MI_U32 jpeg_q = 90;
  int efd = -1;
  // Asks for the next encoded picture to be an IDR. It stays set across skipped pictures.
  bool idr = false;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  tjhandle tj = nullptr;
  Picture scaled;  // the input at the channel's size, when they differ
  Scaler scaler;
  // Counts pictures sent to the H.264 encoder, in units of its time base; skipped pictures do not
  // advance it.
  int64_t next_pts = 0;
  MI_U32 seq = 0;
  MI_U32 skipped = 0;  // pictures not encoded because the reader fell behind
  std::deque<AccessUnit> queue;
  std::unique_ptr<AccessUnit> out;  // handed to the reader until ReleaseStream
};

struct VencState {
  std::mutex mu;
  std::condition_variable cv;
  Channel ch[kChannels];
  bool stub = false;
};

VencState& venc_state() {
  static VencState* s = new VencState;
  return *s;
}

bool chn_ok(MI_U32 chn) {
  return chn < kChannels;
}

// Copes with a half-built channel because each pointer is tested, so venc_feed can call it after
// open_h264 fails part way. The FFmpeg calls null their pointers themselves; the JPEG handle needs
// it done by hand.
void close_codec(Channel& c) {
  if (c.ctx) avcodec_free_context(&c.ctx);
  if (c.frame) av_frame_free(&c.frame);
  if (c.pkt) av_packet_free(&c.pkt);
  if (c.tj) tjDestroy(c.tj);
  c.tj = nullptr;
}

// Leaves whatever it has allocated in the channel when it returns false; the caller cleans up with
// close_codec. w and h must be even, as 4:2:0 chroma has half the size in both directions.
bool open_h264(Channel& c, int w, int h) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return false;
  c.ctx = avcodec_alloc_context3(codec);
  if (!c.ctx) return false;
  const auto& rc = c.attr.stRcAttr;
  // Whole frames per second, the fraction dropped: 30000/1001 gives 29. A zero in either part
  // falls back to 25.
  int fps = rc.u32SrcFrmRateNum && rc.u32SrcFrmRateDen
                ? int(rc.u32SrcFrmRateNum / rc.u32SrcFrmRateDen)
                : 25;
  c.ctx->width = w;
  c.ctx->height = h;
  c.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  c.ctx->time_base = {1, fps};
  c.ctx->framerate = {fps, 1};
  c.ctx->gop_size = rc.u32Gop ? int(rc.u32Gop) : fps;
  // Equal minimum and maximum distances, together with scenecut=0 below, put keyframes at a
  // regular interval apart from the requested ones.
  c.ctx->keyint_min = c.ctx->gop_size;
  c.ctx->max_b_frames = 0;  // the device's baseline streams carry no B-frames
  c.ctx->thread_count = 1;
  av_opt_set(c.ctx->priv_data, "preset", "ultrafast", 0);
  // With zerolatency and no B-frames the encoder does not hold pictures back, so a fed picture
  // yields its unit in the same venc_feed call.
  av_opt_set(c.ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c.ctx->priv_data, "profile", "baseline", 0);
  av_opt_set_int(c.ctx->priv_data, "forced-idr", 1, 0);
  // repeat-headers puts SPS and PPS in front of the keyframes, so a reader can join at one; annexb
  // gives the start codes that normalise_annexb searches for.
  std::string params = "repeat-headers=1:annexb=1:aud=0:scenecut=0:sliced-threads=0";
  if (rc.eRcMode == E_MI_VENC_RC_MODE_H264FIXQP) {
    char buf[96];
    // The P-frame QP, with the I/P ratio that gives the I-frame QP.
    double ipratio = std::pow(2.0, (double(rc.u32PQp) - double(rc.u32IQp)) / 6.0);
    // x264 derives the I-frame QP as the P-frame QP minus 6*log2(ipratio). For P 28 and I 22 the
    // ratio is 2^(6/6) = 2.000, which leads back to 22.
    std::snprintf(buf, sizeof buf, ":qp=%u:ipratio=%.3f", rc.u32PQp, ipratio > 0 ? ipratio : 1.0);
    params += buf;
  } else if (rc.eRcMode == E_MI_VENC_RC_MODE_H264VBR && rc.u32MaxBitRate) {
    // Aims at three quarters of the ceiling: a maximum of 2048 kbit/s gives an average of 1536000
    // bit/s, a peak of 2048000 and a buffer of one second at the peak.
    c.ctx->bit_rate = int64_t(rc.u32MaxBitRate) * 1000 * 3 / 4;
    c.ctx->rc_max_rate = int64_t(rc.u32MaxBitRate) * 1000;
    c.ctx->rc_buffer_size = int(rc.u32MaxBitRate) * 1000;
    c.ctx->qmin = int(rc.u32MinQp);
    // 51 is the top of the H.264 QP range for 8-bit video, so zero means no upper limit.
    c.ctx->qmax = rc.u32MaxQp ? int(rc.u32MaxQp) : 51;
  }
  av_opt_set(c.ctx->priv_data, "x264-params", params.c_str(), 0);
  if (avcodec_open2(c.ctx, codec, nullptr) < 0) return false;
  c.frame = av_frame_alloc();
  c.pkt = av_packet_alloc();
  if (!c.frame || !c.pkt) return false;
  c.frame->format = AV_PIX_FMT_YUV420P;
  c.frame->width = w;
  c.frame->height = h;
  return av_frame_get_buffer(c.frame, 0) >= 0;
}

// Rewrites an Annex B access unit with 4-byte start codes, without SEI and delimiters; returns its
// NAL type.
MI_U32 normalise_annexb(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  // Starts as 1 (other slice) and becomes 5 if an IDR slice turns up, whatever parameter sets come
  // before it. A unit of SPS 0x67, PPS 0x68 and slice 0x65 has types 7, 8 and 5 and so returns 5.
  MI_U32 type = 1;
  size_t i = 0;
  // Returns the position of the next start code and stores its length, or returns n when there is
  // none.
  auto next_start = [&](size_t from, size_t& sc_len) -> size_t {
    for (size_t k = from; k + 3 <= n; ++k) {
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) {
        sc_len = 3;
        // A zero just before 00 00 01 belongs to a 4-byte code. Counting it here keeps it out of
        // the preceding NAL unit; the test against from stops the search from claiming a byte
        // already passed.
        if (k > from && p[k - 1] == 0) return sc_len = 4, k - 1;
        return k;
      }
    }
    return n;
  };
  size_t sc = 0;
  i = next_start(0, sc);
  while (i < n) {
    size_t body = i + sc;
    size_t sc2 = 0;
    size_t end = next_start(body, sc2);
    // Two start codes in a row enclose nothing and are skipped, which also keeps the read of the
    // header byte within the data.
    if (body < end) {
      uint8_t t = p[body] & 0x1F;
      // The low five bits of the header byte are the NAL type: 6 is SEI, 9 the access unit
      // delimiter.
      if (t != 6 && t != 9) {
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), p + body, p + end);
        if (t == 5) type = 5;
      }
    }
    i = end;
    sc = sc2;
  }
  return type;
}

// The caller holds the state mutex. The queue limit is not checked here; venc_feed and
// board_venc_inject do that before they call.
void push_unit(Channel& c, std::vector<uint8_t> data, MI_U32 type) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  c.queue.push_back({std::move(data), type,
                     MI_U64(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                     c.seq++});
  uint64_t one = 1;
  if (c.efd >= 0 && write(c.efd, &one, sizeof one) < 0) {
  }
  // The condition variable is shared by the channels, so all waiters are woken and each one tests
  // its own queue again.
  venc_state().cv.notify_all();
}

void drain_fd(Channel& c) {
  // One read takes the whole eventfd counter back to zero. After three pushes it stands at 3, and
  // reading it with two units still queued would leave a polling reader asleep, so it is read once
  // the queue is empty.
  if (c.queue.empty() && c.efd >= 0) {
    uint64_t v;
    if (read(c.efd, &v, sizeof v) < 0) {
    }
  }
}

// A canned baseline access unit for the stubbed encoder (SPS, PPS and a tiny IDR slice, or a P
// slice).
const uint8_t kStubIdr[] = {0,    0,    0, 1,    0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40,
                            0x16, 0xE8, 0, 0,    0,    1,    0x68, 0xCE, 0x0F, 0xC8, 0,
                            0,    0,    1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const uint8_t kStubP[] = {0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x10, 0x22};

}  // namespace

// Pictures for a channel that is not created or not receiving are dropped silently, so a binding
// may exist before the encoder is started.
void venc_feed(MI_U32 chn, const Picture& pic) {
  if (!chn_ok(chn)) return;
  auto& s = venc_state();
  std::lock_guard lock(s.mu);
  Channel& c = s.ch[chn];
  if (!c.created || !c.receiving) return;
  if (c.queue.size() >= kMaxQueued) {
    // Not encoded, so the stream stays whole; a requested IDR waits for the next picture.
    if (c.skipped++ % 25 == 0)
      std::fprintf(stderr, "soc: venc %u stream buffer full, %u pictures skipped\n", chn,
                   c.skipped);
    return;
  }
  if (s.stub) {
    // Units 0, 50, 100 and so on are IDRs besides the requested ones. The picture itself is not
    // looked at, and no codec is opened.
    bool idr = c.idr || c.seq % 50 == 0;
    c.idr = false;
    if (idr)
      push_unit(c, std::vector<uint8_t>(kStubIdr, kStubIdr + sizeof kStubIdr), 5);
    else
      push_unit(c, std::vector<uint8_t>(kStubP, kStubP + sizeof kStubP), 1);
    return;
  }
  // Rounded down to even sizes, as Picture does, so that the comparison below does not rescale for
  // an odd pixel.
  int w = int(c.attr.stVeAttr.u32PicWidth) & ~1, h = int(c.attr.stVeAttr.u32PicHeight) & ~1;
  const Picture* in = &pic;
  if (pic.w != w || pic.h != h) {
    c.scaled.reshape(w, h);
    c.scaler.scale(pic, 0, 0, pic.w, pic.h, c.scaled);
    in = &c.scaled;
  }
  if (c.attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
    // Made with the first picture and kept until the channel is destroyed.
    if (!c.tj) c.tj = tjInitCompress();
    if (!c.tj) return;
    const unsigned char* planes[3] = {in->y.data(), in->u.data(), in->v.data()};
    int strides[3] = {in->w, in->w / 2, in->w / 2};
    unsigned char* jpeg = nullptr;
    unsigned long len = 0;
    // The null pointer and zero length make the library allocate the output, so tjFree has to
    // follow on failure as well; it accepts null.
    if (tjCompressFromYUVPlanes(c.tj, planes, in->w, strides, in->h, TJSAMP_420, &jpeg, &len,
                                int(c.jpeg_q), TJFLAG_FASTDCT) == 0)
      push_unit(c, std::vector<uint8_t>(jpeg, jpeg + len), 0);
    tjFree(jpeg);
    return;
  }
  // The encoder is opened by the first picture. After a failure the parts are freed, and the next
  // picture tries again from the start.
  if (!c.ctx && !open_h264(c, w, h)) {
    close_codec(c);
    return;
  }
  // The encoder may still hold a reference to the previous picture's buffers; this gives the frame
  // its own copy before they are overwritten.
  if (av_frame_make_writable(c.frame) < 0) return;
  // Copied row by row because FFmpeg may pad its lines, while a Picture's rows lie directly one
  // after another.
  for (int y = 0; y < h; ++y)
    std::memcpy(c.frame->data[0] + y * c.frame->linesize[0], &in->y[size_t(y) * w], w);
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(c.frame->data[1] + y * c.frame->linesize[1], &in->u[size_t(y) * (w / 2)], w / 2);
    std::memcpy(c.frame->data[2] + y * c.frame->linesize[2], &in->v[size_t(y) * (w / 2)], w / 2);
  }
  c.frame->pts = c.next_pts++;
  c.frame->pict_type = c.idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // Cleared here, after the early returns above, so a picture that did not reach the encoder does
  // not use up the request.
  c.idr = false;
  if (avcodec_send_frame(c.ctx, c.frame) < 0) return;
  while (avcodec_receive_packet(c.ctx, c.pkt) == 0) {
    std::vector<uint8_t> au;
    MI_U32 type = normalise_annexb(c.pkt->data, size_t(c.pkt->size), au);
    av_packet_unref(c.pkt);
    // A packet that held nothing but SEI or delimiters leaves no bytes and is not queued.
    if (!au.empty()) push_unit(c, std::move(au), type);
  }
}

void board_set_encoder_stub(bool stub) {
  std::lock_guard lock(venc_state().mu);
  venc_state().stub = stub;
}

// Queues the bytes as given, without normalising them and even if the channel is not receiving.
// With a full queue the unit is dropped.
void board_venc_inject(int chn, const uint8_t* data, uint32_t size, int nal_type) {
  if (chn < 0 || chn >= kChannels || !data) return;
  std::lock_guard lock(venc_state().mu);
  Channel& c = venc_state().ch[chn];
  if (!c.created || c.queue.size() >= kMaxQueued) return;
  push_unit(c, std::vector<uint8_t>(data, data + size), MI_U32(nal_type));
}

}  // namespace plat::soc

using namespace plat::soc;

MI_S32 MI_VENC_CreateChn(MI_U32 chn, const MI_VENC_ChnAttr_t* a) {
  if (!a || !chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  const auto& ve = a->stVeAttr;
  const auto& rc = a->stRcAttr;
  trace(
      "MI_VENC_CreateChn %u type=%u %ux%u max=%ux%u profile=%u bframes=%u rc=%u gop=%u fps=%u/%u "
      "iqp=%u pqp=%u "
      "maxbr=%u qp=%u-%u q=%u",
      chn, ve.eType, ve.u32PicWidth, ve.u32PicHeight, ve.u32MaxPicWidth, ve.u32MaxPicHeight,
      ve.u32Profile, ve.u32BFrameNum, rc.eRcMode, rc.u32Gop, rc.u32SrcFrmRateNum,
      rc.u32SrcFrmRateDen, rc.u32IQp, rc.u32PQp, rc.u32MaxBitRate, rc.u32MinQp, rc.u32MaxQp,
      rc.u32Qfactor);
  if (ve.u32PicWidth < 16 || ve.u32PicHeight < 16 || ve.u32PicWidth > 4096 ||
      ve.u32PicHeight > 4096)
    return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(venc_state().mu);
  Channel& c = venc_state().ch[chn];
  if (c.created) return MI_ERR_EXIST;
  c = Channel{};
  c.created = true;
  c.attr = *a;
  // Non-blocking, so reading an empty counter in drain_fd fails at once and does not hang with the
  // mutex held.
  c.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return MI_SUCCESS;
}

MI_S32 MI_VENC_DestroyChn(MI_U32 chn) {
  if (!chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_DestroyChn %u", chn);
  std::lock_guard lock(venc_state().mu);
  Channel& c = venc_state().ch[chn];
  if (!c.created) return MI_ERR_UNEXIST;
  // Refusing while out is set keeps the pointer given by GetStream valid. Stop the channel and
  // release its stream first.
  if (c.receiving || c.out) return MI_ERR_BUSY;  // a stream still with the reader
  close_codec(c);
  if (c.efd >= 0) close(c.efd);
  c = Channel{};
  // Wakes a reader waiting in GetStream, which then sees that the channel is gone.
  venc_state().cv.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetChnDevid(MI_U32 chn, MI_U32* devid) {
  if (!devid || !chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_GetChnDevid %u", chn);
  std::lock_guard lock(venc_state().mu);
  if (!venc_state().ch[chn].created) return MI_ERR_UNEXIST;
  *devid = venc_state().ch[chn].attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE ? 8 : 0;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetInputSourceConfig(MI_U32 chn, const MI_VENC_InputSourceConfig_t* cfg) {
  if (!cfg || !chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_SetInputSourceConfig %u %u", chn, cfg->eInputSrcBufferMode);
  // Ring input exists only for the H.264 channels of the real encoder; the emulation takes frames.
  return cfg->eInputSrcBufferMode == 0 ? MI_SUCCESS : MI_ERR_NOT_SUPPORT;
}

MI_S32 MI_VENC_StartRecvPic(MI_U32 chn) {
  if (!chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_StartRecvPic %u", chn);
  std::lock_guard lock(venc_state().mu);
  if (!venc_state().ch[chn].created) return MI_ERR_UNEXIST;
  venc_state().ch[chn].receiving = true;
  // Makes the stream begin with an IDR after a restart as well, where the codec is still the one
  // used before the stop.
  venc_state().ch[chn].idr = true;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_StopRecvPic(MI_U32 chn) {
  if (!chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_StopRecvPic %u", chn);
  std::lock_guard lock(venc_state().mu);
  if (!venc_state().ch[chn].created) return MI_ERR_UNEXIST;
  // Units already queued stay and can still be fetched.
  venc_state().ch[chn].receiving = false;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetJpegParam(MI_U32 chn, MI_VENC_ParamJpeg_t* p) {
  if (!p || !chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_GetJpegParam %u", chn);
  std::lock_guard lock(venc_state().mu);
  if (!venc_state().ch[chn].created) return MI_ERR_UNEXIST;
  p->u32Qfactor = venc_state().ch[chn].jpeg_q;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetJpegParam(MI_U32 chn, const MI_VENC_ParamJpeg_t* p) {
  if (!p || !chn_ok(chn) || p->u32Qfactor == 0 || p->u32Qfactor > 100) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_SetJpegParam %u q=%u", chn, p->u32Qfactor);
  std::lock_guard lock(venc_state().mu);
  if (!venc_state().ch[chn].created) return MI_ERR_UNEXIST;
  // Read for each JPEG, so it applies from the next picture on.
  venc_state().ch[chn].jpeg_q = p->u32Qfactor;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetFd(MI_U32 chn) {
  if (!chn_ok(chn)) return -1;
  std::lock_guard lock(venc_state().mu);
  return venc_state().ch[chn].created ? venc_state().ch[chn].efd : -1;
}

// Closes nothing: the descriptor belongs to the channel and lasts until DestroyChn.
MI_S32 MI_VENC_CloseFd(MI_U32) {
  return MI_SUCCESS;
}

MI_S32 MI_VENC_Query(MI_U32 chn, MI_VENC_ChnStat_t* stat) {
  if (!stat || !chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(venc_state().mu);
  Channel& c = venc_state().ch[chn];
  if (!c.created) return MI_ERR_UNEXIST;
  std::memset(stat, 0, sizeof *stat);
  stat->u32LeftStreamFrames = MI_U32(c.queue.size());
  // A unit is handed out as a single pack, so this is 1 or 0. The unit still with the reader is
  // not counted.
  stat->u32CurPacks = c.queue.empty() ? 0 : 1;
  for (auto& u : c.queue) stat->u32LeftStreamBytes += MI_U32(u.data.size());
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetStream(MI_U32 chn, MI_VENC_Stream_t* stream, MI_S32 timeout_ms) {
  if (!stream || !stream->pstPack || stream->u32PackCount == 0 || !chn_ok(chn))
    return MI_ERR_ILLEGAL_PARAM;
  auto& s = venc_state();
  std::unique_lock lock(s.mu);
  Channel& c = s.ch[chn];
  if (!c.created) return MI_ERR_UNEXIST;
  if (c.out) return MI_ERR_BUSY;  // the previous stream is still with the reader
  // Zero returns at once, and a negative timeout waits for one second at most, not without end.
  // The mutex is released during the wait, so venc_feed can go on.
  if (c.queue.empty() && timeout_ms != 0) {
    auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 1000 : timeout_ms);
    s.cv.wait_for(lock, limit, [&] { return !c.created || !c.queue.empty(); });
  }
  if (!c.created) return MI_ERR_UNEXIST;
  if (c.queue.empty()) return MI_ERR_BUF_EMPTY;
  // Moving the unit into out frees its place in the queue and keeps its bytes alive for the
  // reader.
  c.out = std::make_unique<AccessUnit>(std::move(c.queue.front()));
  c.queue.pop_front();
  drain_fd(c);
  MI_VENC_Pack_t& p = stream->pstPack[0];
  std::memset(&p, 0, sizeof p);
  // Points into the channel's own unit without a copy; it is valid until ReleaseStream.
  p.pu8Addr = c.out->data.data();
  p.u32Len = MI_U32(c.out->data.size());
  p.u64PTS = c.out->pts;
  p.bFrameEnd = 1;
  p.eH264EType = c.out->nal_type;
  stream->u32PackCount = 1;
  stream->u32Seq = c.out->seq;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_ReleaseStream(MI_U32 chn, MI_VENC_Stream_t* stream) {
  if (!stream || !chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(venc_state().mu);
  Channel& c = venc_state().ch[chn];
  if (!c.out) return MI_ERR_UNEXIST;
  c.out.reset();
  return MI_SUCCESS;
}

MI_S32 MI_VENC_RequestIdr(MI_U32 chn, MI_BOOL instant) {
  if (!chn_ok(chn)) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_VENC_RequestIdr %u %d", chn, instant);
  std::lock_guard lock(venc_state().mu);
  if (!venc_state().ch[chn].created) return MI_ERR_UNEXIST;
  // Takes effect with the next picture that is encoded; instant is just traced.
  venc_state().ch[chn].idr = true;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_DeInitDev(void) {
  trace("MI_VENC_DeInitDev");
  return MI_SUCCESS;
}
