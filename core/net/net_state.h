// The network state that the network manager and the Wi-Fi layer share, and the one call through
// which both run outside programs.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct NET_STATE_S {
  // Held by a supervision pass and by a station connect.
  std::mutex mu;
  std::atomic<uint8_t> wired{0};         // 1 while the wired link is the device's network
  std::atomic<int32_t> mode{2};          // 2 station, 3 soft access point
  std::atomic<int32_t> sta_status{6};    // 6 connected with an address, 4 scanning
  std::atomic<uint8_t> dhcp_done{1};     // a DHCP request followed the last association
  std::atomic<int32_t> pass_counter{0};  // supervision passes that prefer the other medium
  std::atomic<uint8_t> sniffer_used{0};  // the sniffer ran since the last station connect
  // Credentials and the access point's name.
  std::mutex text_mu;
  std::string sta_ssid, sta_passwd, ap_ssid, ap_passwd;
  // The supervision thread.
  std::atomic<bool> stop{false};
  std::mutex thread_mu;
  std::thread thread;
};

NET_STATE_S& NetState(void);
// Tests: stops the supervision thread and puts every word back to its start value.
void NetStateReset(void);

// Runs an outside program (logged "Exec Cmd:..."); its exit status, -1 when it cannot run.
int ExecCmd(const std::vector<std::string>& argv);
// The same with "&": started, not waited for.
int ExecCmdBackground(const std::vector<std::string>& argv);
