// Cloud storage is not built yet: its start fails once said so.
#include "base/log/not_built.h"
#include "camera/cloud_storage/cloud_storage.h"

int vexo_ipc_cloud_storage_init(IPC_AV_INFO_S*, CLOUD_STORAGE_OPS_S*) {
  PR_NOT_BUILT();
  return -1;
}
