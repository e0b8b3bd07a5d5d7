// Device table: bind a device record to its schema's data-point model, look it up, unbind later.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/time/service_time.h"
#include "cloud/gw/cmmod.h"
#include "cloud/gw/dev_table.h"
#include "cloud/gw/gw_cntl.h"
#include "cloud/records/hash_map.h"
#include "cloud/sdk/sdk_port.h"

namespace {

constexpr int kMaxDp = 254;
constexpr uint32_t kDeleteAfterLookupMs = 1500;
constexpr uint32_t kDeleteAfterUnbindMs = 2000;

const struct {
    const char* name;
    uint8_t tp;
} kPropTypes[] = {{"bool", PROP_BOOL}, {"value", PROP_VALUE}, {"string", PROP_STR}, {"enum", PROP_ENUM},
                  {"bitmap", PROP_BITMAP}};

DEV_CNTL_S* alloc_record(uint32_t dp_num) {
    size_t n = sizeof(DEV_CNTL_S) + sizeof(DP_CNTL_S) * dp_num;
    auto* d = static_cast<DEV_CNTL_S*>(std::calloc(1, n));
    return d;
}

void free_record(DEV_CNTL_S* d) {
    if (!d) return;
    if (d->attach_dp)
        for (int i = 0; i < d->dp_num; ++i) dp_cntl_free(&d->dp[i]);
    std::free(d);
}

void start_delete_timer(uint32_t ms) {
    TM_MSG_S* tm = get_gw_cntl()->tm_dev_delete;
    if (tm) cmmod_start_tm_msg(tm, ms, 0);
}

int number_or_numeric_text(const cJSON* v, int32_t* out) {
    if (cJSON_IsNumber(v)) {
        *out = v->valueint;
        return 0;
    }
    if (cJSON_IsString(v)) {
        *out = std::atoi(v->valuestring);
        return 0;
    }
    return -1;
}

}  // namespace

void dp_cntl_free(DP_CNTL_S* dp) {
    if (!dp) return;
    if (dp->dp_desc.type == DP_TYPE_OBJ && dp->dp_desc.prop_tp == PROP_STR) {
        std::free(dp->prop.prop_str.value);
        dp->prop.prop_str.value = nullptr;
    } else if (dp->dp_desc.type == DP_TYPE_OBJ && dp->dp_desc.prop_tp == PROP_ENUM && dp->prop.prop_enum.pp_enum) {
        for (int i = 0; i < dp->prop.prop_enum.cnt; ++i) std::free(dp->prop.prop_enum.pp_enum[i]);
        std::free(dp->prop.prop_enum.pp_enum);
        dp->prop.prop_enum.pp_enum = nullptr;
    }
}

