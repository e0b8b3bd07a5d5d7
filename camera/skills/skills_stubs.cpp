// Skills are not built yet: nothing is uploaded and a module's capability is only logged.
#include "base/log/not_built.h"
#include "camera/skills/skills.h"

void vexo_ipc_upload_skills(void) {
  PR_NOT_BUILT();
}

extern "C" int vexo_ipc_skill_enable(IPC_SKILL_E skill, void*) {
  PR_NOT_BUILT();
  PR_DEBUG("skill %d enabled", static_cast<int>(skill));
  return 0;
}
