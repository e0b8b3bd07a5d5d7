// The emulated board's state record, shared by its device models (board internal).
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/board/board.h"

namespace plat::board_internal {

struct Pr2000Model {
  uint8_t page = 0;
  uint8_t pointer = 0;
  std::array<std::array<uint8_t, 256>, 2> regs{};
  uint8_t status = 0x0B;  // page 0 register 0: locked, 1920x1080 at 25 frames
  bool locked = true;
  std::vector<REG_WRITE_S> writes;
};

struct Pcf8563Model {
  std::array<uint8_t, 16> regs{};
  uint8_t pointer = 0;
  int64_t base = 0;      // the chip's time (seconds, broken down as UTC) when it last started
  uint64_t base_ms = 0;  // monotonic ms of that start
  bool stopped = false;
};

struct BoardState {
  std::mutex mu;
  bool door[2] = {false, false};
  bool key = false;
  int adc_override = -1;
  uint8_t shadow = 0;
  std::array<uint8_t, 3> config{};
  std::map<int, int> gpio;  // exported pins and their levels
  std::set<std::string> absent;
  std::set<std::pair<int, int>> i2c_fail;
  std::deque<BOARD_EVENT_S> events;
  Pr2000Model rx;
  Pcf8563Model rtc;
  std::map<int, std::string> handles;  // open device handles
  int next_handle = 100;
};

BoardState& state();
uint64_t now_ms();
void note(BoardState& s, std::string what);  // with s.mu held
void rtc_init(Pcf8563Model& m);

// Intercom bus hub (uart_bus.cpp) and control socket (control_socket.cpp).
int bus_start();
void bus_stop();
int control_start();
void control_stop();

// Their Unix sockets, for the user the gateway runs as alone (owner_socket.cpp). owner_listen:
// a listening socket (type as socket(2) takes it) at path, replacing what is there; -1 when it
// cannot be made (said). owner_peer: true when the peer of an accepted connection runs as this
// user; another user's is closed, with a log line.
int owner_listen(const std::string& path, int type, const char* what);
bool owner_peer(int fd, const char* what);

// The outside programs that act on the SD-card slot (sd_card.cpp); each returns its exit status.
int sd_mount(const std::vector<std::string>& argv);
int sd_umount(const std::vector<std::string>& argv);
int sd_mkfs(const std::vector<std::string>& argv);

}  // namespace plat::board_internal
