// The device records in the key-value store: field tables of each record, save and restore.
#include "cloud/records/gw_records.h"

#include <mbedtls/base64.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/kvs/kvs.h"
#include "base/mem/str_util.h"
#include "cloud/port/sdk_port.h"

namespace {

// Builds one table entry. The cast to void* drops const and type, so the compiler can't catch a
// tag that does not match its variable, and the width must fit in 16 bits.
#define FIELD(n, t, p, l)           \
  DB_FIELD_S {                      \
    n, t, (void*)(p), (uint16_t)(l) \
  }

// These names are storage keys. Changing one leaves existing data unreachable under its old name.
constexpr char kKeyBase[] = "gw_bi";
constexpr char kKeyWsm[] = "gw_wsm";
constexpr char kKeyDesc[] = "gw_di";
constexpr char kKeyActv[] = "gw_ai";
// wd_dev_if_write stores under "ddi-" plus the id; this prefix lets the fuzzy read and delete find
// those records together.
constexpr char kDdiPrefix[] = "ddi";
constexpr char kUserParam[] = "user_param_key";

// Keeps an absent record (-901) apart from a storage failure (-935). On success the caller owns
// data and releases it with kvs_free_data.
int db_read(const char* key, uint8_t** data, uint32_t* len) {
  int r = kvs_read(key, data, len);
  if (r == KVS_ERR_NOT_FOUND) return -901;
  if (r != 0) {
    PR_ERR("kvs_read fails %s %d", key, r);
    return -935;
  }
  return 0;
}

// Appends two entries per attribute slot, whatever attr_num says. The table keeps pointers to
// names, so that array must live as long as the table. Its 8 rows limit GW_ATTR_MAX to 4.
void desc_attr_fields(DB_FIELD_S* f, uint32_t* n, GW_ATTACH_ATTR_T* attr, char names[8][12]) {
  for (int i = 0; i < GW_ATTR_MAX; ++i) {
    std::snprintf(names[2 * i], 12, "mst_tp_%d", i);
    std::snprintf(names[2 * i + 1], 12, "mst_ver_%d", i);
    f[(*n)++] = FIELD(names[2 * i], DB_UINT8, &attr[i].tp, 1);
    f[(*n)++] = FIELD(names[2 * i + 1], DB_STRING, attr[i].ver, sizeof(attr[i].ver));
  }
}

// "sync" is a uint32 in memory and its low byte in the text.
struct DescScratch {
  uint8_t sync;
};

// One table serves both write and read, so names and widths can't drift apart. sync points into
// the scratch, the other fields into d itself. It yields 14 entries plus two per attribute slot,
// at most 22 of the callers' 24.
uint32_t desc_fields(GW_DESC_IF_S* d, DescScratch* s, DB_FIELD_S* f, char names[8][12]) {
  uint32_t n = 0;
  f[n++] = FIELD("abi", DB_UINT8, &d->abi, 1);
  f[n++] = FIELD("id", DB_STRING, d->id, sizeof(d->id));
  f[n++] = FIELD("swv", DB_STRING, d->sw_ver, sizeof(d->sw_ver));
  f[n++] = FIELD("bv", DB_STRING, d->bv, sizeof(d->bv));
  f[n++] = FIELD("pv", DB_STRING, d->pv, sizeof(d->pv));
  f[n++] = FIELD("lpv", DB_STRING, d->lpv, sizeof(d->lpv));
  f[n++] = FIELD("pk", DB_STRING, d->product_key, sizeof(d->product_key));
  f[n++] = FIELD("cadv", DB_STRING, d->cadv, sizeof(d->cadv));
  f[n++] = FIELD("cdv", DB_STRING, d->cdv, sizeof(d->cdv));
  f[n++] = FIELD("dev_swv", DB_STRING, d->dev_sw_ver, sizeof(d->dev_sw_ver));
  f[n++] = FIELD("s_id", DB_STRING, d->s_id, sizeof(d->s_id));
  f[n++] = FIELD("dtp", DB_UINT8, &d->tp, 1);
  f[n++] = FIELD("sync", DB_UINT8, &s->sync, 1);
  f[n++] = FIELD("attr_num", DB_UINT8, &d->attr_num, 1);
  desc_attr_fields(f, &n, d->attr, names);
  return n;
}

// Yields 12 entries, exactly the size of f in both callers; a new field needs those arrays
// enlarged first.
uint32_t actv_fields(GW_ACTV_IF_S* a, DB_FIELD_S* f) {
  uint32_t n = 0;
  f[n++] = FIELD("key", DB_STRING, a->key, sizeof(a->key));
  f[n++] = FIELD("lckey", DB_STRING, a->lckey, sizeof(a->lckey));
  f[n++] = FIELD("h_url", DB_STRING, a->h_url, sizeof(a->h_url));
  f[n++] = FIELD("hs_url", DB_STRING, a->hs_url, sizeof(a->hs_url));
  f[n++] = FIELD("hs_psk", DB_STRING, a->hs_psk, sizeof(a->hs_psk));
  f[n++] = FIELD("mqm_url", DB_STRING, a->mqm_url, sizeof(a->mqm_url));
  f[n++] = FIELD("mqs_url", DB_STRING, a->mqs_url, sizeof(a->mqs_url));
  f[n++] = FIELD("mq_url", DB_STRING, a->mq_url, sizeof(a->mq_url));
  f[n++] = FIELD("time_z", DB_STRING, a->time_z, sizeof(a->time_z));
  f[n++] = FIELD("s_time_z", DB_STRING, a->s_time_z, sizeof(a->s_time_z));
  f[n++] = FIELD("wx_app_id", DB_STRING, a->wx_app_id, sizeof(a->wx_app_id));
  f[n++] = FIELD("wx_uuid", DB_STRING, a->wx_uuid, sizeof(a->wx_uuid));
  return n;
}

uint32_t base_fields(GW_BASE_IF_S* b, DB_FIELD_S* f) {
  uint32_t n = 0;
  f[n++] = FIELD("uuid", DB_STRING, b->uuid, sizeof(b->uuid));
  f[n++] = FIELD("auth_key", DB_STRING, b->auth_key, sizeof(b->auth_key));
  f[n++] = FIELD("ap_ssid", DB_STRING, b->ap_ssid, sizeof(b->ap_ssid));
  f[n++] = FIELD("ap_passwd", DB_STRING, b->ap_passwd, sizeof(b->ap_passwd));
  f[n++] = FIELD("country_code", DB_STRING, b->country_code, sizeof(b->country_code));
  f[n++] = FIELD("prod_test", DB_BOOL, &b->prod_test, 4);
  return n;
}

// Yields 9 entries plus two per attribute slot, at most 17 of the callers' 20. Here sync is a
// DB_BOOL, so a nonzero value reads back as 1, unlike the byte in desc_fields.
uint32_t ddi_fields(DEV_DESC_IF_S* d, DB_FIELD_S* f, char names[8][12]) {
  uint32_t n = 0;
  f[n++] = FIELD("id", DB_STRING, d->id, sizeof(d->id));
  f[n++] = FIELD("sw_ver", DB_STRING, d->sw_ver, sizeof(d->sw_ver));
  f[n++] = FIELD("s_id", DB_STRING, d->s_id, sizeof(d->s_id));
  f[n++] = FIELD("pk", DB_STRING, d->pk, sizeof(d->pk));
  f[n++] = FIELD("tp", DB_UINT8, &d->tp, 1);
  f[n++] = FIELD("bind", DB_BOOL, &d->bind, 4);
  f[n++] = FIELD("sync", DB_BOOL, &d->sync, 4);
  f[n++] = FIELD("uddd", DB_INT32, &d->uddd, 4);
  f[n++] = FIELD("attr_num", DB_UINT8, &d->attr_num, 1);
  desc_attr_fields(f, &n, d->attr, names);
  return n;
}

// SSID and password travel Base64-encoded ("wfb64":1) so any byte survives.
struct WsmScratch {
  // Sized for the encoded text: 32 bytes become 4 * 11 = 44 characters and 64 bytes become 4 * 22
  // = 88, each plus a NUL.
  char ssid[60];
  char passwd[100];
  uint8_t wfb64;
};

// ssid and passwd point into the scratch, so a writer must encode into it beforehand and a reader
// must decode from it afterwards. Yields 10 entries into arrays of 12.
uint32_t wsm_fields(GW_WSM_S* w, WsmScratch* s, DB_FIELD_S* f) {
  uint32_t n = 0;
  f[n++] = FIELD("nc_tp", DB_UINT8, &w->nc_tp, 1);
  f[n++] = FIELD("ssid", DB_STRING, s->ssid, sizeof(s->ssid));
  f[n++] = FIELD("passwd", DB_STRING, s->passwd, sizeof(s->passwd));
  f[n++] = FIELD("md", DB_UINT8, &w->md, 1);
  f[n++] = FIELD("random", DB_UINT8, &w->random, 1);
  f[n++] = FIELD("wfb64", DB_UINT8, &s->wfb64, 1);
  f[n++] = FIELD("stat", DB_UINT8, &w->stat, 1);
  f[n++] = FIELD("token", DB_STRING, w->token, sizeof(w->token));
  f[n++] = FIELD("region", DB_STRING, w->region, sizeof(w->region));
  f[n++] = FIELD("reg_key", DB_STRING, w->reg_key, sizeof(w->reg_key));
  return n;
}

void b64_into(const char* text, char* out, size_t cap) {
  size_t olen = 0;
  mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), cap, &olen,
                        reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  // If the buffer is too small, mbedtls sets olen to the size it needs, so the index is clamped to
  // stay inside out.
  out[olen < cap ? olen : cap - 1] = '\0';
}

