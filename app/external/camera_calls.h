// The camera facade's calls the door and settings code makes.
#pragma once
#include <cstdint>

int vexo_ipc_notify_door_bell_press_generic(int kind, const char* pic, uint32_t size, int type);
enum STREAM_STORAGE_WRITE_MODE_E : int;
int vexo_ipc_ss_set_write_mode(STREAM_STORAGE_WRITE_MODE_E write_mode);
int vexo_ipc_ss_pb_stop_all(void);
