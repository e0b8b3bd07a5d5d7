// The board's control socket: one text command per connection, the reply, then close.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/board/board.h"
#include "platform/board/board_state.h"
#include "platform/board/radio.h"
#include "platform/board/sd_card.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

namespace plat {
namespace board_internal {
namespace {

constexpr size_t kMaxCommand = 512;
// Connections a press keeps until the press is over; past them a press that would wait is refused.
constexpr size_t kMaxWaits = 16;
constexpr int kPollMs = 200;
constexpr int kResetPollMs = 100;  // while a press of the key waits: a reset ends it early

struct Release {
  uint64_t at_ms;
  int what;     // 0, 1 doors; 2 key
  int fd = -1;  // the connection of a press that waits for its end ("wait"), answered then
};

struct Control {
  std::mutex mu;
  bool running = false;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::string path;
  std::vector<Release> releases;  // only the control thread touches it
  std::function<std::string(const std::string&)> app_query;
};

Control& control() {
  static Control c;
  return c;
}

std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", v[i]);
    s += b;
  }
  return s;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits += c;
    else if (c != ' ' && c != ':' && c != ',')
      return false;
  }
  if (digits.empty() || digits.size() % 2 || digits.size() > 512) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}

int input_id(const std::string& w) {
  if (w == "door1") return 0;
  if (w == "door2") return 1;
  if (w == "key") return 2;
  return -1;
}

void set_input(int id, bool pressed) {
  if (id == 2)
    board_press_key(pressed);
  else
    board_press_door(id, pressed);
}

// The answer a waiting press gets when its press is over; the connection ends with it.
void answer(int& fd, const char* text) {
  if (fd < 0) return;
  // The tool may have gone (killed): the press ends all the same, the answer goes nowhere.
  ::send(fd, text, std::strlen(text), MSG_NOSIGNAL);
  ::close(fd);
  fd = -1;
}

size_t waiting(const Control& c) {
  return static_cast<size_t>(std::count_if(c.releases.begin(), c.releases.end(),
                                           [](const Release& r) { return r.fd >= 0; }));
}

// A refusal that names the word it could not use, then how the command goes.
std::string refuse(const std::string& word, const char* what, const char* usage) {
  if (word.empty()) return std::string("error: ") + what + " is missing: " + usage + "\n";
  return "error: \"" + word + "\" is not " + what + ": " + usage + "\n";
}

std::string outputs_json() {
  uint8_t sr = board_shift_register();
  auto bit = [sr](int b) { return (sr >> b) & 1; };
  char out[512];
  std::snprintf(out, sizeof out,
                "{\"relay\":%d,\"chime\":%d,\"speaker_on\":%d,\"lock1\":%d,\"lock2\":%d,\"led0\":%"
                "d,\"led1\":%d,"
                "\"led2\":%d,\"video_power1\":%d,\"video_power2\":%d,\"camera_door1\":%d,\"shift_"
                "register\":\"0x%02x\","
                "\"door_select\":%d,\"adc\":%d}\n",
                board_gpio_level(78), board_gpio_level(79), board_gpio_level(16) == 0 ? 1 : 0,
                bit(5), bit(7), bit(2), bit(1), bit(0), bit(3), bit(4), bit(6), sr,
                board_gpio_level(46), board_adc_value());
  return out;
}

std::string app_query(Control& c, const std::string& what) {
  std::function<std::string(const std::string&)> q;
  {
    std::lock_guard lock(c.mu);
    q = c.app_query;
  }
  return q ? q(what) : std::string("error: the application is not up\n");
}

std::string sd_status_json() {
  const BOARD_SD_S sd = board_sd_status();
  BOARD_STATFS_S st{};
  uint64_t total = 0, free_kib = 0;
  if (sd.mounted && board_statfs("/mnt/sdcard", &st) == 0) {
    total = st.blocks * st.block_size / 1024;
    free_kib = st.avail_blocks * st.block_size / 1024;
  }
  char out[512];
  std::snprintf(out, sizeof out,
                "{\"inserted\":%d,\"write_protected\":%d,\"formatted\":%d,\"mounted\":%d,"
                "\"read_only\":%d,\"total_kib\":%llu,\"free_kib\":%llu,\"folder\":\"%s\"}\n",
                sd.inserted, sd.write_protected, sd.formatted, sd.mounted, sd.read_only,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(free_kib),
                board_sd_folder().c_str());
  return out;
}