int b64_from(const char* text, char* out, size_t cap) {
  size_t olen = 0;
  std::memset(out, 0, cap);
  // Decoding gets cap - 1 bytes, which leaves room for the NUL at out[olen] even when the buffer
  // is full.
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out), cap - 1, &olen,
                            reinterpret_cast<const unsigned char*>(text), std::strlen(text)) != 0)
    return -1;
  out[olen] = '\0';
  return 0;
}

}  // namespace

// Serialises the fields and stores the text without its NUL, so readers must go by the length.
// Returns the codec's code if that step fails and -934 if the store does. An empty table is
// refused, as it would replace the record by {}.
int __qz_db_serialize_save(const char* key, const DB_FIELD_S* tbl, uint32_t cnt) {
  if (!key || !tbl || cnt == 0) return -2;
  char* text = nullptr;
  uint32_t len = 0;
  int r = __qz_serialize(tbl, cnt, &text, &len);
  if (r != 0) return r;
  r = kvs_write(key, reinterpret_cast<const uint8_t*>(text), len);
  std::free(text);
  if (r != 0) {
    PR_ERR("kvs_write fails %s %d", key, r);
    return -934;
  }
  return 0;
}

// The counterpart of __qz_db_serialize_save. Codes of db_read and of the codec pass through, and
// after a codec error some fields may already hold new values.
int __qz_db_deserialize_restore(const char* key, const DB_FIELD_S* tbl, uint32_t cnt) {
  if (!key || !tbl || cnt == 0) return -2;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int r = db_read(key, &data, &len);
  if (r != 0) return r;
  r = __qz_deserialize(reinterpret_cast<const char*>(data), len, tbl, cnt);
  kvs_free_data(data);
  return r;
}

