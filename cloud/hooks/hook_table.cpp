#include "cloud/hooks/hook_table.h"

#include <set>
#include <string>

#include "base/log/log.h"

void iot_hook_unset(const char* name) {
  static std::mutex& mu = *new std::mutex;  // hooks may still run while the process exits
  static std::set<std::string>& told = *new std::set<std::string>;
  {
    std::lock_guard lock(mu);
    if (!told.insert(name).second) return;
  }
  PR_ERR("%s: hook not set", name);
}