constexpr const char* kSdUsage =
    "sd [insert [ro]|remove|ro|rw|blank|full|free MIB|auto|days YYYYMM|files YYYYMMDD|play "
    "YYYYMMDD HHMMSS [S]|stop]";

// sd [insert [ro]|remove|ro|rw|blank|full|free <MiB>|auto]: the card slot; the listing and
// playback words go to the application.
std::string sd_command(Control& c, const std::string& line, const std::vector<std::string>& w) {
  if (w.size() == 1) {
    std::string app = app_query(c, "sd");
    return sd_status_json() + (app.rfind("error", 0) == 0 ? "" : app);
  }
  const std::string& sub = w[1];
  if (sub == "days" || sub == "files" || sub == "play" || sub == "stop")
    return app_query(c, line.substr(line.find_first_not_of(" \t")));
  const size_t most = sub == "insert" || sub == "free" ? 3 : 2;
  if (w.size() > most) return refuse(w[most], "a word this command takes", kSdUsage);
  if (sub == "insert") {
    if (w.size() == 3 && w[2] != "ro") return refuse(w[2], "\"ro\"", kSdUsage);
    if (board_sd_insert(w.size() == 3) != 0) return "error: a card is in the slot\n";
    return "ok\n";
  }
  if (sub == "remove") return board_sd_remove() == 0 ? "ok\n" : "error: the slot is empty\n";
  if (sub == "ro" || sub == "rw") {
    board_sd_set_write_protect(sub == "ro");
    return "ok\n";
  }
  if (sub == "blank") {
    board_sd_set_formatted(false);
    return "ok\n";
  }
  if (sub == "full" || sub == "auto") {
    board_sd_set_free_kib(sub == "full" ? 0 : -1);
    return "ok\n";
  }
  if (sub == "free") {
    int mib = -1;
    if (w.size() < 3 || !board_control_number(w[2], 0, 1 << 30, &mib))
      return refuse(w.size() < 3 ? "" : w[2], "a free space in MiB (0 or more)", kSdUsage);
    board_sd_set_free_kib(static_cast<long long>(mib) * 1024);
    return "ok\n";
  }
  return refuse(sub, "an sd command", kSdUsage);
}

// press door1|door2|key [MS [wait]], release door1|door2|key. With "wait" the answer comes when
// the press is over: at its release, or, for the key, once the reset its hold starts has begun
// ("ok: the gateway is resetting"). The board releases at MS whether or not anyone still waits.
std::string press(Control& c, const std::vector<std::string>& w, int fd, bool* kept) {
  constexpr const char* usage = "press door1|door2|key [MS [wait]] | release door1|door2|key";
  const std::string& cmd = w[0];
  const size_t n = w.size();
  const int id = n >= 2 ? input_id(w[1]) : -1;
  if (id < 0) return refuse(n >= 2 ? w[1] : "", "door1, door2 or key", usage);
  int ms = 0;
  const bool wait = cmd == "press" && n == 4 && w[3] == "wait";
  if (n > (cmd == "press" ? (wait ? 4u : 3u) : 2u))
    return refuse(w.back(), "a word this command takes", usage);
  if (n >= 3 && !board_control_number(w[2], 0, 600000, &ms))
    return refuse(w[2], "a time held in ms (0 to 600000)", usage);
  if (wait && ms > 0 && waiting(c) >= kMaxWaits)
    return "error: " + std::to_string(kMaxWaits) +
           " presses wait for their end already: try again once one is over\n";
  set_input(id, cmd == "press");
  // Released: every press of it is over. Pressed again: the finger stays until this press's end,
  // so no release an earlier press set cuts it short; their waits end with it.
  const uint64_t end = ms > 0 ? now_ms() + static_cast<uint64_t>(ms) : UINT64_MAX;
  for (auto it = c.releases.begin(); it != c.releases.end();) {
    if (it->what != id) {
      ++it;
    } else if (cmd == "release" || it->fd < 0) {
      answer(it->fd, "ok\n");
      it = c.releases.erase(it);
    } else {
      (it++)->at_ms = end;
    }
  }
  if (cmd == "release") return "ok\n";
  if (ms > 0) {
    c.releases.push_back({end, id, wait ? fd : -1});
    *kept = wait;
  }
  return *kept ? "" : "ok\n";
}

