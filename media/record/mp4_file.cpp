// MP4 writing and reading with libavformat's muxer and demuxer.
#include "media/record/mp4_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

// Wraps libavformat for three uses: writing H.264 samples to an MP4, copying a possibly truncated
// recording into a plain file, and fetching stored samples by number. A writer is created, given
// its one track, fed samples and closed; its handle carries the muxer, the running timestamp and
// whether the header is out, without which no sample is accepted. The copy joins both sides: a
// demuxer confined to the readable part of the source feeds the same writer functions. A reader
// holds just an open demuxer and goes through its index. There is no locking here, so callers must
// serialize the use of a handle.
struct MP4_FILE_S {
  AVFormatContext* ctx = nullptr;
  AVStream* video = nullptr;
  // Set once the header has been written; samples and the trailer depend on it, and a second track
  // is refused after it.
  bool header = false;
  bool fragmented = false;
  // Sum of the durations so far in 90 kHz ticks, which is the timestamp of the next sample.
  int64_t next_pts = 0;
};

namespace {

MP4_FILE_S* create(const char* path, bool fragmented) {
  if (!path) return nullptr;
  auto* f = new (std::nothrow) MP4_FILE_S;
  if (!f) return nullptr;
  f->fragmented = fragmented;
  // The format is named outright, so the path may end in any extension; the recorder writes its
  // copy as ".part".
  if (avformat_alloc_output_context2(&f->ctx, nullptr, "mp4", path) < 0 || !f->ctx) {
    delete f;
    return nullptr;
  }
  if (avio_open(&f->ctx->pb, path, AVIO_FLAG_WRITE) < 0) {
    avformat_free_context(f->ctx);
    delete f;
    return nullptr;
  }
  // Each fragment goes to the card as soon as it is complete.
  if (fragmented) f->ctx->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  return f;
}

}  // namespace

MP4_FILE_S* Mp4FileCreate(const char* path) {
  return create(path, true);
}

MP4_FILE_S* Mp4FileCreatePlain(const char* path) {
  return create(path, false);
}

bool Mp4FileHasTrack(const MP4_FILE_S* f) {
  return f && f->header;
}

int Mp4FileAddH264Track(MP4_FILE_S* f, uint16_t width, uint16_t height, const uint8_t* sps,
                        uint32_t sps_len, const uint8_t* pps, uint32_t pps_len) {
  // Bytes 1 to 3 of the SPS are read below, hence the minimum of 4. The upper bound keeps both
  // lengths well inside their 16-bit fields.
  if (!f || f->header || !sps || !pps || sps_len < 4 || pps_len < 1 || sps_len > 1024 ||
      pps_len > 1024)
    return -1;
  f->video = avformat_new_stream(f->ctx, nullptr);
  if (!f->video) return -1;
  AVCodecParameters* p = f->video->codecpar;
  p->codec_type = AVMEDIA_TYPE_VIDEO;
  p->codec_id = AV_CODEC_ID_H264;
  p->width = width;
  p->height = height;
  // The avcC configuration record: profile, compatibility and level from the SPS, 4-byte lengths.
  std::vector<uint8_t> avcc = {
      1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps_len >> 8), uint8_t(sps_len)};
  // In the bytes above, 0xFF is six reserved one bits and a length size of 4 stored as 3; 0xE1 is
  // three reserved one bits and a count of one SPS. A 20-byte SPS and a 4-byte PPS give 8 + 20 + 3
  // + 4 = 35 bytes.
  avcc.insert(avcc.end(), sps, sps + sps_len);
  avcc.push_back(1);
  avcc.push_back(uint8_t(pps_len >> 8));
  avcc.push_back(uint8_t(pps_len));
  avcc.insert(avcc.end(), pps, pps + pps_len);
  // The stream owns this buffer and frees it with libav's allocator, so it cannot point into the
  // vector. The zeroed padding is what libav's parsers require behind extradata.
  p->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!p->extradata) return -1;
  std::memcpy(p->extradata, avcc.data(), avcc.size());
  p->extradata_size = int(avcc.size());
  // Only a request: the muxer may choose another time base while writing the header, so samples
  // are rescaled to whatever it settled on.
  f->video->time_base = {1, 90000};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "iods_video_profile", "15", 0);
  av_dict_set(&opts, "video_track_timescale", "90000", 0);
  if (f->fragmented)
    av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  // The configuration record must be in place by now, since a fragmented file gets its track
  // description at this point and not at close.
  int ret = avformat_write_header(f->ctx, &opts);
  av_dict_free(&opts);
  if (ret < 0) return -1;
  f->header = true;
  return 0;
}

