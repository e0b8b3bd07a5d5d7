// The alarm zone: JSON from the phone, clamped into the picture, stored exactly as given.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/settings/app_settings.h"
#include "core/settings/settings_store.h"

namespace {

constexpr int kMaxRegions = 7;
// Room for 256 characters and the NUL; setter and getter share this limit.
constexpr size_t kZoneBuffer = 257;

// Returns false for a missing or non-numeric member and leaves out unchanged, so callers must not
// use out then.
bool member_int(const cJSON* obj, const char* name, int& out) {
  const cJSON* v = cJSON_GetObjectItem(obj, name);
  if (!cJSON_IsNumber(v)) return false;
  out = v->valueint;
  return true;
}

// Percentages of the picture: each within 0..100 and the region inside it.
void clamp_region(int& pos, int& len) {
  // The position is clamped first because it sets the limit for the length: 90 and 30 become 90
  // and 10, while 120 and 5 become 100 and 0.
  pos = std::clamp(pos, 0, 100);
  len = std::clamp(len, 0, 100 - pos);
}

}  // namespace

int IPC_APP_set_alarm_zone_draw(const char* json) {
  if (!json) return -1;
  std::printf("%s %d set alarm_zone_set:%s \r\n", __func__, __LINE__, json);
  cJSON* root = cJSON_Parse(json);
  if (!root) {
    const char* err = cJSON_GetErrorPtr();
    std::printf("%s %d step error %s\n", __func__, __LINE__, err ? err : "");
    return -1;
  }
  int num = 0;
  if (!member_int(root, "num", num)) {
    std::printf("%s %d step error\n", __func__, __LINE__);
    cJSON_Delete(root);
    return -1;
  }
  // Accepts 0 to 6 regions. With 0 the loop is skipped, so the zone fields keep their values while
  // the text is still saved.
  if (num >= kMaxRegions || num < 0) {
    std::printf("#####error zone num too big[%d]\n", num);
    cJSON_Delete(root);
    return -1;
  }
  std::printf("%s %d step num[%d]\n", __func__, __LINE__, num);
  for (int i = 0; i < num; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "region%d", i);
    const cJSON* r = cJSON_GetObjectItem(root, name);
    int x, y, xl, yl;
    if (!cJSON_IsObject(r) || !member_int(r, "x", x) || !member_int(r, "y", y) ||
        !member_int(r, "xlen", xl) || !member_int(r, "ylen", yl)) {
      std::printf("#####[%s][%d]error\n", __func__, __LINE__);
      cJSON_Delete(root);
      return -1;
    }
    std::printf("#####[%s][%d][%d,%d,%d,%d]\n", __func__, __LINE__, x, y, xl, yl);
    clamp_region(x, xl);
    clamp_region(y, yl);
    // There is one set of zone fields, so with several regions the last one stays. The casts lose
    // nothing after clamping to 0..100.
    gAppSettings.ZoneX.store(static_cast<uint8_t>(x));
    gAppSettings.ZoneY.store(static_cast<uint8_t>(y));
    gAppSettings.ZoneXLen.store(static_cast<uint8_t>(xl));
    gAppSettings.ZoneYLen.store(static_cast<uint8_t>(yl));
  }
  cJSON_Delete(root);
  // The exact text with its NUL byte; a longer text than the getter can hold is refused.
  const size_t len = std::strlen(json);
  if (len + 1 > kZoneBuffer) {
    std::printf("#####error zone text too long[%zu]\n", len);
    return -1;
  }
  // The unclamped text is what gets saved; clamping affects only the fields in gAppSettings.
  if (SettingsWriteFile("alarm_zone", json, len + 1) != 0) return -1;
  return cfg_write_str("alarm_zone_cloud", json);
}

// The pointer refers to a per-thread buffer: the caller must not free it, and the next call on the
// same thread overwrites it.
const char* IPC_APP_get_alarm_zone_draw(void) {
  thread_local char zone[kZoneBuffer];
  std::memset(zone, 0, sizeof zone);
  if (FILE* f = std::fopen(SettingsKeyPath("alarm_zone").c_str(), "rb")) {
    std::fread(zone, 1, kZoneBuffer - 1, f);  // always leaves the terminating NUL
    std::fclose(f);
    if (zone[0]) {
      char copy[kZoneBuffer];
      std::memcpy(copy, zone, sizeof copy);
      // Reading therefore has side effects: a non-empty saved text goes through the setter again,
      // which refreshes the zone fields and writes both keys back.
      IPC_APP_set_alarm_zone_draw(copy);
    }
  }
  cfg_read_str("alarm_zone_cloud", zone, 256);
  return zone;
}
