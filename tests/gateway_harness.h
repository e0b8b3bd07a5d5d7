// Running the gateway binary in tests: a child process on a temporary device root, its output
// in a file, and the emulated board's control socket.
#pragma once
#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tests/exec_args.h"

namespace gwh {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A number of the cloud double's ready file (<cloud dir>/double.json), such as "ctl_port"; 0
// while the file or the number is missing.
inline int DoubleNumber(const std::string& cloud_dir, const char* key) {
  cJSON* j = cJSON_Parse(ReadFile(cloud_dir + "/double.json").c_str());
  const cJSON* v = j ? cJSON_GetObjectItem(j, key) : nullptr;
  const int n = cJSON_IsNumber(v) ? v->valueint : 0;
  cJSON_Delete(j);
  return n;
}

// Writes the devices the cloud double knows (one UUID:AUTHKEY) to <dir>/devices, for its
// --device-file; returns the file's path.
inline std::string DeviceFile(const std::string& dir, const std::string& device) {
  const std::string path = dir + "/devices";
  std::ofstream(path) << device << "\n";
  return path;
}

// Writes the binding token the cloud double accepts to <dir>/tokens, for its --token-file;
// returns the file's path.
inline std::string TokenFile(const std::string& dir, const std::string& token) {
  const std::string path = dir + "/tokens";
  std::ofstream(path) << token << "\n";
  return path;
}

// The settings every gateway a test starts on the host's network gets, unless env names them:
// LAN listeners on free ports (another gateway on this host may hold the device's) and LAN
// broadcasts kept on this machine.
inline std::vector<std::string> HostNetEnv(std::vector<std::string> env = {}) {
  for (const char* d :
       {"GW_LAN_TCP_PORT=0", "GW_LAN_AP_PORT=0", "GW_LAN_BROADCAST_ADDR=127.255.255.255"}) {
    const std::string name = std::string(d).substr(0, std::string(d).find('=') + 1);
    bool given = false;
    for (const auto& e : env) given = given || e.rfind(name, 0) == 0;
    if (!given) env.push_back(d);
  }
  return env;
}

// Starts argv[0] with its output appended to `out` and `env` ("NAME=value") added to its
// environment; the child dies with the test.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& out,
                   const std::vector<std::string>& env = {}) {
  const gwtest::ExecArgs exec_args(argv, env);
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own: a child a test stops (SIGSTOP) stays stopped, where in the test's group
    // the kernel continues it whenever that group is left without a parent in its session (the
    // shell that started the tests ending meanwhile). It dies with the test all the same.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    exec_args.exec();
  }
  return pid;
}

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The rises (true) and falls (false) of lock1, bit 5 of the shift register, among the board's
// events (lines "<ms> 595 0x<value>") after `since` ms, lock1 being off then.
inline std::vector<std::pair<long, bool>> Lock1Edges(const std::string& events, long since) {
  std::vector<std::pair<long, bool>> edges;
  std::istringstream in(events);
  bool level = false;
  for (std::string line; std::getline(in, line);) {
    long ms;
    char what[16];
    unsigned v;
    if (std::sscanf(line.c_str(), "%ld %15s 0x%x", &ms, what, &v) != 3 ||
        std::string(what) != "595")
      continue;
    const bool bit = (v & 0x20) != 0;
    if (ms > since && bit != level) edges.emplace_back(ms, bit);
    level = bit;
  }
  return edges;
}

// The time of the board's last event (ms), or -1.
inline long LastEventMs(const std::string& events) {
  long last = -1, ms;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);)
    if (std::sscanf(line.c_str(), "%ld", &ms) == 1) last = ms;
  return last;
}

// SIGTERM, then SIGKILL if the process has not ended within 10 s.
inline void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

// One command on the board's control socket under `root`; the reply, or "" when nobody listens.
inline std::string BoardControl(const std::string& root, const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = root + "/run/board.sock";
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// The one header line the cloud double of `cloud_dir` asks for on its control port, as it wrote
// it to <cloud_dir>/control.header (mode 0600); "" when it cannot be read.
inline std::string DoubleAuthHeader(const std::string& cloud_dir) {
  std::string text = ReadFile(cloud_dir + "/control.header");
  return text.substr(0, text.find_first_of("\r\n"));
}

// A plain HTTP GET on 127.0.0.1:port, with one more header line when given; the body, or "" on
// any failure.
inline std::string HttpGet(int port, const std::string& path, const std::string& header = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                          (header.empty() ? "" : header + "\r\n") + "\r\n";
  if (::write(fd, req.data(), req.size()) < 0) {
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// A loopback TCP port nobody listens on right now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace gwh