int Mp4FileWriteSample(MP4_FILE_S* f, const uint8_t* data, uint32_t len, uint32_t duration,
                       bool sync) {
  if (!f || !f->header || !data || len == 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return -1;
  if (av_new_packet(pkt, int(len)) < 0) {
    av_packet_free(&pkt);
    return -1;
  }
  std::memcpy(pkt->data, data, len);
  pkt->stream_index = f->video->index;
  // Equal pts and dts mean samples must arrive in display order, without reordered frames. Three
  // samples of 3600 ticks get 0, 3600 and 7200.
  pkt->pts = pkt->dts = av_rescale_q(f->next_pts, {1, 90000}, f->video->time_base);
  pkt->duration = av_rescale_q(duration, {1, 90000}, f->video->time_base);
  if (sync) pkt->flags |= AV_PKT_FLAG_KEY;
  f->next_pts += duration;
  // This call leaves the packet with the caller, so it is freed on success and failure alike.
  int ret = av_write_frame(f->ctx, pkt);
  av_packet_free(&pkt);
  if (ret < 0) return -1;
  // Output is buffered, so a failed write to the card may show up only as the I/O context's stored
  // error.
  return f->ctx->pb && f->ctx->pb->error < 0 ? -1 : 0;
}

// Frees the handle whatever the result; it must not be used again even after -1.
int Mp4FileClose(MP4_FILE_S* f) {
  if (!f) return -1;
  int ret = 0;
  // libavformat allows a trailer only after a successful header, so a file that never got its
  // track is just closed.
  if (f->header && av_write_trailer(f->ctx) < 0) ret = -1;
  if (f->ctx->pb) {
    // Read after the trailer, to include its bytes, and before avio_closep, which frees the
    // context.
    if (f->ctx->pb->error < 0) ret = -1;
    avio_closep(&f->ctx->pb);
  }
  avformat_free_context(f->ctx);
  delete f;
  return ret;
}

int Mp4FileProbe(const char* path, MP4_INFO_S* info) {
  if (!path || !info) return -1;
  std::memset(info, 0, sizeof *info);
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path, nullptr, nullptr) < 0) return -1;
  int ret = -1;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    int idx = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (idx >= 0) {
      AVStream* s = ctx->streams[idx];
      info->width = uint32_t(s->codecpar->width);
      info->height = uint32_t(s->codecpar->height);
      AVPacket* pkt = av_packet_alloc();
      int64_t end = 0;
      while (pkt && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == idx) {
          ++info->samples;
          if (pkt->flags & AV_PKT_FLAG_KEY) ++info->sync_samples;
          // Taking the latest end makes the result independent of packet order. An end of 180000
          // in a 1/90000 time base gives 2.0 seconds.
          end = std::max<int64_t>(end, pkt->pts + pkt->duration);
        }
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      info->duration_s = double(end) * av_q2d(s->time_base);
      ret = 0;
    }
  }
  avformat_close_input(&ctx);
  return ret;
}

