// One playback at a time: a sender thread reads the recordings of the day list from the card and
// sends one video and one audio sample every 10 ms, as Annex B frames, to the phone's client.
#include "app/sdcard/sd_playback.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/sdcard/sample_annexb.h"
#include "app/sdcard/sd_internal.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/stream_storage/ss_playback.h"
#include "core/clock/app_clock.h"
#include "core/log/app_log.h"
#include "media/common/media_shell.h"
#include "media/record/mp4_file.h"
#include "p2p/transfer/transfer.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

namespace {

constexpr uint32_t kPassMs = 10;
constexpr uint32_t kPausedMs = 20;
constexpr uint32_t kCodecH264 = 2;
constexpr uint32_t kCodecPcm = 101;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

const PLAYBACK_SINK_S kTransferModule = {vexo_ipc_playback_send_video_frame,
                                         vexo_ipc_playback_send_audio_frame};

// The recording being sent, owned by the sender thread.
struct RECORDING_S {
  MP4_READER_S* reader = nullptr;
  int video = -1;  // track numbers, -1 when the file has none usable
  int audio = -1;
  uint32_t video_samples = 0, audio_samples = 0;
  uint32_t video_scale = 0, audio_scale = 0;  // milliseconds per sample
  uint32_t frame_rate = 0;
  unsigned nal_length = 4;
  std::vector<uint8_t> sps, pps;
  uint32_t start = 0;  // the day list's start, UTC seconds
};

struct PLAYBACK_CTX_S {
  std::mutex control;  // one start or stop at a time
  std::thread sender;
  std::atomic<bool> running{false};
  // Set by a stop and by nothing else, so that no file change can undo it.
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<const PLAYBACK_SINK_S*> sink{&kTransferModule};
};
PLAYBACK_CTX_S& playback_state() {
  static PLAYBACK_CTX_S& p = *new PLAYBACK_CTX_S;
  return p;
}

std::string recording_path(const RECORD_DAY_ENTRY_S& e) {
  char path[96];
  const struct tm &s = e.start_tm, &t = e.end_tm;
  std::snprintf(path, sizeof path, "/mnt/sdcard/DVR/%04d%02d%02d/%02d%02d%02d_%02d%02d%02d.mp4",
                s.tm_year + 1900, s.tm_mon + 1, s.tm_mday, s.tm_hour, s.tm_min, s.tm_sec, t.tm_hour,
                t.tm_min, t.tm_sec);
  return path;
}

uint32_t ms_per_sample(const MP4_TRACK_S& t) {
  if (t.samples == 0 || t.time_scale == 0) return 0;
  return static_cast<uint32_t>(static_cast<double>(t.duration) / t.time_scale * 1000 / t.samples);
}

void close_recording(RECORDING_S* r) {
  Mp4FileCloseRead(r->reader);
  *r = RECORDING_S{};
}

// ReadMP4Header: the tracks of a recording. A file that cannot be read has none, and the sender
// passes on to the next.
void read_header(const std::string& path, uint32_t start, RECORDING_S* r) {
  close_recording(r);
  r->start = start;
  std::printf("filename:%s\n", path.c_str());
  r->reader = Mp4FileOpenRead(plat::device_path(path).c_str());
  if (!r->reader) {
    std::printf("Read error....%s\r\n", path.c_str());
    return;
  }
  const int tracks = Mp4FileTrackCount(r->reader);
  std::printf("numTracks:%d\n", tracks);
  for (int i = 0; i < tracks; ++i) {
    MP4_TRACK_S t;
    if (Mp4FileGetTrack(r->reader, i, &t) != 0) continue;
    if (t.kind == MP4_TRACK_H264 && r->video < 0) {
      const double seconds = t.time_scale ? static_cast<double>(t.duration) / t.time_scale : 0;
      r->frame_rate = seconds > 0 ? static_cast<uint32_t>(t.samples / seconds) : 0;
      std::printf("%s FrameScale is %d numSamples is %d  FPS(%d)\n", "vide", ms_per_sample(t),
                  t.samples, r->frame_rate);
      std::vector<std::vector<uint8_t>> sps, pps;
      if (Mp4FileH264ParamSets(r->reader, i, &sps, &pps) != 0) {
        ALOG_INFO_AT("ReadMP4Header", "Cannot Find sps, Continue");
        continue;
      }
      r->sps = sps.back();  // the last of each list is the one used
      r->pps = pps.back();
      r->video = i;
      r->video_samples = t.samples;
      r->video_scale = ms_per_sample(t);
      r->nal_length = t.nal_length_size;
    } else if (t.kind == MP4_TRACK_PCM && r->audio < 0) {
      std::printf("%s FrameScale is %d numSamples is %d\n", "priv", ms_per_sample(t), t.samples);
      r->audio = i;
      r->audio_samples = t.samples;
      r->audio_scale = ms_per_sample(t);
    }
  }
}

// The first sample to send: the play time's sample, about a second earlier, never past the end.
int64_t first_video_index(const RECORDING_S& r, uint32_t skip) {
  if (r.video_scale == 0 || r.video_samples == 0) return 0;
  int64_t i = static_cast<int64_t>(skip) * 1000 / r.video_scale;
  if (i > r.video_samples) i = static_cast<int64_t>(r.video_samples) - r.frame_rate;
  if (i > r.frame_rate) i -= r.frame_rate;
  return std::clamp<int64_t>(i, 0, r.video_samples - 1);
}

int64_t first_audio_index(const RECORDING_S& r, uint32_t skip) {
  if (r.audio_scale == 0) return 0;
  return std::min<int64_t>(static_cast<int64_t>(skip) * 1000 / r.audio_scale, r.audio_samples);
}

// Sample `id` of the video track as an Annex B frame; false when it cannot be read or is
// malformed (the caller skips it).
bool video_frame(const RECORDING_S& r, uint32_t id, std::vector<uint8_t>* frame, bool* key,
                 uint64_t* ts) {
  std::vector<uint8_t> sample;
  bool sync = false;
  if (Mp4FileReadSample(r.reader, r.video, id, &sample, &sync) != 0 || sample.size() <= 4)
    return false;
  frame->clear();
  if (sync) {
    // A key frame carries the parameter sets, so that a decoder can start on it.
    for (const auto* set : {&r.sps, &r.pps}) {
      frame->insert(frame->end(), kStartCode, kStartCode + sizeof kStartCode);
      frame->insert(frame->end(), set->begin(), set->end());
    }
  }
  const int first_slice = SdSampleToAnnexB(sample.data(), sample.size(), r.nal_length, frame);
  if (first_slice < 0) {
    ALOG_ERR_AT("VexoPlaybackVideoThread", "sample %u is malformed; skipped", id);
    return false;
  }
  *key = sync || first_slice != 1;
  *ts = static_cast<uint64_t>(r.start) * 1000 + uint64_t{id} * r.video_scale;
  return true;
}

bool audio_sample(const RECORDING_S& r, uint32_t id, std::vector<uint8_t>* sample, uint64_t* ts) {
  if (Mp4FileReadSample(r.reader, r.audio, id, sample, nullptr) != 0 || sample->empty())
    return false;
  *ts = static_cast<uint64_t>(r.start) * 1000 + uint64_t{id} * r.audio_scale;
  return true;
}

void send_video(const RECORDING_S& r, uint32_t id, int client) {
  std::vector<uint8_t> frame;
  bool key = false;
  uint64_t ts = 0;
  if (!video_frame(r, id, &frame, &key, &ts)) return;
  TRANSFER_VIDEO_FRAME_S v{};
  v.video_codec = kCodecH264;
  v.video_frame_type = key ? 1 : 0;
  v.p_video_buf = frame.data();
  v.buf_len = static_cast<uint32_t>(frame.size());
  v.timestamp = v.pts = ts;
  playback_state().sink.load()->video(client, &v);
}

void send_audio(const RECORDING_S& r, uint32_t id, int client) {
  std::vector<uint8_t> sample;
  uint64_t ts = 0;
  if (!audio_sample(r, id, &sample, &ts)) return;
  TRANSFER_AUDIO_FRAME_S a{};
  a.audio_codec = kCodecPcm;
  a.audio_sample = 8000;
  a.audio_databits = 16;
  a.audio_channel = 0;
  a.p_audio_buf = sample.data();
  a.buf_len = static_cast<uint32_t>(sample.size());
  a.timestamp = a.pts = ts;
  playback_state().sink.load()->audio(client, &a);
}

// VexoPlaybackVideoThread: the recording of list[position] from `skip` seconds on, then each
// later one of the list, until the list ends or a stop.
void sender(std::vector<RECORD_DAY_ENTRY_S> list, size_t position, uint32_t skip, int client) {
  prctl(PR_SET_NAME, "VexoPlaybackVid");
  ALOG_START_AT("VexoPlaybackVideoThread", "PID = %u", static_cast<unsigned>(gettid()));
  PLAYBACK_CTX_S& p = playback_state();
  RECORDING_S r;
  read_header(recording_path(list[position]), list[position].start, &r);
  int64_t video = first_video_index(r, skip);
  int64_t audio = first_audio_index(r, skip);
  bool video_done = false, audio_done = false;
  while (!p.stop.load()) {
    if (p.paused.load()) {
      AppSleepMs(kPausedMs);
      continue;
    }
    video_done = video_done || r.video < 0 || video >= r.video_samples;
    audio_done = audio_done || r.audio < 0 || audio >= r.audio_samples;
    if (!video_done) send_video(r, static_cast<uint32_t>(++video), client);
    if (!audio_done) send_audio(r, static_cast<uint32_t>(++audio), client);
    if (video_done && audio_done) {
      // PlaybackNextFile: the next recording of the list from its start; none ends the sender.
      close_recording(&r);
      if (++position >= list.size() || p.stop.load()) break;
      read_header(recording_path(list[position]), list[position].start, &r);
      video = audio = 0;
      video_done = audio_done = false;
    }
    AppSleepMs(kPassMs);
  }
  close_recording(&r);
  p.running = false;
}

void stop_locked(PLAYBACK_CTX_S& p) {
  if (!p.sender.joinable()) return;
  // The stop first: whoever sees the playback not running (GetPlaybackStatus) may count on the
  // sender sending nothing more than the frame in hand, not the next file's.
  p.stop = true;
  const bool was_running = p.running.exchange(false);
  p.sender.join();
  if (was_running) media_drop_caches();
}

// Download of a listed recording: its frames as records to the client's download, one every
// 5 ms at most (the transfer module paces the rest), then progress 100.
constexpr uint32_t kDownloadGapMs = 5;
constexpr uint32_t kProgressDone = 100;

int transfer_download_data(int client, const MEDIA_FRAME_HEAD_S* head, const uint8_t* data) {
  return vexo_ipc_4_app_download_data(client, head, data);
}
int transfer_download_status(int client, uint32_t progress) {
  return vexo_ipc_4_app_download_status(client, progress);
}
const DOWNLOAD_SINK_S kTransferDownload = {transfer_download_data, transfer_download_status};

// One download per client at a time: a viewer that stops reading holds up only its own.
constexpr uint8_t kDownloadClients = 32;  // the transfer module's slots (30 at most) and more
struct DOWNLOAD_S {
  std::mutex control;  // one start or status change of this client's download at a time
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> running{false};
};
DOWNLOAD_S& download_slot(uint8_t client) {
  static DOWNLOAD_S* d = new DOWNLOAD_S[kDownloadClients];
  return d[client];
}
std::atomic<const DOWNLOAD_SINK_S*> g_dl_sink{&kTransferDownload};

// One frame out; false when the viewer could not take it (the download ends, unfinished).
bool download_frame(int client, uint32_t type, const std::vector<uint8_t>& data, uint64_t ts) {
  MEDIA_FRAME_HEAD_S h{type, static_cast<uint32_t>(data.size()), ts, ts};
  if (g_dl_sink.load()->data(client, &h, data.data()) != 0) {
    ALOG_ERR_AT("RecordDownload", "download data failed, exit task");
    return false;
  }
  AppSleepMs(kDownloadGapMs);
  return true;
}

void download_sender(RECORD_DAY_ENTRY_S entry, uint8_t client) {
  prctl(PR_SET_NAME, "VexoRecordDl");
  DOWNLOAD_S& d = download_slot(client);
  RECORDING_S r;
  read_header(recording_path(entry), entry.start, &r);
  bool sent = r.reader != nullptr;  // an unreadable file is no finished download
  const uint32_t videos = r.video < 0 ? 0 : r.video_samples;
  const uint32_t audios = r.audio < 0 ? 0 : r.audio_samples;
  uint32_t video = 0, audio = 0;
  std::vector<uint8_t> data;
  while (sent && !d.stop.load() && (video < videos || audio < audios)) {
    if (d.paused.load()) {
      AppSleepMs(kPausedMs);
      continue;
    }
    bool key = false;
    uint64_t ts = 0;
    if (video < videos && video_frame(r, ++video, &data, &key, &ts))
      sent = download_frame(client, key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, data, ts);
    if (sent && audio < audios && audio_sample(r, ++audio, &data, &ts))
      sent = download_frame(client, E_AUDIO_FRAME, data, ts);
  }
  close_recording(&r);
  if (sent && !d.stop.load()) {
    ALOG_INFO_AT("RecordDownload", "send stop to app");
    g_dl_sink.load()->status(client, kProgressDone);
  }
  d.running = false;
}

// The sender is detached (a finished one is nobody's to join) and its last act is to clear
// `running`.
void download_stop_locked(DOWNLOAD_S& d) {
  d.stop = true;
  while (d.running.load()) AppSleepMs(kDownloadGapMs);
}

}  // namespace

