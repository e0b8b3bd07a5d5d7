// Catalogue of the cloud HTTPS API calls of the gateway (one function per API and its wrapper).
#pragma once
#include <cstdint>

#include "cloud/records/gw_records.h"

// Declares the cloud calls in two layers. Most httpc_ functions take the endpoint URL, the device
// ID and the key as arguments, while the http_ function that follows them usually keeps the
// remaining parameters and leaves those three out. Calls that fetch something hand back a cJSON
// tree through result. http_gw_get_cloud_url shows how a caller treats it: check the return code,
// then check the pointer for null, then release the tree with cJSON_Delete.
struct cJSON;

// The key comes before dev_id here, while httpc_gw_reset_v40 and the upgrade calls take dev_id
// first. Both are plain strings, so a swapped pair still compiles.
int httpc_gw_timer_v40(const char* url, const char* key, int offset, int limit, const char* dev_id,
                       struct cJSON** result);
int http_gw_timer_get(int offset, int limit, struct cJSON** result);
int httpc_gw_timer_cnt_v40(const char* url, const char* key, int last_fetch, const char* dev_id,
                           struct cJSON** result);
int http_gw_timer_cnt(int last_fetch, struct cJSON** result);
// The address query of a gateway that is not activated yet: http_gw_get_cloud_url passes the uuid,
// auth key and token from its base and network records, since it uses the activation key only in
// the other branch. A return of 0 can come with a null result.
int httpc_gw_get_urlcfg_v41(const char* url, const char* uuid, const char* auth_key,
                            const char* token, const char* region, struct cJSON** result);
// The counterpart for an activated gateway, called with the activation key and device ID. A return
// of -948 makes http_gw_get_cloud_url fall back to the built-in hosts instead of failing.
int httpc_gw_region_cfg_get_v10(const char* url, const char* key, const char* dev_id,
                                const char* region, struct cJSON** result);
int httpc_gw_active_v41(const char* url, const char* uuid, const char* auth_key, const char* token,
                        const char* sw_ver, const char* product_key, const char* pv, const char* bv,
                        const char* dev_id, const char* modules, const char* skill_param,
                        const char* options, struct cJSON** result);
int http_gw_active_v41(struct cJSON** result);
int httpc_gw_reset_v40(const char* url, const char* dev_id, const char* key);
int gw_reset_by_gwid(void);
int httpc_get_gw_upgrd_if_v42(const char* url, const char* dev_id, const char* key, int type,
                              struct cJSON** result);
int http_gw_check_upgrade_info(int type, struct cJSON** result);
int httpc_get_dev_upgrd_if_v42(const char* url, const char* dev_id, const char* key,
                               const char* sub_id, int type, struct cJSON** result);
int http_device_check_upgrade_info_by_devid(const char* sub_id, int type, struct cJSON** result);
int httpc_gw_upgrd_stat_update_v41(const char* url, const char* dev_id, const char* key, int type,
                                   int status);
// Both parameters are plain int, type first and status second, so the compiler does not notice if
// they are swapped.
int http_gw_upgrd_stat_update(int type, int status);
int httpc_dev_upgrd_stat_update_v41(const char* url, const char* dev_id, const char* key,
                                    const char* sub_id, int type, int status);
int http_dev_upgrd_stat_update(const char* sub_id, int type, int status);
int httpc_gw_update_if_v41(const char* url, const char* dev_id, const char* key, const char* vers);
int http_gw_update_version_v41(void);
// A sub-device's versions: each attribute's, then the given type's (local types, sent as the
// cloud's). -1 when the list does not fit its 512 bytes.
int httpc_dev_update_if_v41(const char* url, const char* dev_id, const char* key,
                            const char* sub_id, const char* ver, uint8_t tp,
                            const GW_ATTACH_ATTR_T* attr, uint32_t attr_num);
int http_dev_update_version(const char* sub_id, const char* ver, uint8_t tp,
                            const GW_ATTACH_ATTR_T* attr, uint32_t attr_num);
int httpc_dynamic_cfg_get_v10(const char* url, const char* dev_id, const char* key,
                              struct cJSON** result);
int http_dynamic_cfg_get(struct cJSON** result);
int httpc_dynamic_cfg_ack_v10(const char* url, const char* dev_id, const char* key,
                              const char* ack_id);
// Takes neither URL, device ID nor key, so it has the shape of a wrapper although its name starts
// with httpc_.
int httpc_dynamic_cfg_ack(const char* ack_id);
int httpc_put_rst_log_v10(const char* url, const char* dev_id, const char* key, const char* data);
int http_put_rst_log(void);
int httpc_get_self_fw_ug_info_v42(const char* url, const char* dev_id, const char* key,
                                  const char* sub_id, struct cJSON** result);
int http_get_self_fm_ug_info(const char* sub_id, struct cJSON** result);
int httpc_dev_update_skill_v10(const char* url, const char* dev_id, const char* key,
                               const char* sub_id, const char* skill);
int http_dev_update_skill(const char* sub_id, const char* skill);
// The older storage query: with (flag 1) or without the video store.
int httpc_get_self_oss_info_v10(const char* url, const char* dev_id, const char* key, int flag,
                                struct cJSON** result);
int httpc_get_self_oss_info_v30(const char* url, const char* dev_id, const char* key, int kind,
                                struct cJSON** result);
int http_get_self_oss_info(int kind, struct cJSON** result);
int http_upload_timer_log(const char* text);
int http_put_cloud_config(const char* text);
int http_gw_property_save(const char* text);
int http_gw_get_delete_status(int* status);
// The result pointer comes first here, unlike in the calls above, which take it last.
int httpc_iot_certificate_get_v10(struct cJSON** result, const char* domain);
int httpc_iot_cloud_storage_encrypt_key_get(struct cJSON** result);
int http_get_dev_token_create(struct cJSON** result);
int http_get_restriction_config(struct cJSON** result);
int httpc_ipc_log_up_init(void);
// The format attribute counts from 1: fmt is argument 5 and the values start at argument 6, so the
// compiler can check them against the format. Adding or removing a parameter before fmt means
// changing both numbers.
int httpc_ipc_log_up(const char* file, int line, const char* func, int kind, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
int iot_httpc_log_seq_init(void);

// Texts of the activation request and the versions upload.
int ipc_get_skill_str(char* out, uint32_t size);
int ipc_get_skill_param(char* out, uint32_t size);
int gw_build_modules(const GW_DESC_IF_S* di, char* out, uint32_t size);
int gw_build_versions(const GW_DESC_IF_S* di, char* out, uint32_t size);
void iot_http_active_parse_skill_cb(const struct cJSON* skill_result);