int ws_db_init(const char* path, const uint8_t* key, uint32_t key_len) {
  int r = kvs_init(path, key, key_len);
  if (r != 0) PR_ERR("kvs init fails %d", r);
  return r;
}

int ws_db_uninit(void) {
  return kvs_deinit();
}

// This group hands kvs codes through unchanged, so callers get KVS_ERR_NOT_FOUND here and not
// -901.
int wd_common_write(const char* key, const uint8_t* data, uint32_t len) {
  return kvs_write(key, data, len);
}
int wd_common_read(const char* key, uint8_t** data, uint32_t* len) {
  // A buffer received here goes back through wd_common_free_data, not free.
  return kvs_read(key, data, len);
}
int wd_common_free_data(uint8_t* data) {
  return kvs_free_data(data);
}
int wd_common_delete(const char* key) {
  return kvs_delete(key);
}
int wd_common_fuzzy_delete(const char* prefix) {
  return kvs_fuzz_delete(prefix);
}

int wd_gw_base_if_write(const GW_BASE_IF_S* bi) {
  if (!bi) {
    PR_ERR("input is null");
    return -2;
  }
  // The table takes mutable pointers, so the const input is copied.
  GW_BASE_IF_S copy = *bi;
  DB_FIELD_S f[8];
  // base_fields fills f while the arguments are evaluated, so the table is complete when the save
  // starts.
  int r = __qz_db_serialize_save(kKeyBase, f, base_fields(&copy, f));
  if (r != 0)
    PR_ERR("gw base write fails %d", r);
  else
    PR_DEBUG("gw base write success");
  return r;
}

