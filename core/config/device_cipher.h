// Ciphers around the stored credentials ("device.bin", DES-CBC) and spare AES-128-CBC helpers.
#pragma once
#include <cstdint>

constexpr int DEVICE_INFO_BLOCK = 64;
constexpr const char* DEVICE_INFO_IV = "pbnkudvy";

// The credentials file's 8-byte key is a setting: the built-in value unless configured
// (GW_DEVICE_BIN_KEY, 16 hex digits, or SetDeviceInfoKey).
void SetDeviceInfoKey(const uint8_t key[8]);
// 1 on success, 0 on failure (the library refused or a bad length).
int DecryptDeviceInfo(const uint8_t* in, uint8_t* out, int length);
int EncryptDeviceInfo(const uint8_t* in, uint8_t* out, int length);
int AesCbcEncrypt(const uint8_t* in, const uint8_t* key, uint8_t* out, int length);
int AesCbcDecrypt(const uint8_t* in, const uint8_t* key, uint8_t* out, int length);
// Reads "device.bin": two blocks, the UUID and the AUTHKEY, each a NUL-terminated string.
// 0 on success; the values are never logged.
int ReadDeviceBin(char* uuid, int uuid_size, char* authkey, int authkey_size);
