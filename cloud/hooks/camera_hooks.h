// What the cloud connection asks of the camera services: their MQTT protocol handlers, the moto
// message hook of protocol 312 and the count of video channels in the skill text. The camera
// services fill it in one registration, camera_reg_cloud_hooks, at start-up.
#pragma once

struct cJSON;

extern "C" {

typedef void (*IPC_MOTO_MSG_CB)(cJSON* data);

typedef struct {
  int (*iot_register_extra_mqt_cb)(void);  // registers the camera protocols' handlers
  void (*vexo_ipc_set_moto_msg_cb)(IPC_MOTO_MSG_CB cb);
  int (*vexo_ipc_ring_buffer_get_video_num)(void);
} IOT_CAMERA_HOOKS_S;

// Copies the table (NULL forgets it); 0. Until a slot is registered, its call logs once; the
// registration answers -1, the moto hook is dropped and the video channel count is 0.
int iot_reg_camera_hooks(const IOT_CAMERA_HOOKS_S* hooks);

}  // extern "C"

// The registered table, every slot callable.
const IOT_CAMERA_HOOKS_S& iot_camera(void);