int wd_gw_base_if_read(GW_BASE_IF_S* bi) {
  if (!bi) {
    PR_ERR("input is null");
    return -2;
  }
  DB_FIELD_S f[8];
  // Fields are written straight into *bi, so after an error its content may be partly replaced.
  int r = __qz_db_deserialize_restore(kKeyBase, f, base_fields(bi, f));
  if (r != 0)
    PR_ERR("gw base read fails %d", r);
  else
    PR_DEBUG("gw base read success");
  return r;
}

int wd_gw_wsm_write(const GW_WSM_S* wsm) {
  if (!wsm) {
    PR_ERR("input is null");
    return -2;
  }
  GW_WSM_S copy = *wsm;
  WsmScratch s{};
  // Both texts are encoded before the save; wfb64 = 1 tells wd_gw_wsm_read to decode them.
  b64_into(copy.ssid, s.ssid, sizeof(s.ssid));
  b64_into(copy.passwd, s.passwd, sizeof(s.passwd));
  s.wfb64 = 1;
  DB_FIELD_S f[12];
  int r = __qz_db_serialize_save(kKeyWsm, f, wsm_fields(&copy, &s, f));
  if (r != 0)
    PR_ERR("gw_wsm write fails %d", r);
  else
    PR_DEBUG("gw_wsm write success");
  return r;
}

int wd_gw_wsm_read(GW_WSM_S* wsm) {
  if (!wsm) {
    PR_ERR("input is null");
    return -2;
  }
  WsmScratch s{};
  DB_FIELD_S f[12];
  int r = __qz_db_deserialize_restore(kKeyWsm, f, wsm_fields(wsm, &s, f));
  if (r == 0) {
    // A record without this member reads as 0, because the codec clears absent fields, and so
    // takes the plain-text branch.
    if (s.wfb64 == 1) {
      if (b64_from(s.ssid, wsm->ssid, sizeof(wsm->ssid)) != 0 ||
          b64_from(s.passwd, wsm->passwd, sizeof(wsm->passwd)) != 0)
        r = -1;
    } else {
      // Records of older builds hold the plain texts.
      std::snprintf(wsm->ssid, sizeof(wsm->ssid), "%.32s", s.ssid);
      std::snprintf(wsm->passwd, sizeof(wsm->passwd), "%.64s", s.passwd);
    }
  }
  if (r != 0)
    PR_ERR("gw_wsm read fails %d", r);
  else
    PR_DEBUG("gw_wsm read success");
  return r;
}

