// The network manager: the MAC address, the wired link or the Wi-Fi module at start, the
// configuration of the access point's and the station's daemons, and the supervision that
// reboots when the other medium has become the better one.
#pragma once
#include <cstdint>
#include <string>

// Network bring-up at start; the supervision thread's creation result (0).
int hwl_bnw_station_conn(void);
// 1 when a line of "lsusb" contains the first module's USB id ("8065"), else 0.
int DetectWifiModule(void);
// Sets eth0's MAC address from "/DeviceInfo/mac.conf", making a random one when it holds zeros.
void InitMacAddress(void);
// Writes the access point's and its DHCP server's configuration and starts both; the last
// command's status (0 when a file cannot be written).
int StartSoftAp(void);
// Writes "/etc/wpa.conf" (mode 0600) and starts the supplicant; 0, or -1 when the credentials
// are refused or the file cannot be written.
int StartWpaSupplicant(const char* ssid, const char* passwd);

void SaveStationInfo(const char* ssid, const char* passwd);
std::string GetStationSsid(void);
std::string GetStationPasswd(void);
std::string GetApSsid(void);

// 1 while the device runs on its wired port.
uint8_t IsWiredNetwork(void);
// 1 when "iwconfig wlan0" shows an ESSID.
int GetWifiEssid(void);
// The association check of one supervision pass.
void CheckWifiStatus(void);
// Whether the supplicant holds a network whose router refused the passphrase.
bool StationKeyRefused(void);
// eth0's link: 1 up, 0 down, -1 when it cannot be asked.
int GetEthLinkState(void);
// eth0's IPv4 address as text (16 bytes out); 0 or -1. Nothing calls it.
int GetLocalIp(char* ip);
// A station connect of an older interface: logs and refuses (-1). Nothing calls it.
int hwl_bnw_set_station_connect(const char* ssid, const char* passwd);

// One supervision pass (the thread runs one a second, holding the network mutex).
void NetStatusPass(void);
void* NetStatusDetThread(void* arg);
