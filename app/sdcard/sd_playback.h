// Playback of SD-card recordings to the phone: which days of a month and which recordings of a
// day there are, and one playback at a time through the transfer module.
#pragma once
#include <cstdint>

#include "camera/av_info/media_desc.h"
#include "camera/frame_record/frame_record.h"

// Sets bit d of the query's day mask for each day d of its month with a recordings directory.
void SeekFileByMonth(TRANS_EVENT_PB_MONTH_QUERY_S* query);
// Lists the closed recordings of the query's day and hands the transfer module the answer
// (allocated here with malloc, freed there): 0, or -1 when the day has none (count 0).
int SeekFileInfoByDate(TRANS_EVENT_PB_DAY_QUERY_S* query);
// Plays the listed recording with this start and end from play_time on, then the rest of the
// day's list: 0, or -1 when no listed recording matches (no playback then).
int StartPlayback(uint32_t play_time, uint32_t start, uint32_t end, uint8_t client);
// Stops a playback and waits for its sender.
void StopPlayback(void);
void PausePlayback(void);
void ResumePlayback(void);
// Non-zero while a playback runs.
int GetPlaybackStatus(void);

// Where the sender's frames go: the transfer module's playback calls, unless another receiver is
// set (the board's playback command, tests). nullptr goes back to the transfer module.
typedef struct {
  int (*video)(int client, TRANSFER_VIDEO_FRAME_S* frame);
  int (*audio)(int client, TRANSFER_AUDIO_FRAME_S* frame);
} PLAYBACK_SINK_S;
void PlaybackSetSink(const PLAYBACK_SINK_S* sink);

// Download of a listed recording (the one with this start and end) to a client: its frames as
// download records, then progress 100. 0 started; -1 no listed recording matches. One download
// per client runs at a time; a new one of that client ends its old one.
int StartRecordingDownload(uint32_t start, uint32_t end, uint8_t client);
// Pause, resume, stop or cancel (the stream storage's download states) of the client's download:
// 0, or -1 when the client has no recording download running or the state is not one of those.
int SetRecordingDownloadStatus(uint8_t client, int status);
// Where the download's records go: the transfer module unless another receiver is set (tests).
typedef struct {
  int (*data)(int client, const MEDIA_FRAME_HEAD_S* head, const uint8_t* data);
  int (*status)(int client, uint32_t progress);
} DOWNLOAD_SINK_S;
void DownloadSetSink(const DOWNLOAD_SINK_S* sink);
