/*
 * Keeps one failure record in a mutex-guarded static, where each new failure overwrites the last.
 * Setting turns the code into a reason through a fixed table and raises a flag. Clearing only
 * drops that flag, and reading copies the record out under the lock, so the caller's copy cannot
 * change later.
 */
#include "cloud/gw/last_failure.h"

#include <cstdio>
#include <mutex>

#include "base/wifi/wf_types.h"

namespace {

const struct {
  int code;
  const char* reason;
} kReasons[] = {
    {-946, "binding token refused by the cloud"},
    {-949, "device already bound to another account"},
    {-933, "cloud refused the device's signature"},
    {-706, "cloud not reachable"},
    {-708, "cloud not reachable"},
    {WF_ERR_PASSWD_WRONG, "router password refused"},
};

struct State {
  std::mutex mu;
  bool set = false;
  GW_LAST_FAILURE_S rec{};
};

State& st() {
  static State s;
  return s;
}

}  // namespace

const char* gw_failure_reason(int code) {
  // The first match wins; a code without an entry gets the general text, so the result is never
  // null.
  for (const auto& r : kReasons)
    if (r.code == code) return r.reason;
  return "cloud error";
}

void gw_last_failure_set(const char* stage, int code) {
  State& s = st();
  std::lock_guard lock(s.mu);
  std::snprintf(s.rec.stage, sizeof s.rec.stage, "%s", stage ? stage : "");
  s.rec.code = code;
  std::snprintf(s.rec.reason, sizeof s.rec.reason, "%s", gw_failure_reason(code));
  s.set = true;
}

void gw_last_failure_clear(void) {
  State& s = st();
  std::lock_guard lock(s.mu);
  s.set = false;
}

int gw_last_failure_get(GW_LAST_FAILURE_S* out) {
  State& s = st();
  std::lock_guard lock(s.mu);
  if (!s.set || !out) return -1;
  *out = s.rec;
  return 0;
}
