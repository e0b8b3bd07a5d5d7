/*
 * Keeps one process-wide root under a mutex and puts it before absolute device paths. GW_ROOT is
 * read once, at the first use, and only if set_device_root has not run by then.
 */
#include "device_root.h"

#include <cstdlib>
#include <mutex>

namespace plat {
namespace {

struct RootState {
  std::mutex mu;
  bool loaded = false;
  std::string root;  // without a trailing '/'; empty means "/"
};

// Never destroyed: detached threads may map paths while the process exits.
RootState& state() {
  static RootState& s = *new RootState;
  return s;
}

// Both "/" and "" become empty, and "/srv/board/" becomes "/srv/board", so joining never doubles
// the slash.
std::string normalise(std::string_view root) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

void set_device_root(std::string_view root) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.root = normalise(root);
  s.loaded = true;
}

std::string device_root() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.loaded) {
    const char* env = std::getenv("GW_ROOT");
    s.root = normalise(env ? env : "");
    s.loaded = true;
  }
  return s.root.empty() ? std::string("/") : s.root;
}

std::string device_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string root = device_root();
  // Joining with "/" would give "//dev/x" for "/dev/x".
  if (root == "/") return std::string(path);
  return root + std::string(path);
}

}  // namespace plat
