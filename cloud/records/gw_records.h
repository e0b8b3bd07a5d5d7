// Typed device records kept in the key-value store: identity, work state, descriptor, activation.
#pragma once
#include <cstddef>
#include <cstdint>

// Bounds the attr arrays of both descriptor records. attr_num is a separate uint8_t that could
// hold up to 255, so it has to stay at 4 or below wherever it is used to index attr.
#define GW_ATTR_MAX 4
// Counts characters without the NUL, which is why the version buffers are declared with + 1: 20
// characters of text in 21 bytes.
#define SW_VER_LEN 20

// One field descriptor of a record: how the serialiser turns it into JSON and back.
typedef enum {
  DB_INT8 = 0,
  DB_UINT8 = 1,
  DB_INT16 = 2,
  DB_UINT16 = 3,
  DB_INT32 = 4,
  DB_BOOL = 5,
  DB_STRING = 6,
  DB_BYTES = 7,
} DB_FIELD_TP_E;

// Binds a JSON member name to a variable in memory. data is untyped, so type has to describe the
// object really behind it, for example DB_UINT8 for a uint8_t member.
typedef struct {
  const char* name;
  uint8_t type;  // DB_FIELD_TP_E
  void* data;
  uint16_t len;  // string: buffer size with the NUL; bytes: byte count
} DB_FIELD_S;

typedef struct {
  char uuid[26];
  char auth_key[33];
  char ap_ssid[33];
  char ap_passwd[65];
  char country_code[8];
  uint32_t prod_test;
} GW_BASE_IF_S;

typedef enum { GW_UNREGISTERED = 0, GW_REGISTERED = 1, GW_ACTIVED = 2 } GW_WORK_STAT_E;

// stat is stored as one byte and not as the enum, whose size is up to the compiler, so a one-byte
// field type describes it.
typedef struct {
  uint8_t nc_tp;
  uint8_t md;
  char ssid[33];
  char passwd[65];
  uint8_t random;
  uint8_t stat;  // GW_WORK_STAT_E
  char token[9];
  char region[3];
  char reg_key[5];
} GW_WSM_S;

typedef struct {
  uint8_t tp;
  char ver[SW_VER_LEN + 1];
} GW_ATTACH_ATTR_T;
// One type byte plus 21 version bytes. With only byte-sized members there is no padding, and
// changing SW_VER_LEN stops the build here.
static_assert(sizeof(GW_ATTACH_ATTR_T) == 22, "attribute record is 22 bytes");

typedef struct {
  uint8_t abi;
  char id[26];
  char sw_ver[SW_VER_LEN + 1];
  char bv[SW_VER_LEN + 1];
  char pv[SW_VER_LEN + 1];
  char lpv[SW_VER_LEN + 1];
  char cadv[SW_VER_LEN + 1];
  char cdv[SW_VER_LEN + 1];
  char product_key[17];
  char dev_sw_ver[SW_VER_LEN + 1];
  char s_id[17];
  uint8_t tp;
  uint8_t attr_num;
  GW_ATTACH_ATTR_T attr[GW_ATTR_MAX];
  uint32_t sync;
} GW_DESC_IF_S;

// Text members include room for the NUL: a 129-byte host holds at most 128 characters.
typedef struct {
  char key[17];
  char lckey[17];
  char h_url[129];
  char hs_url[129];
  char hs_psk[129];
  char mqm_url[129];
  char mqs_url[129];
  char mq_url[129];
  char time_z[11];
  char s_time_z[257];
  char wx_app_id[33];
  char wx_uuid[33];
} GW_ACTV_IF_S;

typedef struct {
  char id[26];
  char sw_ver[SW_VER_LEN + 1];
  char s_id[17];
  char pk[17];
  uint32_t uddd;
  uint8_t tp;
  uint32_t bind;
  uint32_t sync;
  uint8_t attr_num;
  GW_ATTACH_ATTR_T attr[GW_ATTR_MAX];
} DEV_DESC_IF_S;

// Serialiser: flat JSON text without a terminating NUL in *out (Malloc'd; free with Free).
int __qz_serialize(const DB_FIELD_S* tbl, uint32_t cnt, char** out, uint32_t* out_len);
// Reverse: fills the fields from a JSON object text (length-bounded, need not be NUL-terminated).
int __qz_deserialize(const char* text, uint32_t len, const DB_FIELD_S* tbl, uint32_t cnt);
int __qz_db_serialize_save(const char* key, const DB_FIELD_S* tbl, uint32_t cnt);
// const covers the descriptors only. Their data pointers stay writable, which is how restored
// values reach the caller's record.
int __qz_db_deserialize_restore(const char* key, const DB_FIELD_S* tbl, uint32_t cnt);

int ws_db_init(const char* path, const uint8_t* key, uint32_t key_len);
int ws_db_uninit(void);

int wd_common_write(const char* key, const uint8_t* data, uint32_t len);
int wd_common_read(const char* key, uint8_t** data, uint32_t* len);
int wd_common_free_data(uint8_t* data);
int wd_common_delete(const char* key);
int wd_common_fuzzy_delete(const char* prefix);

int wd_gw_base_if_write(const GW_BASE_IF_S* bi);
int wd_gw_base_if_read(GW_BASE_IF_S* bi);
int wd_gw_wsm_write(const GW_WSM_S* wsm);
int wd_gw_wsm_read(GW_WSM_S* wsm);
int wd_gw_desc_if_write(const GW_DESC_IF_S* di);
int wd_gw_desc_if_read(GW_DESC_IF_S* di);
int wd_gw_actv_if_write(const GW_ACTV_IF_S* ai);
int wd_gw_actv_if_read(GW_ACTV_IF_S* ai);
int wd_dev_if_write(const DEV_DESC_IF_S* ddi);
// Takes index by pointer, unlike the other record reads, so the callee can change the caller's
// position as well as fill ddi.
int wd_dev_if_read(uint32_t* index, DEV_DESC_IF_S* ddi);
int wd_dev_if_delete_all(void);
int wd_dev_if_delete(const char* id);
int wd_dev_schema_write(const char* s_id, const char* schema);
int wd_dev_schema_read(const char* s_id, char** schema);
int wd_dev_schema_delete(const char* s_id);
int ws_db_user_param_write(const uint8_t* data, uint32_t len);
int ws_db_user_param_read(uint8_t** data, uint32_t* len);
