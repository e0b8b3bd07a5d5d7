// The store's primitives and the setter and getter of every key.
#include "core/settings/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/core_hooks.h"
#include "core/log/app_log.h"
#include "core/settings/app_settings.h"
#include "platform/device_root.h"

// Keeps camera settings as one small text file for each key and mirrors some of them in
// gAppSettings for code that needs the value without a file read. A setter writes its file through
// cfg_write_int or cfg_write_str, which end in SettingsWriteFile. A getter reads the file again,
// and for mirrored keys also refreshes the copy in memory, so the file is what survives a restart.
// LoadAppSettings fills part of that copy by calling getters.
APP_SETTINGS_S gAppSettings;

namespace {

// Both the reader and the writer refuse a name that is not in this list, so a new setting needs an
// entry here first. The strings are the file names on disk, and a setter or getter must spell its
// key exactly as here, "vexo_human_fliter" included.
constexpr const char* kKeys[] = {
    "vexo_sleep_mode",       "vexo_light_onoff",    "vexo_flip_onoff",   "vexo_watermark_onoff",
    "vexo_wdr_onoff",        "vexo_night_mode",     "vexo_alarm_on_off", "vexo_alarm_sen",
    "alarm_zone_on_off",     "vexo_human_fliter",   "alarm_zone",        "alarm_zone_cloud",
    "vexo_sd_record_on_off", "vexo_sd_record_mode", "vexo_blub_on_off",
};

// Reads the first line of a key's file (without its line end); false when missing.
bool read_first_line(const char* key, char* buf, int size) {
  if (!SettingsKeyKnown(key) || size <= 0) return false;
  FILE* f = std::fopen(SettingsKeyPath(key).c_str(), "r");
  if (!f) return false;
  buf[0] = '\0';
  // An empty file still counts as present: the buffer becomes an empty string and the result is
  // true. read_int_or then gives 0, not its `missing` value.
  if (!std::fgets(buf, size, f)) buf[0] = '\0';
  std::fclose(f);
  buf[std::strcspn(buf, "\r\n")] = '\0';
  return true;
}

int read_int_or(const char* key, int missing) {
  char line[64];
  if (!read_first_line(key, line, sizeof line)) return missing;
  return std::atoi(line);
}

}  // namespace

bool SettingsKeyKnown(const char* key) {
  if (!key) return false;
  for (const char* k : kKeys)
    if (std::strcmp(k, key) == 0) return true;
  return false;
}

std::string SettingsKeyPath(const char* key) {
  // The key is joined to the directory unchecked, so the read and write paths call
  // SettingsKeyKnown before they come here.
  return plat::device_path(SETTINGS_DIR) + "/" + key;
}

