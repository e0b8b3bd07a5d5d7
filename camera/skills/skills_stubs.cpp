// Skills are not built yet: nothing is uploaded.
#include "base/log/not_built.h"
#include "camera/skills/skills.h"

void vexo_ipc_upload_skills(void) {
  PR_NOT_BUILT();
}
