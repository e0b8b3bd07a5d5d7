// The SD stream storage calls of the application's settings, recorded for its tests (the module
// itself is the camera side's; these tests link only the application).
#include "camera/stream_storage/ss_playback.h"
#include "camera/stream_storage/ss_record.h"
#include "tests/fakes/fake_calls.h"

extern "C" int vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_E mode) {
  fake_calls().record("vexo_ipc_ss_set_write_mode", {mode});
  return fake_calls().result("vexo_ipc_ss_set_write_mode", mode > SS_WRITE_MODE_ALL ? -2 : -1);
}

extern "C" int vexo_ipc_ss_pb_stop_all(void) {
  fake_calls().record("vexo_ipc_ss_pb_stop_all");
  return 0;
}

// The playback and download slots the peer-to-peer events drive.
extern "C" int vexo_ipc_ss_pb_set_status(uint32_t idx, SS_PB_STATUS_E status) {
  fake_calls().record("vexo_ipc_ss_pb_set_status", {idx, status});
  return 0;
}
extern "C" int vexo_ipc_ss_pb_stop(uint32_t idx) {
  fake_calls().record("vexo_ipc_ss_pb_stop", {idx});
  return 0;
}
extern "C" int vexo_ipc_ss_donwload_pre(uint32_t idx, SS_PB_EVENT_INFO_S*) {
  fake_calls().record("vexo_ipc_ss_donwload_pre", {idx});
  return 0;
}
extern "C" int vexo_ipc_ss_download_set_status(uint32_t idx, SS_DOWNLOAD_STATUS_E status) {
  fake_calls().record("vexo_ipc_ss_download_set_status", {idx, status});
  return 0;
}
