// Skills are not built yet: a module's capability is only logged.
#include <atomic>

#include "base/log/log.h"
#include "camera/skills/skills.h"

extern "C" int vexo_ipc_skill_enable(IPC_SKILL_E skill, void*) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) PR_NOTICE("not built: vexo_ipc_skill_enable");
  PR_DEBUG("skill %d enabled", static_cast<int>(skill));
  return 0;
}