int SettingsWriteFile(const char* key, const void* data, size_t len) {
  if (!SettingsKeyKnown(key)) {
    std::printf("settings: key refused\n");
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(plat::device_path(SETTINGS_DIR), ec);
  const std::string path = SettingsKeyPath(key);
  // The temporary file lies in the same directory as the target, so the rename stays within one
  // file system and swaps the whole file at once. A reader finds the old contents or the new, not
  // half of them.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A short write counts as a failure, which keeps a truncated value from replacing the old one.
  bool ok = ::write(fd, data, len) == static_cast<ssize_t>(len);
  // fsync stands before `&& ok` so that it runs even after a failed write. It has to come before
  // the rename, or a power cut could leave the key's name on data that never reached the storage.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int cfg_write_int(const char* key, int value) {
  // The longest value, "-2147483648" with its line feed and terminator, takes 13 bytes, so
  // snprintf does not cut it and n is the true length.
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d\n", value);
  return SettingsWriteFile(key, text, static_cast<size_t>(n));
}

int cfg_read_int(const char* key) {
  char line[64];
  if (!read_first_line(key, line, sizeof line)) {
    std::printf("open fail.\r\n");
    return 0;
  }
  return std::atoi(line);
}

// The text is stored exactly as given, as one line: no shell ever sees it.
int cfg_write_str(const char* key, const char* text) {
  if (!text) return -1;
  // Only the first 255 bytes are kept; longer text is cut without an error.
  std::string line(text, strnlen(text, 255));
  // Reading stops at the first line end, so a break inside the text would lose the rest: "a\nb" is
  // stored as "a b".
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  return SettingsWriteFile(key, line.data(), line.size());
}

int cfg_read_str(const char* key, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // A missing key leaves the buffer an empty string. The result is 0 in that case too, so a caller
  // can judge only by the text.
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (!read_first_line(key, buffer, size)) std::printf("open fail.\r\n");
  return 0;
}

void IPC_APP_set_sleep_mode(int on) {
  cfg_write_int("vexo_sleep_mode", on);
}
int IPC_APP_get_sleep_mode(void) {
  return cfg_read_int("vexo_sleep_mode");
}
void IPC_APP_set_light_onoff(int on) {
  cfg_write_int("vexo_light_onoff", on);
}
int IPC_APP_get_light_onoff(void) {
  return cfg_read_int("vexo_light_onoff");
}

void IPC_APP_set_flip_onoff(int on) {
  std::printf("set flip_on_off:%d \r\n", on);
  cfg_write_int("vexo_flip_onoff", on);
}
int IPC_APP_get_flip_onoff(void) {
  int v = cfg_read_int("vexo_flip_onoff");
  std::printf("curr flip_on_off:%d \r\n", v);
  return v;
}

void IPC_APP_set_watermark_onoff(int on) {
  std::printf("set watermark_on_off:%d \r\n", on);
  gAppSettings.WatermarkOnOff.store(on);
  cfg_write_int("vexo_watermark_onoff", on);
}
int IPC_APP_get_watermark_onoff(void) {
  int v = read_int_or("vexo_watermark_onoff", 1);  // the time stamp is on until switched off
  gAppSettings.WatermarkOnOff.store(v);
  std::printf("curr watermark_on_off:%d \r\n", v);
  return v;
}

void IPC_APP_set_wdr_onoff(int on) {
  std::printf("set wdr_on_off:%d \r\n", on);
  cfg_write_int("vexo_wdr_onoff", on);
}
int IPC_APP_get_wdr_onoff(void) {
  return cfg_read_int("vexo_wdr_onoff");
}

void IPC_APP_set_night_mode(const char* mode) {
  if (!mode) return;
  std::printf("set night_mode:%s \r\n", mode);
  cfg_write_str("vexo_night_mode", mode);
}
const char* IPC_APP_get_night_mode(void) {
  // Holds three characters and the terminator, so longer stored text comes back cut. The pointer
  // stays the thread's own buffer, and the next call on the same thread overwrites it.
  thread_local char buf[4];
  cfg_read_str("vexo_night_mode", buf, sizeof buf);
  return buf;
}

void IPC_APP_set_alarm_onoff(int on) {
  std::printf("set alarm_on_off:%d \r\n", on);
  gAppSettings.AlarmOnOff.store(static_cast<uint8_t>(on));
  cfg_write_int("vexo_alarm_on_off", on);
}
int IPC_APP_get_alarm_onoff(void) {
  int v = cfg_read_int("vexo_alarm_on_off");
  gAppSettings.AlarmOnOff.store(static_cast<uint8_t>(v));
  return v;
}

// Looks for the digits in the order 0, 1, 2 anywhere in the text, so "21" gives level 1, not 2.
// Null or text without such a digit falls back to level 0. The log shows the level plus one: level
// 1 prints as 2.
void IPC_APP_set_alarm_sensitivity(const char* text) {
  int level = -1;
  for (char c : {'0', '1', '2'}) {
    if (text && std::strchr(text, c)) {
      level = c - '0';
      break;
    }
  }
  if (level >= 0)
    ALOG_ERR("%c", '1' + level);
  else
    level = 0;
  gAppSettings.AlarmSensitivity.store(static_cast<uint8_t>(level));
  const char digits[2] = {static_cast<char>('0' + level), '\0'};
  cfg_write_str("vexo_alarm_sen", digits);
  core_hook::MotionDetectSetSensitivity(static_cast<int8_t>(level));
}
const char* IPC_APP_get_alarm_sensitivity(void) {
  thread_local char buf[4];
  cfg_read_str("vexo_alarm_sen", buf, sizeof buf);
  return buf;
}

void IPC_APP_set_alarm_zone_onoff(int on) {
  std::printf("set alarm_zone_onoff:%d \r\n", on);
  gAppSettings.ZoneOnOff.store(on);
  // The hook gets no argument, so the new switch value is put in gAppSettings before the call.
  core_hook::MotionDetectSetZone();
  cfg_write_int("alarm_zone_on_off", on);
}
int IPC_APP_get_alarm_zone_onoff(void) {
  int v = cfg_read_int("alarm_zone_on_off");
  gAppSettings.ZoneOnOff.store(v);
  return v;
}

int IPC_APP_set_human_filter(int on) {
  gAppSettings.HumanFilter.store(on);
  cfg_write_int("vexo_human_fliter", on);
  // Reading the file back returns what is really stored. If the write failed, the old value comes
  // back and also replaces the one just put in gAppSettings.
  return IPC_APP_get_human_filter();
}
int IPC_APP_get_human_filter(void) {
  int v = cfg_read_int("vexo_human_fliter");
  gAppSettings.HumanFilter.store(v);
  return v;
}

void IPC_APP_set_sd_record_onoff(int on) {
  std::printf("set sd_record_on_off:%d \r\n", on);
  gAppSettings.SdRecordOnOff.store(static_cast<uint8_t>(on));
  cfg_write_int("vexo_sd_record_on_off", on);
}
int IPC_APP_get_sd_record_onoff(void) {
  int v = cfg_read_int("vexo_sd_record_on_off");
  gAppSettings.SdRecordOnOff.store(static_cast<uint8_t>(v));
  // This getter also acts: a stored 0, or a missing file, which reads as 0, asks the hook to stop
  // a running recording.
  if (v == 0) core_hook::StopRecordIfActive();
  return v;
}

void IPC_APP_set_sd_record_mode(int mode) {
  std::printf("set sd_record_mode:%d \r\n", mode);
  gAppSettings.SdRecordMode.store(mode);
  cfg_write_int("vexo_sd_record_mode", mode);
}
int IPC_APP_get_sd_record_mode(void) {
  int v = cfg_read_int("vexo_sd_record_mode");
  gAppSettings.SdRecordMode.store(v);
  std::printf("curr sd_record_mode:%d \r\n", v);
  return v;
}

void IPC_APP_set_blub_onoff(int on) {
  std::printf("set blub_on_off:%d \r\n", on);
  cfg_write_int("vexo_blub_on_off", on);
}
int IPC_APP_get_blub_onoff(void) {
  int v = cfg_read_int("vexo_blub_on_off");
  std::printf("curr blub_on_off:%d \r\n", v);
  return v;
}

// The results are dropped because the getters are called for what they put in gAppSettings.
// Reading the SD record switch can also call the StopRecordIfActive hook, here as elsewhere.
void LoadAppSettings(void) {
  IPC_APP_get_alarm_onoff();
  IPC_APP_get_sd_record_onoff();
  IPC_APP_get_watermark_onoff();
}