int StartRecordingDownload(uint32_t start, uint32_t end, uint8_t client) {
  if (client >= kDownloadClients) return -1;
  DOWNLOAD_S& d = download_slot(client);
  std::lock_guard lock(d.control);
  const std::vector<RECORD_DAY_ENTRY_S> list = sdcard::day_list_copy();
  const auto it = std::find_if(list.begin(), list.end(), [&](const RECORD_DAY_ENTRY_S& e) {
    return e.start == start && e.end == end;
  });
  if (it == list.end()) return -1;
  download_stop_locked(d);
  ALOG_INFO_AT("RecordDownload", "client %u: %s", client, recording_path(*it).c_str());
  d.stop = false;
  d.paused = false;
  d.running = true;
  if (plat::thread_start_detached("VexoRecordDl", download_sender, *it, client) != 0) {
    ALOG_ERR_AT("RecordDownload", "task create failed");
    d.running = false;
    return -1;
  }
  return 0;
}

int SetRecordingDownloadStatus(uint8_t client, int status) {
  if (client >= kDownloadClients) return -1;
  DOWNLOAD_S& d = download_slot(client);
  std::lock_guard lock(d.control);
  if (!d.running.load()) return -1;
  if (status == SS_DL_PAUSE) {
    d.paused = true;
  } else if (status == SS_DL_RESUME) {
    d.paused = false;
  } else if (status == SS_DL_STOP || status == SS_DL_CANCLE) {
    download_stop_locked(d);
  } else {
    return -1;
  }
  return 0;
}