int dp_cntl_from_schema(const cJSON* obj, DP_CNTL_S* dp, uint32_t* dev_passive) {
    std::memset(dp, 0, sizeof(*dp));
    dp->fw = 60;
    dp->lmt = 200;
    int32_t id = 0;
    if (number_or_numeric_text(cJSON_GetObjectItem(obj, "id"), &id) != 0) {
        PR_ERR("get id null");
        return -803;
    }
    dp->dp_desc.dp_id = static_cast<uint8_t>(id);
    const cJSON* mode = cJSON_GetObjectItem(obj, "mode");
    if (!cJSON_IsString(mode)) {
        PR_ERR("get mode null");
        return -803;
    }
    dp->dp_desc.mode = std::strcmp(mode->valuestring, "rw") == 0   ? DP_MODE_RW
                       : std::strcmp(mode->valuestring, "ro") == 0 ? DP_MODE_RO
                                                                   : DP_MODE_WR;
    if (cJSON_GetObjectItem(obj, "passive") && dev_passive) *dev_passive = 1;
    const cJSON* trig = cJSON_GetObjectItem(obj, "trigger");
    dp->dp_desc.trig_t = cJSON_IsString(trig) ? (std::strcmp(trig->valuestring, "pulse") == 0 ? 0 : 1) : 0;
    const cJSON* stat = cJSON_GetObjectItem(obj, "stat");
    dp->dp_desc.stat = cJSON_IsString(stat) ? (std::strcmp(stat->valuestring, "total") == 0 ? 2 : 1) : 0;
    const cJSON* type = cJSON_GetObjectItem(obj, "type");
    dp->dp_desc.type = !cJSON_IsString(type) || std::strcmp(type->valuestring, "obj") == 0 ? DP_TYPE_OBJ
                       : std::strcmp(type->valuestring, "raw") == 0                     ? DP_TYPE_RAW
                                                                                        : DP_TYPE_FILE;
    if (dp->dp_desc.type != DP_TYPE_OBJ) return 0;
    const cJSON* prop = cJSON_GetObjectItem(obj, "property");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("get property null");
        return -803;
    }
    const cJSON* ptype = cJSON_GetObjectItem(prop, "type");
    if (!cJSON_IsString(ptype)) {
        PR_ERR("get type null");
        return -803;
    }
    int tp = -1;
    for (const auto& t : kPropTypes)
        if (std::strcmp(ptype->valuestring, t.name) == 0) tp = t.tp;
    if (tp < 0) return -920;
    dp->dp_desc.prop_tp = static_cast<uint8_t>(tp);
    switch (tp) {
        case PROP_VALUE: {
            const cJSON* mx = cJSON_GetObjectItem(prop, "max");
            const cJSON* mn = cJSON_GetObjectItem(prop, "min");
            if (!cJSON_IsNumber(mx) || !cJSON_IsNumber(mn)) {
                PR_ERR("get property null");
                return -803;
            }
            dp->prop.prop_value.max = mx->valueint;
            dp->prop.prop_value.min = mn->valueint;
            const cJSON* sc = cJSON_GetObjectItem(prop, "scale");
            dp->prop.prop_value.scale = static_cast<int16_t>(cJSON_IsNumber(sc) ? sc->valueint : 0);
            break;
        }
        case PROP_STR:
        case PROP_BITMAP: {
            const cJSON* ml = cJSON_GetObjectItem(prop, "maxlen");
            if (!cJSON_IsNumber(ml) || ml->valueint < 0 || ml->valueint > 65535) {
                PR_ERR("get maxlen null");
                return -803;
            }
            if (tp == PROP_BITMAP) {
                dp->prop.prop_bitmap.max_len = ml->valueint;
                break;
            }
            dp->prop.prop_str.max_len = ml->valueint;
            dp->prop.prop_str.value = static_cast<char*>(std::calloc(1, static_cast<size_t>(ml->valueint) + 1));
            if (!dp->prop.prop_str.value) {
                PR_ERR("malloc error");
                return -3;
            }
            break;
        }
        case PROP_ENUM: {
            const cJSON* range = cJSON_GetObjectItem(prop, "range");
            if (!cJSON_IsArray(range)) {
                PR_ERR("get range null");
                return -803;
            }
            int n = cJSON_GetArraySize(range);
            if (n <= 0) {
                PR_ERR("get array size error");
                return -803;
            }
            dp->prop.prop_enum.pp_enum = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
            if (!dp->prop.prop_enum.pp_enum) return -3;
            dp->prop.prop_enum.cnt = n;
            for (int i = 0; i < n; ++i) {
                const cJSON* e = cJSON_GetArrayItem(range, i);
                if (!cJSON_IsString(e)) {
                    PR_ERR("get array null");
                    return -803;
                }
                dp->prop.prop_enum.pp_enum[i] = strdup(e->valuestring);
                if (!dp->prop.prop_enum.pp_enum[i]) return -3;
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

DEV_CNTL_S* __get_dev_cntl_unlock(const char* id) {
    GW_CNTL_S* g = get_gw_cntl();
    if (!id || !g->dev_map) return nullptr;
    void* v = nullptr;
    if (hash_map_get(g->dev_map, id, &v) != 0) return nullptr;
    auto* d = static_cast<DEV_CNTL_S*>(v);
    if (d->deleted) {
        PR_ERR("ERR dev is deleted.should not in hashmap. %s", id);
        return nullptr;
    }
    return d;
}

DEV_CNTL_S* get_dev_cntl_unlock(const char* id) {
    return __get_dev_cntl_unlock(id);
}

DEV_CNTL_S* get_dev_cntl(const char* id) {
    start_delete_timer(kDeleteAfterLookupMs);
    std::lock_guard<std::mutex> g(get_gw_cntl()->dev_lock);
    return __get_dev_cntl_unlock(id);
}

DEV_CNTL_S* get_gw_dev_cntl(void) {
    GW_CNTL_S* g = get_gw_cntl();
    if (g->gw_wsm.stat == GW_UNREGISTERED) return nullptr;
    char id[26];
    gw_get_dev_id_copy(id);
    return get_dev_cntl(id);
}

DP_CNTL_S* get_dev_dp_cntl(const char* id, uint8_t dpid) {
    GW_CNTL_S* g = get_gw_cntl();
    char own[26];
    if (!id) {
        gw_get_dev_id_copy(own);
        id = own;
    }
    std::lock_guard<std::mutex> lk(g->dev_lock);
    DEV_CNTL_S* d = __get_dev_cntl_unlock(id);
    if (!d || !d->attach_dp) return nullptr;
    for (int i = 0; i < d->dp_num; ++i)
        if (d->dp[i].dp_desc.dp_id == dpid) return &d->dp[i];
    return nullptr;
}

int __gw_lc_unbind_device_unlock(const char* id) {
    if (!id) {
        PR_ERR("Invalid Param");
        return -2;
    }
    GW_CNTL_S* g = get_gw_cntl();
    PR_DEBUG("unbind dev:%s", id);
    void* v = nullptr;
    if (!g->dev_map || hash_map_get(g->dev_map, id, &v) != 0) {
        PR_DEBUG("not find. curr dev num:%u", g->dev_num);
        return 0;
    }
    auto* d = static_cast<DEV_CNTL_S*>(v);
    if (d->deleted) {
        PR_DEBUG("device is already unbinded");
        return 0;
    }
    d->deleted = 1;
    start_delete_timer(kDeleteAfterUnbindMs);
    g->dev_num--;
    if (hash_map_remove(g->dev_map, d->dev_if.id, d) != 0) PR_ERR("hashmap remove fail dev_id:%s", id);
    PR_DEBUG("unbind ok.curr dev num:%u", g->dev_num);
    return 0;
}

int gw_lc_unbind_device(const char* id) {
    std::lock_guard<std::mutex> g(get_gw_cntl()->dev_lock);
    return __gw_lc_unbind_device_unlock(id);
}

int __gw_lc_bind_device(const DEV_DESC_IF_S* ddi, const char* schema) {
    if (!ddi || !schema) {
        PR_ERR("Invalid Param");
        return -2;
    }
    GW_CNTL_S* g = get_gw_cntl();
    // The schema array is walked as JSON, so braces inside names or enum texts count for nothing.
    cJSON* arr = cJSON_Parse(schema);
    int n = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
    if (!arr) {
        PR_ERR("cjson is NULL %.64s", schema);
        return -802;
    }
    if (n == 0 || n > kMaxDp) {
        PR_ERR("dp num parse invalid %d", n);
        cJSON_Delete(arr);
        return -929;
    }
    std::lock_guard<std::mutex> lk(g->dev_lock);
    DEV_CNTL_S* old = __get_dev_cntl_unlock(ddi->id);
    if (old && old->attach_dp) {
        PR_DEBUG("dev %s already bind and attach.Skip", ddi->id);
        cJSON_Delete(arr);
        return 0;
    }
    PR_DEBUG("dev %s bind schema", ddi->id);
    DEV_CNTL_S* d = alloc_record(static_cast<uint32_t>(n));
    if (!d) {
        PR_ERR("malloc fail dpnum %d", n);
        cJSON_Delete(arr);
        return -3;
    }
    d->dev_if = *ddi;
    if (old) {
        d->attach_dp = old->attach_dp;
        d->dev_passive = old->dev_passive;
        d->bind_time = old->bind_time;
    }
    d->dp_num = static_cast<uint8_t>(n);
    d->attach_dp = 1;  // the model below is owned by this record from here on
    int ret = 0;
    for (int i = 0; i < n && ret == 0; ++i) {
        cJSON* o = cJSON_GetArrayItem(arr, i);
        if (!cJSON_IsObject(o)) ret = -802;
        else ret = dp_cntl_from_schema(o, &d->dp[i], &d->dev_passive);
        if (ret != 0) d->dp_num = static_cast<uint8_t>(i + 1);
    }
    cJSON_Delete(arr);
    if (ret == 0 && old) __gw_lc_unbind_device_unlock(old->dev_if.id);
    if (ret == 0 && hash_map_put(g->dev_map, d->dev_if.id, d) != 0) {
        PR_ERR("hashmap put fail dev_id:%s", ddi->id);
        ret = -3;
    }
    if (ret != 0) {
        free_record(d);
        return ret;
    }
    uint32_t secs = 0;
    uni_get_system_time(&secs, nullptr);
    d->bind_time = secs;
    d->next = g->dev_list;
    g->dev_list = d;
    g->dev_num++;
    PR_DEBUG("Bind Dev Attach Success %s %u", d->dev_if.id, g->dev_num);
    return 0;
}

int __gw_lc_bind_dev_not_attach_dp(const DEV_DESC_IF_S* ddi) {
    if (!ddi) return -2;
    GW_CNTL_S* g = get_gw_cntl();
    std::lock_guard<std::mutex> lk(g->dev_lock);
    if (__get_dev_cntl_unlock(ddi->id)) {
        PR_DEBUG("dev %s Already In List. Return", ddi->id);
        return 0;
    }
    DEV_CNTL_S* d = alloc_record(0);
    if (!d) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    d->dev_if = *ddi;
    if (hash_map_put(g->dev_map, d->dev_if.id, d) != 0) {
        PR_ERR("hashmap put fail dev_id:%s", ddi->id);
        std::free(d);
        return -3;
    }
    d->next = g->dev_list;
    g->dev_list = d;
    g->dev_num++;
    PR_DEBUG("Bind Dev No Attach Success %s %u", d->dev_if.id, g->dev_num);
    return 0;
}

int gw_lc_bind_device_pk(const DEV_DESC_IF_S* ddi, int with_dp) {
    if (!ddi) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (!with_dp) return __gw_lc_bind_dev_not_attach_dp(ddi);
    char* schema = nullptr;
    int r = wd_dev_schema_read(ddi->s_id, &schema);
    if (r != 0) {
        PR_ERR("dev %s read schema fails", ddi->id);
        return r;
    }
    r = __gw_lc_bind_device(ddi, schema);
    std::free(schema);
    return r;
}

int __gw_single_dev_bind(void) {
    GW_CNTL_S* g = get_gw_cntl();
    DEV_DESC_IF_S d{};
    gw_cntl_rec_lock();
    std::memcpy(d.id, g->gw_if.id, sizeof(d.id));
    std::memcpy(d.sw_ver, g->gw_if.sw_ver, sizeof(d.sw_ver));
    std::memcpy(d.s_id, g->gw_if.s_id, sizeof(d.s_id));
    std::memcpy(d.pk, g->gw_if.product_key, sizeof(d.pk));
    d.tp = g->gw_if.tp;
    uint8_t stat = g->gw_wsm.stat;
    gw_cntl_rec_unlock();
    d.bind = 1;
    return gw_lc_bind_device_pk(&d, stat == GW_REGISTERED ? 0 : 1);
}

void __tmm_dev_delete(TM_MSG_S*) {
    GW_CNTL_S* g = get_gw_cntl();
    PR_DEBUG("dev delete -->>");
    std::lock_guard<std::mutex> lk(g->dev_lock);
    DEV_CNTL_S** pp = &g->dev_list;
    while (*pp) {
        DEV_CNTL_S* d = *pp;
        if (d->deleted) {
            *pp = d->next;
            free_record(d);
        } else {
            pp = &d->next;
        }
    }
    PR_DEBUG("dev delete <<--");
}
