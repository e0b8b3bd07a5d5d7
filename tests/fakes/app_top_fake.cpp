// Weak stand-ins for the parts of the application's top not built yet (peer-to-peer events);
// each logs "fake: <name>" once and records its arguments.
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/p2p/p2p_events.h"
#include "tests/fakes/app_top_fake.h"

#define WEAK __attribute__((weak))

namespace {
// Never destroyed: detached threads of the code under test may still record while the process
// exits.
std::mutex& g_mu = *new std::mutex;
std::vector<std::string>& g_calls = *new std::vector<std::string>;
std::set<std::string>& g_logged = *new std::set<std::string>;

void record(const char* name, const std::string& args = "") {
  std::lock_guard lock(g_mu);
  if (g_logged.insert(name).second) std::printf("fake: %s\n", name);
  g_calls.push_back(std::string(name) + "(" + args + ")");
}
std::string num(long long v) {
  return std::to_string(v);
}
}  // namespace

std::vector<std::string> app_top_fake_calls() {
  std::lock_guard lock(g_mu);
  return g_calls;
}
void app_top_fake_clear() {
  std::lock_guard lock(g_mu);
  g_calls.clear();
}

WEAK int __VEXO_APP_p2p_event_cb(P2P_TRANS_EVENT_E event, void*) {
  record("__VEXO_APP_p2p_event_cb", num(event));
  return 0;
}
