// Handlers of the camera's MQTT protocols and the hooks they call.
#pragma once

#include <cjson/cJSON.h>

#include "cloud/hooks/camera_hooks.h"  // IPC_MOTO_MSG_CB

extern "C" {

// Registers the handlers of protocols 301, 300, 307, 304, 308, 302, 312 in that order.
int iot_register_extra_mqt_cb(void);
// Stores the hook that protocol 312 calls with the message's "data" object.
void vexo_ipc_set_moto_msg_cb(IPC_MOTO_MSG_CB cb);

}  // extern "C"
