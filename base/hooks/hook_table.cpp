#include "base/hooks/hook_table.h"

#include <mutex>
#include <set>
#include <string>

#include "base/log/log.h"

namespace {

// Made on first use and never destroyed: hooks may still run while the process exits.
struct Registry {
  std::mutex mu;
  std::set<std::string> told;  // slot names whose "hook not set" line was written
  std::vector<const HookTableBase*> tables;
};

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

void hook_unset(const char* name) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (!r.told.insert(name).second) return;
  }
  PR_ERR("%s: hook not set", name);
}

HookTableBase::HookTableBase(const char* owner) : owner_(owner) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.tables.push_back(this);
}

std::vector<const HookTableBase*> hook_tables(void) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.tables;
}