int wd_gw_desc_if_write(const GW_DESC_IF_S* di) {
  if (!di) {
    PR_ERR("input is null");
    return -2;
  }
  GW_DESC_IF_S copy = *di;
  DescScratch s{static_cast<uint8_t>(copy.sync & 0xFF)};
  DB_FIELD_S f[24];
  char names[8][12];
  int r = __qz_db_serialize_save(kKeyDesc, f, desc_fields(&copy, &s, f, names));
  if (r != 0)
    PR_ERR("gw_di write fails %d", r);
  else
    PR_DEBUG("gw_di write success");
  return r;
}

int wd_gw_desc_if_read(GW_DESC_IF_S* di) {
  if (!di) {
    PR_ERR("input is null");
    return -2;
  }
  DescScratch s{};
  DB_FIELD_S f[24];
  char names[8][12];
  int r = __qz_db_deserialize_restore(kKeyDesc, f, desc_fields(di, &s, f, names));
  if (r == 0) {
    // The upper bytes come back as 0: a sync of 0x102 was stored as 2.
    di->sync = s.sync;
    // An empty version is accepted, a malformed one turns the read into -1. *di is already filled
    // by then, so callers must go by the return code.
    if (di->sw_ver[0] && !uni_is_valid_version(di->sw_ver)) {
      PR_ERR("di->sw_ver:%s", di->sw_ver);
      return -1;
    }
    if (di->dev_sw_ver[0] && !uni_is_valid_version(di->dev_sw_ver)) {
      PR_ERR("di->dev_sw_ver:%s", di->dev_sw_ver);
      return -1;
    }
    PR_DEBUG("gw_di read success");
  } else {
    PR_ERR("gw_di read fails %d", r);
  }
  return r;
}

int wd_gw_actv_if_write(const GW_ACTV_IF_S* ai) {
  if (!ai) {
    PR_ERR("input is null");
    return -2;
  }
  GW_ACTV_IF_S copy = *ai;
  DB_FIELD_S f[12];
  int r = __qz_db_serialize_save(kKeyActv, f, actv_fields(&copy, f));
  if (r != 0)
    PR_ERR("gw_ai write fails %d", r);
  else
    PR_DEBUG("gw_ai write success");
  return r;
}

int wd_gw_actv_if_read(GW_ACTV_IF_S* ai) {
  if (!ai) {
    PR_ERR("input is null");
    return -2;
  }
  DB_FIELD_S f[12];
  int r = __qz_db_deserialize_restore(kKeyActv, f, actv_fields(ai, f));
  if (r != 0)
    PR_ERR("gw_ai read fails %d", r);
  else
    PR_DEBUG("gw_ai read success");
  return r;
}

int wd_dev_if_write(const DEV_DESC_IF_S* ddi) {
  if (!ddi) return -2;
  DEV_DESC_IF_S copy = *ddi;
  char key[32];
  // wd_dev_if_delete must build the same key. 32 bytes hold "ddi-", 27 characters of id and the
  // NUL; snprintf would cut a longer id.
  std::snprintf(key, sizeof(key), "ddi-%s", copy.id);
  DB_FIELD_S f[20];
  char names[8][12];
  int r = __qz_db_serialize_save(key, f, ddi_fields(&copy, f, names));
  if (r != 0)
    PR_ERR("ddi write fails %d", r);
  else
    PR_DEBUG("ddi write success");
  return r;
}