// Each command takes its words whole or not at all: a value it cannot use is refused with the
// word named, and nothing changes (a press with a bad time would hold the button for good). A
// press that waits keeps the connection (kept): its answer comes later.
std::string handle(Control& c, const std::string& line, int fd, bool* kept) {
  std::vector<std::string> w;
  if (!board_control_words(line, w)) return "error: a quote is left open\n";
  const std::string cmd = w.empty() ? "" : w[0];
  const size_t n = w.size();
  if (cmd == "press" || cmd == "release") return press(c, w, fd, kept);
  if ((cmd == "outputs" || cmd == "events" || cmd == "state") && n > 1)
    return refuse(w[1], "a word this command takes", cmd.c_str());
  if (cmd == "outputs") return outputs_json();
  if (cmd == "adc") {
    constexpr const char* usage = "adc 0-1023|auto";
    int v = -1;
    if (n != 2 || (w[1] != "auto" && w[1] != "-1" && !board_control_number(w[1], 0, 1023, &v)))
      return refuse(n >= 2 ? w.back() : "", "an ADC reading (0 to 1023, or auto)", usage);
    board_set_adc(v);
    return "ok\n";
  }
  if (cmd == "bus") {
    const std::string sub = n >= 2 ? w[1] : "";
    if (sub == "send") {
      std::vector<uint8_t> bytes;
      const size_t at = line.find("send");
      if (!parse_hex(line.substr(at + 4), bytes)) return "error: bus send <hex bytes>\n";
      board_bus_inject(bytes);
      return "ok\n";
    }
    if ((sub == "sent" || sub == "clear") && n == 2) {
      if (sub == "clear") {
        board_bus_clear_sent();
        return "ok\n";
      }
      std::string s;
      for (auto& f : board_bus_sent()) s += hex(f) + "\n";
      return s;
    }
    return "error: bus send <hex bytes>|sent|clear\n";
  }
  if (cmd == "rx") {
    constexpr const char* usage = "rx lock 0|1 | rx format 0..3 [25|30|50|60] [0..3]";
    const std::string sub = n >= 2 ? w[1] : "";
    if (sub == "lock") {
      if (n != 3 || (w[2] != "0" && w[2] != "1"))
        return refuse(n >= 3 ? w.back() : "", "0 or 1", usage);
      board_receiver_set_lock(w[2] == "1");
      return "ok\n";
    }
    if (sub == "format") {
      int res = -1, rate = 25, subst = 0;
      if (n > 5) return refuse(w[5], "a word this command takes", usage);
      if (n < 3 || !board_control_number(w[2], 0, 3, &res))
        return refuse(n >= 3 ? w[2] : "", "a resolution (0 to 3)", usage);
      if (n >= 4 && (!board_control_number(w[3], 25, 60, &rate) ||
                     (rate != 25 && rate != 30 && rate != 50 && rate != 60)))
        return refuse(w[3], "a frame rate (25, 30, 50 or 60)", usage);
      if (n == 5 && !board_control_number(w[4], 0, 3, &subst))
        return refuse(w[4], "a sub-format (0 to 3)", usage);
      board_receiver_set_format(res, rate, subst);
      return "ok\n";
    }
    return refuse(sub, "lock or format", usage);
  }
  if (cmd == "wifi" || cmd == "eth") return radio_control(line);
  if (cmd == "events") {
    std::string s;
    for (auto& e : board_events()) s += std::to_string(e.ms) + " " + e.what + "\n";
    return s;
  }
  if (cmd == "sd") return sd_command(c, line, w);
  // query reset: "begun" from the moment a reset is under way until the gateway is gone; what
  // is asked of the cloud state meanwhile waits for the gateway that comes back.
  if (cmd == "query") {
    if (n != 2 || (w[1] != "cloud" && w[1] != "state" && w[1] != "sd" && w[1] != "reset"))
      return refuse(n >= 2 ? w.back() : "", "cloud, state, sd or reset",
                    "query cloud|state|sd|reset");
    return app_query(c, w[1]);
  }
  // provision <ssid> <password|-> <token>: what the phone hands over in access-point
  // provisioning; the application reads its words (a quoted SSID keeps its blanks).
  if (cmd == "state") return app_query(c, "state");
  if (cmd == "provision") return app_query(c, line.substr(line.find_first_not_of(" \t")));
  return "error: unknown command \"" + cmd +
         "\" (press, release, outputs, adc, bus, rx, events, state, query, provision, wifi, eth, "
         "sd)\n";
}

