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
int httpc_ipc_ai_face_all_get_v2(struct cJSON** result);
int httpc_ipc_ai_face_signed_report_v2(const char* msg, struct cJSON** result);
int httpc_ipc_ai_new_face_report_v2(const char* msg, struct cJSON** result);
int http_ipc_ai_face_op(int kind, const char* msg, struct cJSON** result);
int httpc_ipc_preset_set(int kind, const char* msg, struct cJSON** result);
int http_gw_ipc_custom_msg(const char* api, const char* ver, const char* body,
                           struct cJSON** result);