namespace {

// The parameter sets of an H.264 track's configuration record: version 1, profile,
// compatibility, level, length size, then the SPS list and the PPS list, each unit behind its
// 16-bit length. 0 when both lists have a unit.
int avcc_param_sets(const AVCodecParameters* p, std::vector<std::vector<uint8_t>>* sps,
                    std::vector<std::vector<uint8_t>>* pps) {
  if (p->codec_id != AV_CODEC_ID_H264 || !p->extradata) return -1;
  const uint8_t* d = p->extradata;
  const size_t n = size_t(p->extradata_size);
  if (n < 7 || d[0] != 1) return -1;
  size_t at = 5;
  sps->clear();
  pps->clear();
  for (auto* list : {sps, pps}) {
    if (at >= n) return -1;
    // The SPS count shares its byte with three reserved bits; the PPS count has a whole byte.
    const unsigned count = list == sps ? d[at] & 0x1F : d[at];
    ++at;
    for (unsigned i = 0; i < count; ++i) {
      if (at + 2 > n) return -1;
      const size_t len = size_t(d[at]) << 8 | d[at + 1];
      at += 2;
      // Empty units are refused, so callers can rely on each entry having data. On -1 the lists
      // may hold the units parsed so far.
      if (len == 0 || at + len > n) return -1;
      list->emplace_back(d + at, d + at + len);
      at += len;
    }
  }
  return sps->empty() || pps->empty() ? -1 : 0;
}

constexpr int kCutIoBuffer = 32768;

uint64_t be_bytes(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// How much of a file cut short the demuxer can take: its whole top-level boxes, and a media-data
// box cut short (its samples are read up to the cut). Any other box cut short (the header of a
// fragment whose write was interrupted) is left out: over one such box the demuxer refuses the
// whole file, and with it every fragment before it.
int64_t readable_end(FILE* f, int64_t size) {
  // Always the start of a top-level box, and everything before it is whole.
  int64_t at = 0;
  uint8_t h[16];
  while (size - at >= 8) {
    if (fseeko(f, at, SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) break;
    uint64_t len = be_bytes(h, 4);
    const bool media = std::memcmp(h + 4, "mdat", 4) == 0;
    if (len == 1) {  // a 64-bit size follows the type
      if (size - at < 16 || std::fread(h + 8, 1, 8, f) != 8) break;
      len = be_bytes(h + 8, 8);
      // A size smaller than the box's own header is malformed, and a zero here would keep the loop
      // on the same spot.
      if (len < 16) break;
    } else if (len == 0) {
      len = uint64_t(size - at);  // the box runs to the end of the file
    } else if (len < 8) {
      break;
    }
    // In a 1000-byte file, a box at 532 that claims 600 bytes has only 468 left: the result is
    // 1000 for media data and 532 for any other type. Passing this check also means the length
    // fits the signed addition below.
    if (len > uint64_t(size - at)) return media ? size : at;
    at += int64_t(len);
  }
  return at;
}

// A file read through libavformat up to `end` only.
struct CUT_FILE_S {
  FILE* f = nullptr;
  int64_t end = 0;
  int64_t pos = 0;
};

int cut_read(void* opaque, uint8_t* buf, int n) {
  auto* c = static_cast<CUT_FILE_S*>(opaque);
  const int64_t left = c->end - c->pos;
  // Also reached after a seek past the end. libavformat expects AVERROR_EOF here, not a count of
  // 0.
  if (left <= 0) return AVERROR_EOF;
  const size_t got = std::fread(buf, 1, size_t(std::min<int64_t>(n, left)), c->f);
  if (got == 0) return std::ferror(c->f) ? AVERROR(EIO) : AVERROR_EOF;
  c->pos += int64_t(got);
  return int(got);
}

int64_t cut_seek(void* opaque, int64_t offset, int whence) {
  auto* c = static_cast<CUT_FILE_S*>(opaque);
  // A size query, not a move: answering with the cut keeps the demuxer from learning of the tail
  // left out.
  if (whence & AVSEEK_SIZE) return c->end;
  int64_t to = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      to += c->pos;
      break;
    case SEEK_END:
      to += c->end;
      break;
    default:
      return -1;
  }
  if (to < 0 || fseeko(c->f, to, SEEK_SET) != 0) return -1;
  c->pos = to;  // past the end, reads find nothing
  return to;
}

// Takes `pb` separately because closing the demuxer clears `*in` and leaves a caller-supplied I/O
// context alone. The demuxer goes first, as it may still use `pb`, and the FILE last, as the
// callbacks read from it.
void close_cut_input(CUT_FILE_S* cut, AVFormatContext** in, AVIOContext* pb) {
  avformat_close_input(in);
  if (pb) {
    // Freed through the context, because libavformat may have replaced the buffer it was given.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
  }
  if (cut->f) std::fclose(cut->f);
  cut->f = nullptr;
}

// The demuxer of a recording that may be cut short, over its readable part; false when it
// cannot be opened. close_cut_input frees what it opened.
bool open_cut_input(const char* path, CUT_FILE_S* cut, AVFormatContext** in) {
  *in = nullptr;
  AVIOContext* pb = nullptr;
  auto fail = [&] {
    close_cut_input(cut, in, pb);
    return false;
  };
  cut->f = std::fopen(path, "rb");
  if (!cut->f || fseeko(cut->f, 0, SEEK_END) != 0) return fail();
  cut->end = readable_end(cut->f, ftello(cut->f));
  // The box scan moved the file position; it has to match `pos`, which starts at 0.
  if (fseeko(cut->f, 0, SEEK_SET) != 0) return fail();
  auto* buf = static_cast<uint8_t*>(av_malloc(kCutIoBuffer));
  if (!buf) return fail();
  // The context keeps the address of `cut`, which must therefore stay in place until
  // close_cut_input.
  pb = avio_alloc_context(buf, kCutIoBuffer, 0, cut, cut_read, nullptr, cut_seek);
  if (!pb) {
    // The buffer belongs to the context only once that exists, so here it is freed directly.
    av_free(buf);
    return fail();
  }
  *in = avformat_alloc_context();
  if (!*in) return fail();
  (*in)->pb = pb;
  (*in)->flags |= AVFMT_FLAG_CUSTOM_IO;
  // A context that does not open is freed there, but not an input of the caller's.
  if (avformat_open_input(in, nullptr, av_find_input_format("mp4"), nullptr) < 0) return fail();
  return true;
}

}  // namespace

int Mp4FileRewrite(const char* from, const char* to, MP4_INFO_S* info) {
  if (!from || !to || !info) return -1;
  std::memset(info, 0, sizeof *info);
  CUT_FILE_S cut;
  AVFormatContext* in = nullptr;
  if (!open_cut_input(from, &cut, &in)) return -1;
  // Kept aside for close_cut_input, since `in` is null once closed.
  AVIOContext* const cut_io = in->pb;
  const int idx = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodecParameters* p = idx >= 0 ? in->streams[idx]->codecpar : nullptr;
  MP4_FILE_S* out = nullptr;
  // The track's configuration record gives the parameter sets of the new file.
  std::vector<std::vector<uint8_t>> sps, pps;
  // The output is created only after the parameter sets have parsed. Only the first SPS and the
  // first PPS are carried over.
  if (p && avcc_param_sets(p, &sps, &pps) == 0 && (out = Mp4FileCreatePlain(to)) &&
      Mp4FileAddH264Track(out, uint16_t(p->width), uint16_t(p->height), sps[0].data(),
                          uint32_t(sps[0].size()), pps[0].data(), uint32_t(pps[0].size())) != 0) {
    Mp4FileClose(out);
    out = nullptr;
  }
  int ret = -1;
  if (out) {
    const AVRational tb = in->streams[idx]->time_base;
    AVPacket* pkt = av_packet_alloc();
    int64_t ticks = 0;
    bool ok = pkt != nullptr;
    while (ok && av_read_frame(in, pkt) >= 0) {
      if (pkt->stream_index == idx) {
        // A sample cut off by the end of the file is where the readable recording ends.
        if (pkt->size <= 0 || (pkt->flags & AV_PKT_FLAG_CORRUPT)) break;
        // Converts to 90 kHz ticks: 512 at 1/12800 becomes 3600. A missing, zero or over one
        // second duration is taken as 3600, a 25th of a second.
        int64_t d = pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, {1, 90000}) : 3600;
        if (d <= 0 || d > 90000) d = 3600;
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        // The bytes are copied unchanged while the new record declares 4-byte lengths, so the
        // source must use 4-byte lengths too.
        if (Mp4FileWriteSample(out, pkt->data, uint32_t(pkt->size), uint32_t(d), key) != 0) {
          // Unlike an unreadable sample, which keeps what was copied, a failed write voids the
          // whole copy.
          ok = false;
          break;
        }
        ++info->samples;
        if (key) ++info->sync_samples;
        ticks += d;
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    info->width = uint32_t(p->width);
    info->height = uint32_t(p->height);
    info->duration_s = double(ticks) / 90000.0;
    // The close comes first in the condition so that the output is finished and freed even when
    // copying failed.
    if (Mp4FileClose(out) == 0 && ok && info->samples > 0) ret = 0;
  }
  // `p` points into the demuxer's stream, so this has to follow its last use.
  close_cut_input(&cut, &in, cut_io);
  if (ret != 0) std::remove(to);
  return ret;
}

// ---- Reading ------------------------------------------------------------------------

namespace {
constexpr int64_t kMaxSample = 16 << 20;  // far above any frame of the recorder
}  // namespace

struct MP4_READER_S {
  AVFormatContext* ctx = nullptr;
};

MP4_READER_S* Mp4FileOpenRead(const char* path) {
  if (!path) return nullptr;
  AVFormatContext* ctx = nullptr;
  const AVInputFormat* mp4 = av_find_input_format("mp4");
  // On failure libavformat frees the context itself. No packets are probed, so track details are
  // those found on opening.
  if (avformat_open_input(&ctx, path, mp4, nullptr) < 0) return nullptr;
  auto* r = new (std::nothrow) MP4_READER_S;
  if (!r) {
    avformat_close_input(&ctx);
    return nullptr;
  }
  r->ctx = ctx;
  return r;
}

void Mp4FileCloseRead(MP4_READER_S* r) {
  if (!r) return;
  avformat_close_input(&r->ctx);
  delete r;
}

int Mp4FileTrackCount(const MP4_READER_S* r) {
  return r ? int(r->ctx->nb_streams) : 0;
}

int Mp4FileGetTrack(const MP4_READER_S* r, int track, MP4_TRACK_S* out) {
  if (!r || !out || track < 0 || track >= Mp4FileTrackCount(r)) return -1;
  const AVStream* s = r->ctx->streams[track];
  const AVCodecParameters* p = s->codecpar;
  // Zeroing also sets the kind to MP4_TRACK_OTHER, which stays for any codec not matched below.
  std::memset(out, 0, sizeof *out);
  if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->codec_id == AV_CODEC_ID_H264)
    out->kind = MP4_TRACK_H264;
  else if (p->codec_type == AVMEDIA_TYPE_AUDIO &&
           (p->codec_id == AV_CODEC_ID_PCM_S16LE || p->codec_id == AV_CODEC_ID_PCM_S16BE))
    out->kind = MP4_TRACK_PCM;
  const int n = avformat_index_get_entries_count(s);
  out->samples = n > 0 ? uint32_t(n) : 0;
  out->duration = s->duration > 0 ? uint64_t(s->duration) : 0;
  // 1/90000 gives 90000; a time base that is not one over a whole number gives 0, so check before
  // dividing.
  out->time_scale = s->time_base.num == 1 && s->time_base.den > 0 ? uint32_t(s->time_base.den) : 0;
  out->sample_rate = p->sample_rate > 0 ? uint32_t(p->sample_rate) : 0;
  // The low two bits of byte 4 hold the length size minus one: 0xFF gives 3 + 1 = 4.
  if (out->kind == MP4_TRACK_H264 && p->extradata_size >= 5 && p->extradata[0] == 1)
    out->nal_length_size = (p->extradata[4] & 3) + 1u;
  return 0;
}

int Mp4FileH264ParamSets(const MP4_READER_S* r, int track, std::vector<std::vector<uint8_t>>* sps,
                         std::vector<std::vector<uint8_t>>* pps) {
  if (!r || !sps || !pps || track < 0 || track >= Mp4FileTrackCount(r)) return -1;
  return avcc_param_sets(r->ctx->streams[track]->codecpar, sps, pps);
}

int Mp4FileReadSample(MP4_READER_S* r, int track, uint32_t id, std::vector<uint8_t>* data,
                      bool* sync) {
  if (!r || !data || track < 0 || track >= Mp4FileTrackCount(r) || id == 0) return -1;
  AVStream* s = r->ctx->streams[track];
  // Compared in 64 bits, so a huge id is refused before the narrowing to int below.
  if (int64_t(id) > avformat_index_get_entries_count(s)) return -1;
  const AVIndexEntry* e = avformat_index_get_entry(s, int(id - 1));
  // The index comes from the file, so its size is bounded before memory is reserved for it.
  if (!e || e->size <= 0 || e->size > kMaxSample || e->pos < 0) return -1;
  AVIOContext* pb = r->ctx->pb;
  // Moves the demuxer's own read position, so calls on one reader must not overlap.
  if (avio_seek(pb, e->pos, SEEK_SET) < 0) return -1;
  data->resize(size_t(e->size));
  if (avio_read(pb, data->data(), e->size) != e->size) {
    // A short read hands back an empty buffer, never part of a sample; the earlier failures leave
    // `data` as it was.
    data->clear();
    return -1;
  }
  if (sync) *sync = (e->flags & AVINDEX_KEYFRAME) != 0;
  return 0;
}