void serve(Control& c, int fd) {
  std::string line;
  char buf[256];
  for (int tries = 0;
       tries < 50 && line.find('\n') == std::string::npos && line.size() < kMaxCommand; ++tries) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  bool kept = false;
  std::string reply =
      line.size() >= kMaxCommand ? "error: command too long\n" : handle(c, line, fd, &kept);
  if (kept) return;
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t w = ::write(fd, reply.data() + off, reply.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

// A hold of the key long enough starts the gateway's reset, which ends the program before the
// release: the press that waits is over once the reset has begun.
void end_key_waits_on_reset(Control& c, int* timeout) {
  if (std::none_of(c.releases.begin(), c.releases.end(),
                   [](const Release& r) { return r.what == 2 && r.fd >= 0; }))
    return;
  *timeout = std::min(*timeout, kResetPollMs);
  if (app_query(c, "reset") != "begun\n") return;
  for (Release& r : c.releases)
    if (r.what == 2) answer(r.fd, "ok: the gateway is resetting\n");
}

void loop() {
  Control& c = control();
  for (;;) {
    int listener, wake;
    {
      std::lock_guard lock(c.mu);
      if (!c.running) return;
      listener = c.listener;
      wake = c.wake[0];
    }
    uint64_t now = now_ms();
    int timeout = kPollMs;
    for (auto it = c.releases.begin(); it != c.releases.end();) {
      if (it->at_ms <= now) {
        set_input(it->what, false);
        answer(it->fd, "ok\n");
        it = c.releases.erase(it);
      } else {
        // A press held until its release (no time) has no end here.
        timeout = static_cast<int>(std::min<uint64_t>(timeout, it->at_ms - now));
        ++it;
      }
    }
    end_key_waits_on_reset(c, &timeout);
    pollfd fds[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(fds, 2, timeout) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && owner_peer(fd, "control socket")) serve(c, fd);
    }
  }
}

}  // namespace

int control_start() {
  Control& c = control();
  std::lock_guard lock(c.mu);
  if (c.running) return 0;
  c.path = device_path("/run/board.sock");
  std::error_code ec;
  std::filesystem::create_directories(device_path("/run"), ec);
  const int l = owner_listen(c.path, SOCK_STREAM | SOCK_CLOEXEC, "control socket");
  if (l < 0) return -1;
  if (pipe2(c.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("board: control socket");
    ::close(l);
    return -1;
  }
  c.listener = l;
  c.running = true;
  if (thread_start(&c.thread, "board control", loop) != 0) {
    c.running = false;
    for (int* fd : {&c.listener, &c.wake[0], &c.wake[1]}) {
      ::close(*fd);
      *fd = -1;
    }
    std::filesystem::remove(c.path, ec);
    return -1;
  }
  return 0;
}

void control_stop() {
  Control& c = control();
  std::thread t;
  {
    std::lock_guard lock(c.mu);
    if (!c.running) return;
    c.running = false;
    t.swap(c.thread);
    if (::write(c.wake[1], "x", 1) < 0) {
    }
  }
  if (t.joinable()) t.join();
  std::lock_guard lock(c.mu);
  for (int* fd : {&c.listener, &c.wake[0], &c.wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (Release& r : c.releases) answer(r.fd, "error: the board stopped\n");
  c.releases.clear();
  std::error_code ec;
  std::filesystem::remove(c.path, ec);
}

}  // namespace board_internal

bool board_control_words(const std::string& line, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          if (line[i + 1] == 'x' && i + 3 < line.size() &&
              std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
              std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
            w += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
            continue;
          }
          w += line[++i];
          continue;
        }
        w += line[i];
      }
      if (i >= line.size()) return false;  // no closing quote
      ++i;
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    }
    out.push_back(w);
  }
  return true;
}

bool board_control_number(const std::string& word, int lo, int hi, int* out) {
  int v = 0;
  const char* end = word.data() + word.size();
  auto [at, ec] = std::from_chars(word.data(), end, v);
  if (word.empty() || ec != std::errc() || at != end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string board_control_socket_path() {
  return device_path("/run/board.sock");
}

void board_set_app_query(std::function<std::string(const std::string& what)> fn) {
  auto& c = board_internal::control();
  std::lock_guard lock(c.mu);
  c.app_query = std::move(fn);
}

}  // namespace plat
