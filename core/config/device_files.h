// The device's small files under "/DeviceInfo" and "/etc": room address, push delay, door names.
#pragma once
#include <cstdint>

constexpr const char* ROOM_INFO_PATH = "/DeviceInfo/RoomInfo.conf";
constexpr const char* PUSH_INFO_PATH = "/DeviceInfo/PushInfo.conf";
constexpr const char* CHANNEL_CONF_PATH = "/DeviceInfo/Channel.conf";
constexpr const char* MAC_CONF_PATH = "/DeviceInfo/mac.conf";
constexpr const char* DEVICE_CONF_PATH = "/DeviceInfo/device.conf";
constexpr const char* DEVICE_BIN_PATH = "/DeviceInfo/device.bin";
constexpr const char* FW_CONF_PATH = "/etc/Fw.conf";
constexpr const char* FW_VERSION = "1.2.11";

// Door names: 30 characters at most, cut on a UTF-8 character boundary.
constexpr int CHANNEL_NAME_SIZE = 31;
extern char gChannelName[2][CHANNEL_NAME_SIZE];

int RoomInfoExists(void);
int WriteRoomInfo(int address);
int ReadRoomInfo(int32_t* address);
int WritePushInfo(int delay);      // 0, or -1 when the file cannot be written
int ReadPushInfo(int32_t* delay);  // 0 when read; a missing file gives 100 (and writes it)
void LoadChannelConf(void);
// Renames a door (0 or 1) and rewrites "Channel.conf"; 0 or -1.
int SetChannelName(int door, const char* name);
int WriteFwVersion(void);
// Copies at most size - 1 bytes of text, never splitting a UTF-8 character.
void CopyUtf8Cut(char* out, int size, const char* in);
