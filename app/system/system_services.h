// The camera services' calls that system control makes, in one replaceable table: the cloud
// time, the upgrade download and its reports, and the motion notifications.
#pragma once
#include <cstdint>

#include "camera/facade/ipc_service.h"

typedef struct {
  int (*get_service_time_force)(int32_t* time_utc, int32_t* time_zone);
  int (*check_in_dls)(uint32_t time_utc, int32_t* is_dls);
  int (*upgrade_start)(const FW_UG_S* fw, IPC_UPGRADE_DATA_CB data_cb,
                       IPC_UPGRADE_FINISH_CB finish_cb, void* pri_data);
  int (*upgrade_progress_report)(uint32_t percent);
  // Tells the cloud that an upgrade failed on the device (status 4).
  int (*upgrade_failed_report)(const FW_UG_S* fw);
  int (*notify_motion_detect)(const char* pic, uint32_t size, int type);
  int (*notify_with_event)(const char* pic, uint32_t size, int content_type, int event);
} SYSCTL_SERVICES_S;

// The camera services themselves by default; a test installs its own (nullptr restores).
void SysCtlSetServices(const SYSCTL_SERVICES_S* services);
const SYSCTL_SERVICES_S& SysCtlServices(void);
