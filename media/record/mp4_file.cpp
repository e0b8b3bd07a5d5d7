// MP4 writing and reading with libavformat's muxer and demuxer.
#include "media/record/mp4_file.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

struct MP4_FILE_S {
  AVFormatContext* ctx = nullptr;
  AVStream* video = nullptr;
  bool header = false;
  int64_t next_pts = 0;
};

MP4_FILE_S* Mp4FileCreate(const char* path) {
  if (!path) return nullptr;
  auto* f = new (std::nothrow) MP4_FILE_S;
  if (!f) return nullptr;
  if (avformat_alloc_output_context2(&f->ctx, nullptr, "mp4", path) < 0 || !f->ctx) {
    delete f;
    return nullptr;
  }
  if (avio_open(&f->ctx->pb, path, AVIO_FLAG_WRITE) < 0) {
    avformat_free_context(f->ctx);
    delete f;
    return nullptr;
  }
  return f;
}

bool Mp4FileHasTrack(const MP4_FILE_S* f) {
  return f && f->header;
}

int Mp4FileAddH264Track(MP4_FILE_S* f, uint16_t width, uint16_t height, const uint8_t* sps,
                        uint32_t sps_len, const uint8_t* pps, uint32_t pps_len) {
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
  avcc.insert(avcc.end(), sps, sps + sps_len);
  avcc.push_back(1);
  avcc.push_back(uint8_t(pps_len >> 8));
  avcc.push_back(uint8_t(pps_len));
  avcc.insert(avcc.end(), pps, pps + pps_len);
  p->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!p->extradata) return -1;
  std::memcpy(p->extradata, avcc.data(), avcc.size());
  p->extradata_size = int(avcc.size());
  f->video->time_base = {1, 90000};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "iods_video_profile", "15", 0);
  av_dict_set(&opts, "video_track_timescale", "90000", 0);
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
  pkt->pts = pkt->dts = av_rescale_q(f->next_pts, {1, 90000}, f->video->time_base);
  pkt->duration = av_rescale_q(duration, {1, 90000}, f->video->time_base);
  if (sync) pkt->flags |= AV_PKT_FLAG_KEY;
  f->next_pts += duration;
  int ret = av_write_frame(f->ctx, pkt);
  av_packet_free(&pkt);
  if (ret < 0) return -1;
  return f->ctx->pb && f->ctx->pb->error < 0 ? -1 : 0;
}

int Mp4FileClose(MP4_FILE_S* f) {
  if (!f) return -1;
  int ret = 0;
  if (f->header && av_write_trailer(f->ctx) < 0) ret = -1;
  if (f->ctx->pb) {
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
