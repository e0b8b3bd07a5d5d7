// The "cmmod" message module: one thread that runs every activation, provisioning and reset step.
#include "cloud/port/cmmod.h"

#include <mutex>

#include "base/timer/sys_timer.h"
#include "base/workq/msg_module.h"

namespace {
// Guards only the g_module pointer. Creation and release run under it; the wrappers below take it
// just long enough to fetch the pointer.
std::mutex g_mu;
MSG_MODULE_S* g_module = nullptr;

// Hands back a copy of the pointer and has dropped the lock by then, so the module call that
// follows runs without g_mu. The result is null before cmmod_init succeeds and after
// cmmod_release.
MSG_MODULE_S* module() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_module;
}
}  // namespace

int cmmod_init(void) {
  std::lock_guard<std::mutex> g(g_mu);
  // A repeated init returns 0 and keeps the running module; since the lock is held through
  // creation, two racing callers cannot start two threads.
  if (g_module) return 0;
  int r = system_timer_init();
  // The timers come up first. On failure g_module is still null, so a later init tries again.
  if (r != 0) return r;
  THRD_PARAM_S p{};
  p.stackDepth = 4096;
  p.priority = 4;
  p.thrdname = "cmmod";
  return module_create(&g_module, nullptr, nullptr, &p);
}

int cmmod_release(void) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_module) return 0;
  int r = module_release(g_module);
  // Cleared whatever the release returned, so the next cmmod_init builds a new module.
  g_module = nullptr;
  return r;
}

int cmmod_get_free_msgid(uint16_t* msg_id) {
  return module_get_free_msgid(module(), msg_id);
}
int cmmod_reg_msgcb(uint16_t msg_id, CMMOD_MSG_CB cb) {
  return module_reg_msgcb(module(), msg_id, cb);
}
int cmmod_unreg_msgcb(uint16_t msg_id) {
  return module_unreg_msgcb(module(), msg_id);
}
int cmmod_unreg_own_msgcb(uint16_t msg_id, CMMOD_MSG_CB cb) {
  return module_unreg_own_msgcb(module(), msg_id, cb);
}
int cmmod_post_msg(uint16_t msg_id, void* data, uint32_t len) {
  return module_post_msg(module(), msg_id, data, len);
}
int cmmod_post_msg_copy(uint16_t msg_id, const void* data, uint32_t len) {
  return module_post_msg_copy(module(), msg_id, data, len);
}
int cmmod_post_urgent_msg(uint16_t msg_id, void* data, uint32_t len) {
  return module_post_urgent_msg(module(), msg_id, data, len);
}
int cmmod_cr_tm_msg_hand(CMMOD_TM_MSG_CB cb, void* data, TM_MSG_S** tm_msg) {
  // The argument order changes here: this wrapper takes cb before data, the module takes data
  // before cb.
  return module_cr_tm_msg_hand(module(), data, cb, tm_msg);
}
int cmmod_start_tm_msg(TM_MSG_S* tm_msg, uint32_t interval_ms, int type) {
  return module_start_tm_msg(tm_msg, interval_ms, static_cast<TIMER_TYPE_E>(type));
}
int cmmod_stop_tm_msg(TM_MSG_S* tm_msg) {
  return module_stop_tm_msg(tm_msg);
}
int cmmod_release_tm_msg(TM_MSG_S* tm_msg) {
  return module_release_tm_msg(tm_msg);
}
