// SD stream storage is not built yet: it is never initialised.
#include "base/log/not_built.h"
#include "camera/stream_storage/ss_playback.h"
#include "camera/stream_storage/ss_record.h"

int vexo_ipc_ss_set_write_mode(STREAM_STORAGE_WRITE_MODE_E) {
  PR_NOT_BUILT();
  return -1;  // storage not inited
}
int vexo_ipc_ss_pb_stop_all(void) {
  PR_NOT_BUILT();
  return -1;
}
// No playback or download slot is ever started.
int vexo_ipc_ss_pb_set_status(uint32_t, SS_PB_STATUS_E) {
  PR_NOT_BUILT();
  return -2;
}
int vexo_ipc_ss_pb_stop(uint32_t) {
  PR_NOT_BUILT();
  return -2;
}
int vexo_ipc_ss_donwload_pre(uint32_t, SS_PB_EVENT_INFO_S*) {
  PR_NOT_BUILT();
  return -1;
}
int vexo_ipc_ss_download_set_status(uint32_t, SS_DOWNLOAD_STATUS_E) {
  PR_NOT_BUILT();
  return -2;
}
