// SD-card management: mount and state, the card watcher, format, room for recordings and
// snapshots, and the snapshot store.
#pragma once
#include <cstdint>

// 1 mounted and writable, 2 present but not usable, 5 no card, 0 mount table unreadable.
int CheckSDCardState(void);
int InitSDCard(void);
void StartCardDetThread(void);
void IPC_APP_do_sd_format(void);
// kind 0 recordings, 1 snapshots: 0 when there is room or room was made, -1 when the card is
// not usable.
int FreeSize(int kind);
// A finished JPEG from the stream pump, kept on a mounted card (1024 bytes or more).
void SaveImageToSDCard(const uint8_t* data, uint32_t length);
