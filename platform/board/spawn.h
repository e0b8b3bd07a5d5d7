// Real programs of the host (Debian's busybox applets, iproute2) started from an argument vector,
// never through a shell.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace plat {

// Runs argv (looked up on PATH) and waits for it; its exit status (128 + signal when a signal
// ended it), or -1 when it cannot be started. With out, standard output is kept (at most
// max_out bytes, the rest is read and dropped); otherwise it goes to the gateway's own output.
int spawn_wait(const std::vector<std::string>& argv, std::string* out = nullptr,
               size_t max_out = 64 * 1024);

// Starts argv without waiting ("program &"); its pid, or -1. The board reaps it later.
pid_t spawn_background(const std::vector<std::string>& argv);

// Collects background programs that ended, and, when the gateway is the first process of its
// own PID namespace, the daemons that the namespace handed to it.
void spawn_reap();

}  // namespace plat
