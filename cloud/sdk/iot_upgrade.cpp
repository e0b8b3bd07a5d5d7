// The SDK's firmware upgrade entries: each forwards to the upgrade and MQTT layers beneath it.
#include "cloud/sdk/iot_upgrade.h"

#include "cloud/mqtt/mqc_app.h"

int vexo_iot_gw_upgrade_start(const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                              UPGRADE_NOTIFY_CB upgrd_nofity_cb, void* pri_data, int report,
                              uint32_t buf_size) {
  return gw_upgrade_start(nullptr, fw, get_file_cb, pri_data, upgrd_nofity_cb, report, buf_size);
}

int vexo_iot_gw_update_version(uint8_t type, const char* ver) {
  return gw_update_version(type, ver);
}

int vexo_iot_dev_upgd_progress_rept(uint32_t percent, const char* dev_id, uint8_t dev_type) {
  return mqc_upgd_progress_rept_v41(percent, dev_id,
                                    static_cast<uint8_t>(get_cloud_fw_tp(dev_type)));
}
