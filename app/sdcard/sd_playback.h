// Playback of SD-card recordings to the phone.
#pragma once

// Non-zero while a playback runs.
int GetPlaybackStatus(void);
