// The store's fixed key list and whole-file writes (internal to the settings store).
#pragma once
#include <string>

constexpr const char* SETTINGS_DIR = "/DeviceInfo/vexo.cfgs";

// Only keys of this list are ever files of the store.
bool SettingsKeyKnown(const char* key);
std::string SettingsKeyPath(const char* key);
// Writes the bytes to the key's file through a temporary file and a rename; 0 or -1.
int SettingsWriteFile(const char* key, const void* data, size_t len);
