// The MP4 files of the SD card, written and read through libavformat: what the recorder and
// playback need.
#pragma once
#include <cstdint>
#include <vector>

struct MP4_FILE_S;

// Creates a file with a 90 kHz movie time scale; the video track is added from the first SPS.
// A recording is written in fragments (the track's description first, then one fragment per
// group of pictures), so that whatever reached the card before a crash, a power cut or a pulled
// card can still be read; Mp4FileRewrite turns it into a plain file with one index at the end.
MP4_FILE_S* Mp4FileCreate(const char* device_path);
// The same for a plain file, index written by Mp4FileClose.
MP4_FILE_S* Mp4FileCreatePlain(const char* device_path);
// The H.264 track: size, and the SPS/PPS of its configuration record (NAL units without start
// codes).
int Mp4FileAddH264Track(MP4_FILE_S* f, uint16_t width, uint16_t height, const uint8_t* sps,
                        uint32_t sps_len, const uint8_t* pps, uint32_t pps_len);
bool Mp4FileHasTrack(const MP4_FILE_S* f);
// One sample: a NAL unit behind its 4-byte big-endian length, duration in 90 kHz ticks.
int Mp4FileWriteSample(MP4_FILE_S* f, const uint8_t* data, uint32_t len, uint32_t duration,
                       bool sync);
// Writes the index and closes; 0, or -1 when the file could not be finished.
int Mp4FileClose(MP4_FILE_S* f);

struct MP4_INFO_S {
  uint32_t width, height;
  uint32_t samples;
  double duration_s;
  uint32_t sync_samples;
};
// Reads a recording back: its H.264 track's size, sample count and duration. 0 or -1.
int Mp4FileProbe(const char* device_path, MP4_INFO_S* info);
// Copies the readable samples of an MP4 file's H.264 track, fragmented or plain, finished or
// cut short, into a new plain file at `to`, stopping at the first sample that cannot be read
// whole. 0 with what was copied in `info`; -1 when no sample could be copied (`to` is then
// removed).
int Mp4FileRewrite(const char* from, const char* to, MP4_INFO_S* info);

// Reading a recording back sample by sample (playback).
struct MP4_READER_S;

typedef enum { MP4_TRACK_OTHER = 0, MP4_TRACK_H264 = 1, MP4_TRACK_PCM = 2 } MP4_TRACK_KIND_E;
struct MP4_TRACK_S {
  int kind;  // MP4_TRACK_KIND_E; PCM is 16-bit
  uint32_t samples;
  uint64_t duration;         // in units of the time scale
  uint32_t time_scale;       // units per second
  uint32_t sample_rate;      // PCM
  uint32_t nal_length_size;  // H.264: bytes of each NAL unit's length in a sample (1, 2 or 4)
};

// nullptr when the file cannot be read as MP4.
MP4_READER_S* Mp4FileOpenRead(const char* device_path);
void Mp4FileCloseRead(MP4_READER_S* r);
int Mp4FileTrackCount(const MP4_READER_S* r);
// 0 with the track's description, -1 for a track that is not there.
int Mp4FileGetTrack(const MP4_READER_S* r, int track, MP4_TRACK_S* out);
// The SPS and PPS of an H.264 track's configuration record (NAL units without start codes), in
// their order there: 0, or -1 when the track has no readable record.
int Mp4FileH264ParamSets(const MP4_READER_S* r, int track, std::vector<std::vector<uint8_t>>* sps,
                         std::vector<std::vector<uint8_t>>* pps);
// Sample `id` (1 is the first) of a track as stored, and whether it is a sync sample: 0, or -1.
int Mp4FileReadSample(MP4_READER_S* r, int track, uint32_t id, std::vector<uint8_t>* data,
                      bool* sync);
