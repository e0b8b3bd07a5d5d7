// SD-card management: mount and state, the card watcher, format, room for recordings and
// snapshots, and the snapshot store.
#pragma once
#include <cstdint>

// 1 mounted and writable, 2 present but not usable, 5 no card, 0 mount table unreadable.
int CheckSDCardState(void);
// Mounts the card at start and hands an upgrade image on it to the outside updater (which ends
// the application): 5 or 0 without a usable slot, else 0 or the reason start-up goes on.
int InitSDCard(void);
// 0, or -1 when no thread can be had.
int StartCardDetThread(void);
// Unmounts, makes a new file system and mounts again: 0 only when the card ends up usable.
int FormatSDCard(void);
// Playback and recording stop, then FormatSDCard.
int IPC_APP_do_sd_format(void);
// kind 0 recordings, 1 snapshots: 0 when there is room or room was made, -1 when the card is
// not usable.
int FreeSize(int kind);
// Removes the recordings that were never closed (they cannot be played).
void ClearBadFile(void);
// A finished JPEG from the stream pump, kept on a mounted card (1024 bytes or more).
void SaveImageToSDCard(const uint8_t* data, uint32_t length);
