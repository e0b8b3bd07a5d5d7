/*
 * Turns a schema text into an array of DP_CNTL_S and releases the memory that array owns.
 * dp_schema_parse first lets dp_schema_count validate the text and its size, then parses the text
 * again and hands the objects one by one to parse_one. The caller supplies the array, so it needs
 * room for as many entries as dp_schema_count returns. When an entry fails, the work is undone
 * through dp_schema_free, which relies on parse_one having zeroed the entry before filling it.
 */
#include "cloud/records/dp_schema.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "cloud/port/sdk_port.h"

namespace {

// Names are matched exactly by parse_one. A new kind also needs a case in its switch and, if it
// owns heap memory, a branch in dp_schema_free.
const struct {
  const char* name;
  uint8_t tp;
} kPropTypes[] = {
    {"bool", PROP_BOOL}, {"value", PROP_VALUE},   {"string", PROP_STR},
    {"enum", PROP_ENUM}, {"bitmap", PROP_BITMAP},
};

// Accepts 12 and "12" alike. For another JSON kind, or a missing member, it returns -1 and leaves
// *out as it was.
int num_or_text(cJSON* it, int* out) {
  if (cJSON_IsNumber(it)) {
    *out = it->valueint;
    return 0;
  }
  if (cJSON_IsString(it)) {
    *out = atoi(it->valuestring);
    return 0;
  }
  return -1;
}

int parse_one(cJSON* o, DP_CNTL_S* d, uint32_t* dev_passive) {
  // Zeroing comes first so that dp_schema_free finds null pointers in an entry that failed
  // halfway.
  memset(d, 0, sizeof *d);
  d->fw = 60;
  d->lmt = 200;
  int id = 0;
  // The id ends up in a uint8_t, where 256 would wrap to 0, hence the range check before the cast.
  if (num_or_text(cJSON_GetObjectItem(o, "id"), &id) || id < 0 || id > 255) {
    PR_ERR("get id null");
    return -803;
  }
  d->dp_desc.dp_id = (uint8_t)id;
  cJSON* mode = cJSON_GetObjectItem(o, "mode");
  if (!cJSON_IsString(mode)) {
    PR_ERR("get mode null");
    return -803;
  }
  d->dp_desc.mode = !strcmp(mode->valuestring, "rw")   ? DP_MODE_RW
                    : !strcmp(mode->valuestring, "ro") ? DP_MODE_RO
                                                       : DP_MODE_WR;
  // Presence alone counts: "passive": false raises the device-wide flag too.
  if (cJSON_GetObjectItem(o, "passive")) *dev_passive = 1;
  cJSON* trig = cJSON_GetObjectItem(o, "trigger");
  d->dp_desc.trig_t =
      trig ? (cJSON_IsString(trig) && !strcmp(trig->valuestring, "pulse") ? 0 : 1) : 0;
  cJSON* stat = cJSON_GetObjectItem(o, "stat");
  d->dp_desc.stat =
      stat ? (cJSON_IsString(stat) && !strcmp(stat->valuestring, "total") ? 2 : 1) : 0;
  cJSON* type = cJSON_GetObjectItem(o, "type");
  d->dp_desc.type = !type                                                         ? DP_TYPE_OBJ
                    : (cJSON_IsString(type) && !strcmp(type->valuestring, "obj")) ? DP_TYPE_OBJ
                    : (cJSON_IsString(type) && !strcmp(type->valuestring, "raw")) ? DP_TYPE_RAW
                                                                                  : DP_TYPE_FILE;
  // Raw and file points skip the property, so prop_tp stays 0 and nothing is allocated for them.
  if (d->dp_desc.type != DP_TYPE_OBJ) return 0;
  cJSON* prop = cJSON_GetObjectItem(o, "property");
  if (!cJSON_IsObject(prop)) {
    PR_ERR("get property null");
    return -803;
  }
  cJSON* pt = cJSON_GetObjectItem(prop, "type");
  if (!cJSON_IsString(pt)) {
    PR_ERR("get type null");
    return -803;
  }
  int found = -1;
  for (auto& t : kPropTypes)
    if (!strcmp(t.name, pt->valuestring)) found = t.tp;
  if (found < 0) return -920;
  // Set before the allocations below, because dp_schema_free picks what to release by prop_tp.
  d->dp_desc.prop_tp = (uint8_t)found;
  switch (found) {
    case PROP_VALUE: {
      cJSON* mx = cJSON_GetObjectItem(prop, "max");
      cJSON* mn = cJSON_GetObjectItem(prop, "min");
      if (!cJSON_IsNumber(mx) || !cJSON_IsNumber(mn)) {
        PR_ERR("get property null");
        return -803;
      }
      d->prop.prop_value.max = mx->valueint;
      d->prop.prop_value.min = mn->valueint;
      cJSON* sc = cJSON_GetObjectItem(prop, "scale");
      d->prop.prop_value.scale = cJSON_IsNumber(sc) ? (int16_t)sc->valueint : 0;
      break;
    }
    case PROP_STR:
    case PROP_BITMAP: {
      cJSON* ml = cJSON_GetObjectItem(prop, "maxlen");
      if (!cJSON_IsNumber(ml) || ml->valueint < 0 || ml->valueint > 65535) {
        PR_ERR("get maxlen null");
        return -803;
      }
      if (found == PROP_STR) {
        d->prop.prop_str.max_len = ml->valueint;
        // One byte more for the NUL: maxlen 255 allocates 256 zeroed bytes, an empty string.
        d->prop.prop_str.value = (char*)calloc(1, (size_t)ml->valueint + 1);
        if (!d->prop.prop_str.value) return -3;
      } else {
        d->prop.prop_bitmap.max_len = ml->valueint;
      }
      break;
    }
    case PROP_ENUM: {
      cJSON* range = cJSON_GetObjectItem(prop, "range");
      if (!cJSON_IsArray(range)) {
        PR_ERR("get range null");
        return -803;
      }
      int n = cJSON_GetArraySize(range);
      if (n <= 0) {
        PR_ERR("get array size error");
        return -803;
      }
      // calloc leaves unfilled slots null, so after a failing strdup dp_schema_free can still walk
      // all cnt slots.
      d->prop.prop_enum.pp_enum = (char**)calloc((size_t)n, sizeof(char*));
      if (!d->prop.prop_enum.pp_enum) return -3;
      d->prop.prop_enum.cnt = n;
      for (int i = 0; i < n; i++) {
        cJSON* e = cJSON_GetArrayItem(range, i);
        // A non-string entry becomes "" so that later names keep their index.
        d->prop.prop_enum.pp_enum[i] = strdup(cJSON_IsString(e) ? e->valuestring : "");
        if (!d->prop.prop_enum.pp_enum[i]) return -3;
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace

int dp_schema_count(const char* schema) {
  cJSON* arr = schema ? cJSON_Parse(schema) : nullptr;
  if (!cJSON_IsArray(arr)) {
    PR_ERR("cjson is NULL %s", schema ? schema : "");
    cJSON_Delete(arr);
    return -802;
  }
  int n = cJSON_GetArraySize(arr);
  cJSON_Delete(arr);
  if (n <= 0 || n > DP_MAX_NUM) {
    PR_ERR("dp num parse invalid %d", n);
    return -929;
  }
  return n;
}

int dp_schema_parse(const char* schema, DP_CNTL_S* dp, uint8_t* num, uint32_t* dev_passive) {
  int n = dp_schema_count(schema);
  if (n < 0) return n;
  cJSON* arr = cJSON_Parse(schema);
  uint32_t passive = 0;
  int i = 0, rc = 0;
  for (cJSON* o = arr->child; o && i < n; o = o->next, i++) {
    if (!cJSON_IsObject(o)) {
      // dp[i] has not been touched yet, so i stays: a bad element at index 2 frees entries 0 and
      // 1.
      rc = -802;
      break;
    }
    if ((rc = parse_one(o, &dp[i], &passive)) != 0) {
      // parse_one may have allocated before failing, so this entry is counted in: a failure at
      // index 2 frees three entries.
      i++;
      break;
    }
  }
  cJSON_Delete(arr);
  if (rc) {
    dp_schema_free(dp, (uint8_t)i);
    return rc;
  }
  *num = (uint8_t)n;
  if (dev_passive) *dev_passive = passive;
  return 0;
}

void dp_schema_free(DP_CNTL_S* dp, uint8_t num) {
  for (uint8_t i = 0; i < num; i++) {
    if (dp[i].dp_desc.type != DP_TYPE_OBJ) continue;
    if (dp[i].dp_desc.prop_tp == PROP_STR) {
      free(dp[i].prop.prop_str.value);
      // Nulling the pointers makes a second call on the same array harmless.
      dp[i].prop.prop_str.value = nullptr;
    } else if (dp[i].dp_desc.prop_tp == PROP_ENUM && dp[i].prop.prop_enum.pp_enum) {
      for (int k = 0; k < dp[i].prop.prop_enum.cnt; k++) free(dp[i].prop.prop_enum.pp_enum[k]);
      free(dp[i].prop.prop_enum.pp_enum);
      dp[i].prop.prop_enum.pp_enum = nullptr;
    }
  }
}
