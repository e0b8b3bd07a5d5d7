// The gateway's entry point. Start-up steps are added here as their subsystems land.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device_root.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) plat::set_device_root(argv[++i]);
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("\33[32m[main] gateway starting, device root %s\n\33[0m", plat::device_root().c_str());
  std::printf("\33[31m[main] start-up steps not built yet: all\n\33[0m");
  std::fflush(stdout);
  while (!g_stop) sleep(1);
  return 0;
}
