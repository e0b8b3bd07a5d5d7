// Skills are not built yet: nothing is recorded or uploaded.
#include "base/log/not_built.h"
#include "camera/skills/skills.h"

void vexo_ipc_upload_skills(void) {
  PR_NOT_BUILT();
}

int vexo_ipc_skill_enable(int, void*) {
  PR_NOT_BUILT();
  return 0;
}
