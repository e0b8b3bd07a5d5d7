// The camera services' calls of system control, and the table that lets tests replace them.
#include "app/system/system_services.h"

#include <atomic>

#include "camera/notify/notify.h"
#include "cloud/api/cloud_api.h"

namespace {

int upgrade_failed_report(const FW_UG_S* fw) {
  return http_gw_upgrd_stat_update(get_cloud_fw_tp(fw->tp), 4);
}
int notify_motion_detect(const char* pic, uint32_t size, int type) {
  return vexo_ipc_notify_motion_detect(pic, size, type);
}
int notify_with_event(const char* pic, uint32_t size, int content_type, int event) {
  return vexo_ipc_notify_with_event(pic, size, static_cast<IPC_NOTIFY_CONTENT_TYPE_E>(content_type),
                                    static_cast<IPC_NOTIFY_EVENT_E>(event));
}

// Filled by position, so the entries must stand in the order of the fields of SYSCTL_SERVICES_S.
const SYSCTL_SERVICES_S kCameraServices = {
    vexo_ipc_get_service_time_force,
    vexo_ipc_check_in_dls,
    vexo_ipc_upgrade_start,
    vexo_ipc_upgrade_progress_report,
    upgrade_failed_report,
    notify_motion_detect,
    notify_with_event,
};
std::atomic<const SYSCTL_SERVICES_S*> g_services{&kCameraServices};

}  // namespace

// Only the pointer is kept: an installed table must outlive its use, until another call replaces
// it.
void SysCtlSetServices(const SYSCTL_SERVICES_S* services) {
  g_services.store(services ? services : &kCameraServices);
}

// The pointer is loaded at each call, so a swap takes effect from the next call on; a reference
// taken before it still leads to the old table.
const SYSCTL_SERVICES_S& SysCtlServices(void) {
  return *g_services.load();
}
