// The MP4 files of the SD card, written and read through libavformat: what the recorder and
// playback need.
#pragma once
#include <cstdint>

struct MP4_FILE_S;

// Creates a file with a 90 kHz movie time scale; the video track is added from the first SPS.
MP4_FILE_S* Mp4FileCreate(const char* device_path);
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
