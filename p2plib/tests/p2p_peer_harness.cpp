/*
 * Starts the outside programs that the peer-to-peer tests talk to, builds network namespaces for
 * them, and runs a libuv loop until a condition holds. A Child is forked with its output going to
 * a log file, and Coturn reads that log to learn whether its server is ready or lost its port.
 * LinePeer instead keeps pipes to its process and exchanges text lines with it. NetLab creates
 * namespaces through the ip command; the full names it returns are what its other methods, Coturn
 * and run_in_netns expect.
 */
#include "p2p_peer_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "p2p_test_util.h"
#include "p2plib/base/misc_net.h"
#include "platform/tests/exec_args.h"
#include "platform/tests/scratch_dir.h"

namespace p2ptest {

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so another process can take the port before the caller uses
// it. Returns 0 if the address cannot be bound.
int free_udp_port(const char* ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string scratch_path(const std::string& name) {
  // The folder is made on the first call and shared by the whole process, so names must differ
  // between users.
  static const std::string dir = gwtest::scratch_dir("p2p_test");
  return dir + "/" + name;
}

// True means only that the fork worked. A program that cannot be executed shows up later, through
// its exit or its log.
bool Child::start(const std::vector<std::string>& argv, const std::string& log_path,
                  const std::string& netns) {
  std::vector<std::string> full;
  if (!netns.empty()) full = {"/usr/sbin/ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  // The argument list is built before the fork, because a child forked from a threaded process
  // should not allocate memory before it executes the new program.
  const gwtest::ExecArgs exec_args(std::move(full));
  pid_ = fork();
  if (pid_ == 0) {
    // Truncating drops the output of an earlier run, which Coturn would otherwise take for the new
    // server's ready line.
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    exec_args.exec();
  }
  return pid_ > 0;
}

// Sends the signal, polls for about 3 s (300 times 10 ms) and then kills. Setting pid_ to -1 once
// the child is reaped makes a second stop do nothing instead of signalling a process that reuses
// the number.
void Child::stop(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  for (int i = 0; i < 300; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Returns -1 on timeout, on death by a signal and when there is no child. After a timeout pid_ is
// kept, so stop can still end the process. With ms at 0 the child is checked once.
int Child::wait_exit(int ms) {
  for (int waited = 0; pid_ > 0 && waited <= ms; waited += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool Coturn::start(const std::string& ip, const std::string& netns,
                   const std::vector<std::string>& extra) {
  // A namespace has its own ports, so the fixed one is used there without retries. On the shared
  // host a free port can be lost before coturn binds it, so up to five ports are tried, and only
  // for that failure.
  if (!netns.empty()) return start_on(3478, ip, netns, extra) == Up::kYes;
  for (int attempt = 0; attempt < 5; attempt++) {
    const Up up = start_on(free_udp_port(ip.c_str()), ip, netns, extra);
    if (up != Up::kPortTaken) return up == Up::kYes;
  }
  return false;
}

Coturn::Up Coturn::start_on(int p, const std::string& ip, const std::string& netns,
                            const std::vector<std::string>& extra) {
  port = p;
  const std::string name = "coturn_" + std::to_string(port);
  log = scratch_path(name + ".log");
  // Spreads the relay ports of test processes running side by side. Process 12345 gives 145, so
  // its range is 55500 to 55599; the highest possible range ends at 60999.
  const int relay_base = 41000 + (getpid() % 200) * 100;
  std::vector<std::string> argv = {"/usr/bin/turnserver",
                                   "-n",
                                   "--no-cli",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--no-tcp",
                                   "--listening-ip=" + ip,
                                   "--listening-port=" + std::to_string(port),
                                   "--relay-ip=" + ip,
                                   "--min-port=" + std::to_string(relay_base),
                                   "--max-port=" + std::to_string(relay_base + 99),
                                   "--lt-cred-mech",
                                   "--user=dev:secret",
                                   "--realm=test.local",
                                   "--fingerprint",
                                   "--allow-loopback-peers",
                                   "--log-file=stdout",
                                   "--pidfile=" + scratch_path(name + ".pid")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!proc.start(argv, log, netns)) return Up::kNo;
  // Ready once it prints that its listeners are up; coturn keeps trying a port it cannot bind,
  // so that line is read as a lost race for the port. Bounded for a hang: a loaded machine takes
  // seconds.
  for (int i = 0; i < 1200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FILE* f = fopen(log.c_str(), "r");
    if (!f) continue;
    char buf[65536];
    // Each round reads the log again from its start, up to 65535 bytes, leaving one byte for the
    // terminator that strstr needs.
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // Tested before the ready line, so a log that holds both counts as a lost port. The process is
    // then killed, as the next attempt starts another one on a new port.
    if (strstr(buf, "Cannot bind DTLS/UDP listener socket")) {
      proc.stop(SIGKILL);
      return Up::kPortTaken;
    }
    if (strstr(buf, "Total General servers")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return Up::kYes;
    }
  }
  return Up::kNo;
}

bool run_until(uv_loop_t* loop, const std::function<bool()>& pred, int ms) {
  uv_timer_t tick;
  uv_timer_init(loop, &tick);
  // UV_RUN_ONCE blocks until something happens. This timer wakes it every 5 ms so that the
  // predicate and the deadline are checked even on an idle loop.
  uv_timer_start(
      &tick, [](uv_timer_t*) {}, 5, 5);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A condition that already holds returns true without waiting, even when ms is 0.
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < end) {
    uv_run(loop, UV_RUN_ONCE);
    ok = pred();
  }
  uv_timer_stop(&tick);
  uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
  // The timer lives on this stack frame and uv_close finishes only in a later loop pass, so that
  // pass has to run before returning.
  uv_run(loop, UV_RUN_NOWAIT);
  return ok;
}

bool have_program(const char* path) {
  return access(path, X_OK) == 0;
}

}  // namespace p2ptest

#include <sched.h>
#include <sys/wait.h>

#include <thread>

namespace p2ptest {

namespace {
// Gives the exit code, or -1 if the program did not exit normally. Without input the program gets
// an empty string.
int run_argv(const std::vector<std::string>& argv, const std::string* input = nullptr) {
  int st = 0;
  run_program(argv, input ? *input : std::string(), &st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

NetLab::NetLab(const std::string& tag) {
  // The process number keeps the namespaces of parallel runs apart.
  prefix_ = tag + std::to_string(getpid() % 100000) + "_";
  if (geteuid() != 0) {
    why_ = "network namespaces need root";
    return;
  }
  if (!have_program("/usr/sbin/ip")) {
    why_ = "iproute2 is not installed";
    return;
  }
  // Being root is not enough inside some containers, so a namespace is created as a trial. It
  // joins names_ and is deleted with the others.
  const std::string probe = add("probe");
  ok_ = !probe.empty();
  if (!ok_) why_ = "ip netns add failed (no privilege for namespaces here)";
}

NetLab::~NetLab() {
  for (const auto& n : names_) run_argv({"/usr/sbin/ip", "netns", "del", n});
}

// Returns the prefixed name, or an empty string when the namespace cannot be created.
std::string NetLab::add(const std::string& name) {
  const std::string full = prefix_ + name;
  run_argv({"/usr/sbin/ip", "netns", "del", full});  // left over from a crashed run
  if (run_argv({"/usr/sbin/ip", "netns", "add", full}) != 0) return "";
  names_.push_back(full);
  // In a new namespace the loopback interface starts out down.
  run({full}, {"/usr/sbin/ip", "link", "set", "lo", "up"});
  return full;
}

bool NetLab::link(const std::string& ns_a, const std::string& if_a, const std::string& addr_a,
                  const std::string& ns_b, const std::string& if_b, const std::string& addr_b) {
  // Both ends are created directly inside their namespaces, so names such as eth0 cannot clash
  // with an interface of the host.
  if (run_argv({"/usr/sbin/ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name",
                if_b, "netns", ns_b}) != 0)
    return false;
  if (!(run(ns_a, {"/usr/sbin/ip", "addr", "add", addr_a, "dev", if_a}) &&
        run(ns_a, {"/usr/sbin/ip", "link", "set", if_a, "up"}) &&
        run(ns_b, {"/usr/sbin/ip", "addr", "add", addr_b, "dev", if_b}) &&
        run(ns_b, {"/usr/sbin/ip", "link", "set", if_b, "up"})))
    return false;
  // The carrier comes up a moment later; until then the address is not listed as usable.
  for (int i = 0; i < 300; i++) {
    const std::string a = run_program(
        {"/usr/sbin/ip", "netns", "exec", ns_a, "/usr/sbin/ip", "-o", "link", "show", "dev", if_a},
        "");
    const std::string b = run_program(
        {"/usr/sbin/ip", "netns", "exec", ns_b, "/usr/sbin/ip", "-o", "link", "show", "dev", if_b},
        "");
    // Both ends must report a carrier. The wait allows 300 rounds with 10 ms pauses, plus the time
    // the ip commands take, before link fails.
    if (a.find("LOWER_UP") != std::string::npos && b.find("LOWER_UP") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool NetLab::run(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_argv(full) == 0;
}

bool NetLab::run_input(const std::string& ns, const std::vector<std::string>& argv,
                       const std::string& input) {
  std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_argv(full, &input) == 0;
}

bool enter_netns(const std::string& ns) {
  const std::string path = "/var/run/netns/" + ns;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // setns moves only the calling thread, and the descriptor is no longer needed once the thread
  // has joined the namespace.
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// A separate thread does the work so that the caller stays in its own namespace. The join lets fn
// capture the caller's locals by reference. If the namespace cannot be entered fn is not run,
// which the caller sees only from its results.
void run_in_netns(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    if (enter_netns(ns)) fn();
  });
  t.join();
}

}  // namespace p2ptest

#include <poll.h>

namespace p2ptest {

LinePeer::~LinePeer() {
  // Input is closed first, so a peer that reads to the end of its input can finish by itself
  // before the signal arrives.
  close_input();
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A peer cleans up on SIGTERM (the browser viewer closes Chromium and removes its profile
    // from the temporary folder), which takes seconds on a loaded machine; a kill leaves it behind.
    for (int i = 0; i < 1500 && waitpid(pid_, nullptr, WNOHANG) != pid_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool LinePeer::start(const std::vector<std::string>& argv, const std::string& stderr_path) {
  signal(SIGPIPE, SIG_IGN);  // a peer that died must not take the test with it
  const gwtest::ExecArgs exec_args(argv);
  // Close-on-exec: a child another test thread starts meanwhile must not hold this peer's input
  // open (the peer would never see it end). dup2 clears the flag on the child's own copies.
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    gwtest::child_fd(to_child[0], 0);
    gwtest::child_fd(from_child[1], 1);
    const int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    exec_args.exec();
  }
  // The parent drops the child's ends. If it kept the write end of the output pipe, reading would
  // not reach end of file after the peer exits.
  close(to_child[0]);
  close(from_child[1]);
  if (pid_ < 0) {
    close(to_child[1]);
    close(from_child[0]);
    return false;
  }
  in_ = to_child[1];
  out_ = from_child[0];
  // Non-blocking, so poll_lines returns at once when the peer has written nothing.
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  return true;
}

// Adds the newline itself, so line should not contain one. After close_input the line is dropped.
void LinePeer::write_line(const std::string& line) {
  const std::string l = line + "\n";
  if (in_ >= 0 && write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
  }
}

// Takes whatever is available and returns only complete lines, without their newline. If "ab\ncd"
// arrives, "ab" is returned and "cd" waits in pending_ for the rest of its line.
std::vector<std::string> LinePeer::poll_lines() {
  char buf[4096];
  ssize_t n;
  while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) pending_.append(buf, n);
  std::vector<std::string> lines;
  size_t pos;
  while ((pos = pending_.find('\n')) != std::string::npos) {
    lines.push_back(pending_.substr(0, pos));
    pending_.erase(0, pos + 1);
  }
  return lines;
}

// Gives the peer an end of input. Resetting in_ makes repeated calls harmless, and the destructor
// relies on that.
void LinePeer::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

}  // namespace p2ptest
