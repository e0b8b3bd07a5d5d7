// The camera side's cloud API calls: P2P configuration and password, storage notices, face calls.
#pragma once

struct cJSON;

int http_ipc_p2p_cfg_get(int type, struct cJSON** result);
int http_ipc_p2p_passwd_update(const char* passwd, struct cJSON** result);
int httpc_ipc_cloud_storage_event_notify_v10(const char* dev_id, int kind, const char* msg,
                                             struct cJSON** result);
int http_ipc_cloud_storage_event_notify(int kind, const char* msg, struct cJSON** result);
int http_ipc_get_motion_storage_config(struct cJSON** result);
int http_ipc_ai_face_storage_config_get(struct cJSON** result);
// Storage credentials: kind 0 "HumanDetect", 1 "Preset" (else -2); "Ai"; the older query with
// or without the video store; the camera's storage configuration (body may be NULL).
int httpc_ipc_storage_config_get_v2(int kind, struct cJSON** result);
int httpc_ipc_ai_storage_config_get_v2(struct cJSON** result);
int httpc_ipc_get_self_oss_info_v10(int flag, struct cJSON** result);
int httpc_ipc_oss_storage_cfg_get_v10(const char* body, struct cJSON** result);
// AI detection settings (v1 with no body, v2 by type) and a detection report (its reply is not
// used, but result must be given).
int httpc_ipc_ai_config_get_v1(struct cJSON** result);
int httpc_ipc_ai_config_get_v2(int type, struct cJSON** result);
int httpc_ipc_ai_detect_msg_report_v1(const char* msg, struct cJSON** result);
int httpc_ipc_ai_face_all_get_v2(struct cJSON** result);
int httpc_ipc_ai_face_signed_report_v2(const char* msg, struct cJSON** result);
int httpc_ipc_ai_new_face_report_v2(const char* msg, struct cJSON** result);
int http_ipc_ai_face_op(int kind, const char* msg, struct cJSON** result);
int httpc_ipc_preset_set(int kind, const char* msg, struct cJSON** result);
int http_gw_ipc_custom_msg(const char* api, const char* ver, const char* body,
                           struct cJSON** result);
