// The SD-card operations offered to the data points.
#pragma once
#include <cstdint>

int IPC_APP_get_sd_status(void);
void IPC_APP_get_sd_storage(uint32_t* total, uint32_t* used, uint32_t* free_kib);
int IPC_APP_unmount_sd_card(void);
// Starts a format on a thread of its own: 0, or -1 when no thread can be had.
int IPC_APP_format_sd_card(void);
int IPC_APP_get_sd_format_status(void);
