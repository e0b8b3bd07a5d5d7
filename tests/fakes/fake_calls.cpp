// Registry in which the weak stand-ins record each call and its arguments, for tests to read.
#include "fake_calls.h"

#include <cstdio>

void FakeCalls::record(const char* name, std::vector<std::int64_t> args,
                       std::vector<std::string> texts) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool& seen = logged_[name];
    first = !seen;
    seen = true;
    calls_.push_back(FakeCall{name, std::move(args), std::move(texts)});
  }
  // Logged outside the lock: a stand-in may be called from any thread, and stderr may block.
  if (first) std::fprintf(stderr, "fake: %s\n", name);
}

int FakeCalls::result(const char* name, int dflt) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = results_.find(name);
  return it == results_.end() ? dflt : it->second;
}

void FakeCalls::set_result(const std::string& name, int value) {
  std::lock_guard<std::mutex> lock(mu_);
  results_[name] = value;
}

std::vector<FakeCall> FakeCalls::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<FakeCall> FakeCalls::calls(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeCall> out;
  for (const auto& c : calls_)
    if (c.name == name) out.push_back(c);
  return out;
}

std::size_t FakeCalls::count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.name == name;
  return n;
}

void FakeCalls::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  results_.clear();
}

FakeCalls& fake_calls() {
  // Never destroyed: detached threads of the code under test may still record while the process
  // exits.
  static FakeCalls& registry = *new FakeCalls;
  return registry;
}
