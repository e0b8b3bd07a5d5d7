// Stand-ins for the capability document until it is built.
#include <atomic>

#include "base/log/log.h"
#include "camera/skills/skills.h"

int vexo_ipc_skill_enable(int id, void*) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) PR_WARN("not built: vexo_ipc_skill_enable");
  (void)id;
  return 0;
}