int wd_dev_if_read(uint32_t* index, DEV_DESC_IF_S* ddi) {
  if (!index || !ddi) return -2;
  // Anything the field table does not cover is thereby zero, and *ddi is also cleared when no
  // record is found.
  std::memset(ddi, 0, sizeof(*ddi));
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // index goes by pointer to kvs_fuzz_read along with the prefix; -901 reports that nothing was
  // found. Other kvs codes pass unchanged, unlike in db_read.
  int r = kvs_fuzz_read(kDdiPrefix, index, &data, &len);
  if (r == KVS_ERR_NOT_FOUND) return -901;
  if (r != 0) {
    PR_ERR("ddi fuzzy read fails %d", r);
    return r;
  }
  DB_FIELD_S f[20];
  char names[8][12];
  r = __qz_deserialize(reinterpret_cast<const char*>(data), len, f, ddi_fields(ddi, f, names));
  kvs_free_data(data);
  if (r != 0)
    PR_ERR("ddi read fails %d", r);
  else
    PR_DEBUG("ddi read success");
  return r;
}

// Drops the records under the prefix in one call. Schemas are stored under their own s_id and need
// wd_dev_schema_delete.
int wd_dev_if_delete_all(void) {
  int r = kvs_fuzz_delete(kDdiPrefix);
  if (r != 0)
    PR_ERR("ddi fuzzy delete fails %d", r);
  else
    PR_DEBUG("ddi fuzzy delete success");
  return r;
}

int wd_dev_if_delete(const char* id) {
  if (!id) return -2;
  char key[32];
  std::snprintf(key, sizeof(key), "ddi-%s", id);
  int r = kvs_delete(key);
  if (r != 0) {
    PR_ERR("kvs_delete fails %s %d", key, r);
    return -934;
  }
  PR_DEBUG("ddi delete success");
  return 0;
}

int wd_dev_schema_write(const char* s_id, const char* schema) {
  if (!s_id || !schema) return -2;
  // The key is s_id itself, with no prefix. The NUL is stored along: "[]" takes 3 bytes.
  int r = kvs_write(s_id, reinterpret_cast<const uint8_t*>(schema),
                    static_cast<uint32_t>(std::strlen(schema) + 1));
  if (r != 0) {
    PR_ERR("schema write fails %s %d", s_id, r);
    return -934;
  }
  PR_DEBUG("schema write success");
  return 0;
}

// Returns a malloc'd copy that the caller releases with free, unlike the buffers of
// wd_common_read. *schema is set on success alone.
int wd_dev_schema_read(const char* s_id, char** schema) {
  if (!s_id || !schema) return -2;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int r = kvs_read(s_id, &data, &len);
  // An empty value counts as a failure too; a buffer may still exist then and has to go back.
  if (r != 0 || len == 0) {
    PR_ERR("schema read fails %s %d", s_id, r);
    if (data) kvs_free_data(data);
    return -934;
  }
  // Always NUL-terminated for the caller, whatever the stored bytes hold.
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (!out) {
    kvs_free_data(data);
    return -3;
  }
  std::memcpy(out, data, len);
  out[len] = '\0';
  kvs_free_data(data);
  *schema = out;
  PR_DEBUG("schema %s read success", s_id);
  return 0;
}

int wd_dev_schema_delete(const char* s_id) {
  if (!s_id) return -2;
  int r = kvs_delete(s_id);
  if (r != 0) {
    PR_ERR("kvs_delete fails %s %d", s_id, r);
    return -934;
  }
  PR_DEBUG("schema %s delete success", s_id);
  return 0;
}

// Stores the bytes as they come, without the codec; an empty block is refused with -2.
int ws_db_user_param_write(const uint8_t* data, uint32_t len) {
  if (!data || len == 0) return -2;
  int r = kvs_write(kUserParam, data, len);
  if (r != 0) PR_ERR("kvs_write err:%d", r);
  return r;
}

int ws_db_user_param_read(uint8_t** data, uint32_t* len) {
  if (!data || !len) return -2;
  // On success data belongs to the caller, who returns it through wd_common_free_data.
  int r = kvs_read(kUserParam, data, len);
  if (r != 0) PR_ERR("kvs_read err:%d", r);
  return r;
}
