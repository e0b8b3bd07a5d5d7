// Test harness for real peers: free ports, child processes, coturn, packet capture, loop running.
#pragma once
#include <sys/types.h>
#include <uv.h>

#include <functional>
#include <string>
#include <vector>

namespace p2ptest {

int free_udp_port(const char* ip = "127.0.0.1");

// A path in this test process's scratch folder under /tmp, removed when the process ends.
std::string scratch_path(const std::string& name);

// A child process started with an argument vector; stopped and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  bool start(const std::vector<std::string>& argv, const std::string& log_path,
             const std::string& netns = "");
  void stop(int sig = 15);
  // Waits up to ms for the child to end by itself: its exit status, or -1 (still running, or
  // ended by a signal).
  int wait_exit(int ms);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// coturn on loopback (or inside a namespace) with long-term credentials dev:secret, realm
// test.local.
struct Coturn {
  Child proc;
  int port = 0;
  std::string log;
  // On loopback the port is chosen free and then taken by coturn: another process can take it
  // in between, so a start whose listener cannot bind is tried again on another port.
  bool start(const std::string& ip = "127.0.0.1", const std::string& netns = "",
             const std::vector<std::string>& extra = {});

 private:
  enum class Up { kYes, kPortTaken, kNo };
  Up start_on(int p, const std::string& ip, const std::string& netns,
              const std::vector<std::string>& extra);
};

// Runs the loop until pred() holds or ms have passed; true when pred() held.
bool run_until(uv_loop_t* loop, const std::function<bool()>& pred, int ms);

bool have_program(const char* path);

}  // namespace p2ptest

namespace p2ptest {

// A child process spoken to in lines over its standard input and output.
class LinePeer {
 public:
  LinePeer() = default;
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;
  ~LinePeer();
  bool start(const std::vector<std::string>& argv, const std::string& stderr_path);
  void write_line(const std::string& line);
  // Returns complete lines read so far without waiting.
  std::vector<std::string> poll_lines();
  void close_input();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// Network namespaces with veth links for tests, named per process, removed on destruction.
class NetLab {
 public:
  // Names start with tag (each engineer's tests keep their own).
  explicit NetLab(const std::string& tag = "p2pt");
  ~NetLab();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Adds a namespace (loopback up); returns its full name.
  std::string add(const std::string& name);
  // Links two namespaces with a veth pair and gives each end an address ("198.18.1.1/24").
  bool link(const std::string& ns_a, const std::string& if_a, const std::string& addr_a,
            const std::string& ns_b, const std::string& if_b, const std::string& addr_b);
  bool run(const std::string& ns, const std::vector<std::string>& argv);
  bool run_input(const std::string& ns, const std::vector<std::string>& argv,
                 const std::string& input);

 private:
  bool ok_ = false;
  std::string why_;
  std::string prefix_;
  std::vector<std::string> names_;
};

// Moves the calling thread into namespace ns; false when it cannot.
bool enter_netns(const std::string& ns);
// Runs fn on a thread whose network namespace is ns; returns when fn has returned.
void run_in_netns(const std::string& ns, const std::function<void()>& fn);

}  // namespace p2ptest
