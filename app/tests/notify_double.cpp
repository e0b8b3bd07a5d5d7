// The notifications the application hands its events to, recorded for its tests (the module
// itself is the camera's, with tests of its own against the cloud double).
#include "camera/notify/notify.h"
#include "tests/fakes/fake_calls.h"

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt) {
  fake_calls().record(name, std::move(args));
  return fake_calls().result(name, dflt);
}
}  // namespace

int vexo_ipc_notify_door_bell_press_generic(int kind, const char* pic, uint32_t size, int type) {
  return rec("vexo_ipc_notify_door_bell_press_generic", {kind, fake_ptr(pic), size, type}, 0);
}
int vexo_ipc_notify_motion_detect(const char* pic, uint32_t size, int type) {
  return rec("vexo_ipc_notify_motion_detect", {fake_ptr(pic), size, type}, 0);
}
int vexo_ipc_notify_with_event(const char* data, uint32_t size, IPC_NOTIFY_CONTENT_TYPE_E type,
                               IPC_NOTIFY_EVENT_E event) {
  return rec("vexo_ipc_notify_with_event", {fake_ptr(data), size, type, event}, 0);
}
// Cloud storage's event triggers send theirs as generic notifications.
int vexo_ipc_notify_generic(const IPC_NOTIFY_GENERIC_S* n) {
  return rec("vexo_ipc_notify_generic", {fake_ptr(n), n ? (int64_t)n->event : -1}, 0);
}
