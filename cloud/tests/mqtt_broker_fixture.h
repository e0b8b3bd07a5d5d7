// Test peers for the MQTT client: a real mosquitto broker started on a free loopback port, and
// a scripted broker for faults a real one does not make.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/free_port.h"

extern char** environ;

namespace gwtest {

// A free port below the kernel's ephemeral range, so a broker killed and started again finds
// its port still free.
inline uint16_t free_port() {
  return port_below_ephemeral(SOCK_STREAM);
}

inline bool port_open(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

template <class F>
bool wait_until(F f, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Servers the tests started; whatever is still running when the process exits is stopped, so
// no broker outlives its test binary.
inline std::vector<pid_t>& live_children() {
  static std::vector<pid_t>* v = [] {
    auto* p = new std::vector<pid_t>;
    std::atexit([] {
      for (pid_t c : live_children()) kill(c, SIGKILL);
    });
    return p;
  }();
  return *v;
}

inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  live_children().push_back(pid);
  return pid;
}

// Starts a server that a test may stop (SIGSTOP) and continue. In the test's process group a
// stopped server would not stay stopped: when that group loses its last parent in the session (the
// shell that started the tests in the background ends), the kernel sends SIGHUP and SIGCONT to all
// of it if one of its processes is stopped, and a broker a test had stopped ran on. So the server
// gets a group of its own; since a Ctrl-C no longer reaches it there, it gets SIGKILL when the
// thread that started it ends.
inline pid_t spawn_server(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == parent) execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  live_children().push_back(pid);
  return pid;
}

// The state letter of a process ('T' stopped), 0 when it is gone.
inline char proc_state(pid_t pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* end = strrchr(buf, ')');  // the command name may hold anything
  return end && end[1] == ' ' ? end[2] : 0;
}

inline void forget(pid_t pid) {
  auto& live = live_children();
  for (auto it = live.begin(); it != live.end(); ++it)
    if (*it == pid) {
      live.erase(it);
      return;
    }
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  forget(pid);
  kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  pid = -1;
}

// mosquitto with the device's user and password, an ACL, and a "cloud" user for the tests.
struct Mosquitto {
  std::string dir;
  uint16_t port = 0;
  pid_t pid = -1;