void DownloadSetSink(const DOWNLOAD_SINK_S* sink) {
  g_dl_sink = sink && sink->data && sink->status ? sink : &kTransferDownload;
}

int StartPlayback(uint32_t play_time, uint32_t start, uint32_t end, uint8_t client) {
  PLAYBACK_CTX_S& p = playback_state();
  std::lock_guard lock(p.control);
  stop_locked(p);
  ALOG_INFO("%d %d", start, end);
  std::vector<RECORD_DAY_ENTRY_S> list = sdcard::day_list_copy();
  size_t position = 0;
  while (position < list.size() && (list[position].start != start || list[position].end != end))
    ++position;
  if (position == list.size()) return -1;
  // A play time before the recording's start plays it from its start.
  const uint32_t skip = play_time > start ? play_time - start : 0;
  ALOG_INFO("Skip Time = %d", static_cast<int>(play_time - start));
  p.stop = false;
  p.paused = false;
  p.running = true;
  if (plat::thread_start(&p.sender, "VexoPlaybackVideoThread", sender, std::move(list), position,
                         skip, int{client}) != 0) {
    ALOG_ERR_AT("StartPlayback", "task create failed");
    p.running = false;
    return -1;
  }
  return 0;
}

void StopPlayback(void) {
  PLAYBACK_CTX_S& p = playback_state();
  std::lock_guard lock(p.control);
  stop_locked(p);
}

void PausePlayback(void) {
  playback_state().paused = true;
}

void ResumePlayback(void) {
  playback_state().paused = false;
}

int GetPlaybackStatus(void) {
  return playback_state().running.load() ? 1 : 0;
}

void PlaybackSetSink(const PLAYBACK_SINK_S* sink) {
  playback_state().sink = sink && sink->video && sink->audio ? sink : &kTransferModule;
}
