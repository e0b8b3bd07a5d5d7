// Playback of SD-card recordings to the phone.
#pragma once

// Non-zero while a playback runs.
int GetPlaybackStatus(void);

#include <cstdint>

#include "camera/av_info/media_desc.h"

// The phone's record queries: days of a month with recordings, and one day's list.
void SeekFileByMonth(TRANS_EVENT_PB_MONTH_QUERY_S* query);
int SeekFileInfoByDate(TRANS_EVENT_PB_DAY_QUERY_S* query);
// Plays the listed recording [start, end] from play on to the client: 0, or -1 none matches.
int StartPlayback(uint32_t play, uint32_t start, uint32_t end, uint8_t client);
void StopPlayback(void);
void PausePlayback(void);
void ResumePlayback(void);