  Mosquitto(const std::string& dev_id, const std::string& dev_pw,
            const std::string& cloud_pw = "cloudpw") {
    char tmpl[] = "/tmp/gw_mosq_XXXXXX";
    dir = mkdtemp(tmpl);
    std::string pw = dir + "/pw";
    run({"mosquitto_passwd", "-b", "-c", pw, dev_id, dev_pw});
    run({"mosquitto_passwd", "-b", pw, "cloud", cloud_pw});
    FILE* f = fopen((dir + "/acl").c_str(), "w");
    fprintf(f,
            "user %s\ntopic read smart/device/in/%s\ntopic read /av/d/%s\ntopic read d/w/%s\n"
            "topic write smart/device/out/%s\ntopic write log/+/%s\ntopic write /av/moto/+/d/%s\n\n"
            "user cloud\ntopic readwrite #\n",
            dev_id.c_str(), dev_id.c_str(), dev_id.c_str(), dev_id.c_str(), dev_id.c_str(),
            dev_id.c_str(), dev_id.c_str());
    fclose(f);
    // A free port can be taken by another process before the broker binds it: try again.
    for (int attempt = 0; attempt < 5; attempt++) {
      port = free_port();
      f = fopen((dir + "/mosq.conf").c_str(), "w");
      fprintf(f,
              "user root\nper_listener_settings false\nallow_anonymous false\npassword_file "
              "%s\nacl_file %s/acl\n"
              "persistence false\nlog_dest file %s/mosq.log\nlog_type all\nlistener %u 127.0.0.1\n",
              pw.c_str(), dir.c_str(), dir.c_str(), port);
      fclose(f);
      if (start()) break;
      stop(pid);
    }
  }
  ~Mosquitto() {
    stop(pid);
    run({"rm", "-rf", dir});
  }
  // True once the broker listens. The port answering is not enough: when another process took
  // it meanwhile (two tests that picked the same free port at once), it answers for that process
  // until this broker has failed to bind and ended, and the test would talk to another test's
  // broker. The broker's own log says it runs once its listener is bound.
  bool start() {
    const size_t before = runs();
    pid = spawn_server({"mosquitto", "-c", dir + "/mosq.conf"});
    int st = 0;
    bool ended = false;
    wait_until([&] { return runs() > before || (ended = waitpid(pid, &st, WNOHANG) == pid); },
               10000);
    if (ended) {
      forget(pid);
      pid = -1;
      return false;
    }
    return runs() > before && port_open(port);
  }
  // How often the log says "mosquitto version V running": once a start.
  size_t runs() {
    const std::string s = log();
    size_t n = 0;
    for (size_t at = s.find(" running\n"); at != std::string::npos;
         at = s.find(" running\n", at + 1))
      n++;
    return n;
  }
  void kill_broker() { stop(pid); }
  // A stalled broker: the process stops, so nothing it owes (PUBACK, delivery) is sent until
  // it continues; the kernel still takes what the clients write. Returns once it has stopped
  // (the signal takes effect when the broker next runs).
  void pause() {
    kill(pid, SIGSTOP);
    wait_until([&] { return proc_state(pid) == 'T'; }, 10000);
  }
  void resume() { kill(pid, SIGCONT); }
  std::string log() {
    std::string s;
    FILE* f = fopen((dir + "/mosq.log").c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  static void run(const std::vector<std::string>& args) {
    pid_t p = spawn(args);
    int st = 0;
    if (p > 0) {
      waitpid(p, &st, 0);
      forget(p);
    }
  }
};

// A broker whose every connection is handed to a script on its own thread.
struct ScriptedBroker {
  int lfd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread th;
  std::vector<std::thread> conns;
  std::function<void(int fd, int n)> script;

  explicit ScriptedBroker(std::function<void(int fd, int n)> s) : script(std::move(s)) {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, (sockaddr*)&sa, sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(lfd, (sockaddr*)&sa, &l);
    port = ntohs(sa.sin_port);
    listen(lfd, 8);
    th = std::thread([this] {
      while (!stopping) {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        int n = ++connections;
        conns.emplace_back([this, fd, n] {
          script(fd, n);
          close(fd);
        });
      }
    });
  }
  ~ScriptedBroker() {
    stopping = true;
    th.join();
    for (auto& t : conns) t.join();
    close(lfd);
  }
  // Reads one whole MQTT packet; empty on close, or when no packet began within ms. A packet
  // begun is read to its end even past ms: dropping its first bytes would leave the rest of the
  // stream misread (a thread starved between two bytes on a loaded machine did so).
  std::vector<uint8_t> read_packet(int fd, int ms = 5000) {
    std::vector<uint8_t> p;
    auto need = [&]() -> size_t {
      if (p.size() < 2) return 2;
      size_t mult = 1, len = 0, i = 1;
      for (; i < p.size() && i < 5; i++) {
        len += (p[i] & 0x7F) * mult;
        mult *= 128;
        if (!(p[i] & 0x80)) return 1 + i + len;
      }
      return p.size() + 1;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (p.size() < need()) {
      if (stopping || (p.empty() && std::chrono::steady_clock::now() > end)) return {};
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      uint8_t b;
      if (recv(fd, &b, 1, 0) != 1) return {};
      p.push_back(b);
    }
    return p;
  }
  static void send_bytes(int fd, const std::vector<uint8_t>& b) {
    send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // Holds the connection open until the peer closes it or the broker stops.
  void hold(int fd) {
    while (!stopping) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      uint8_t b[256];
      if (recv(fd, b, sizeof b, 0) <= 0) return;
    }
  }
};

}  // namespace gwtest
