// The application's SD-card helpers that the card monitor calls; the application defines them.
#pragma once

#include <cstdint>

extern "C" {

// 0 mounts unreadable, 1 usable, 2 present but not usable, 5 no card.
int get_sd_card_status(void);
// Total, used and free KB of the card (all 0 when they cannot be read).
void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb);
// The card's mount path ("/mnt/sdcard"), a static text.
const char* get_sd_mount_path(void);
// The recording mode the user chose: 0 off, 1 events, 2 continuous.
int get_sd_write_mode(void);
// Mounts the card again when it is not usable.
void remount_sd_card(void);

}  // extern "C"
