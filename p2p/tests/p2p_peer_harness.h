// Test harness for real peers: free ports, child processes, coturn, packet capture, loop running.
#pragma once
#include <sys/types.h>
#include <uv.h>

#include <functional>
#include <string>
#include <vector>

namespace p2ptest {

int free_udp_port(const char *ip = "127.0.0.1");

// A child process started with an argument vector; stopped and reaped on destruction.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }
    bool start(const std::vector<std::string> &argv, const std::string &log_path, const std::string &netns = "");
    void stop(int sig = 15);
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// coturn on loopback (or inside a namespace) with long-term credentials dev:secret, realm test.local.
struct Coturn {
    Child proc;
    int port = 0;
    std::string log;
    bool start(const std::string &ip = "127.0.0.1", const std::string &netns = "",
               const std::vector<std::string> &extra = {});
};

// Runs the loop until pred() holds or ms have passed; true when pred() held.
bool run_until(uv_loop_t *loop, const std::function<bool()> &pred, int ms);

bool have_program(const char *path);

}  // namespace p2ptest
