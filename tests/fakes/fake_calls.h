// Registry in which the weak stand-ins record each call and its arguments, for tests to read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One recorded call: the function's name, its integer arguments in order (pointers as
// addresses, sizes and codes as values) and its text arguments in order.
struct FakeCall {
  std::string name;
  std::vector<std::int64_t> args;
  std::vector<std::string> texts;
};

class FakeCalls {
 public:
  // Records a call; the first call of each name also logs "fake: <name>" once per process.
  void record(const char* name, std::vector<std::int64_t> args = {},
              std::vector<std::string> texts = {});
  // Result a stand-in returns: the one a test set for that name, else the given default.
  int result(const char* name, int dflt);
  void set_result(const std::string& name, int value);

  std::vector<FakeCall> calls() const;  // every call, in order
  std::vector<FakeCall> calls(const std::string& name) const;
  std::size_t count(const std::string& name) const;
  void clear();  // forgets calls and results set by tests

 private:
  mutable std::mutex mu_;
  std::vector<FakeCall> calls_;
  std::map<std::string, int> results_;
  std::map<std::string, bool> logged_;
};

FakeCalls& fake_calls();

// Helper for recording a pointer argument.
inline std::int64_t fake_ptr(const void* p) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p));
}
// Helper for recording a text argument that may be NULL.
inline std::string fake_text(const char* s) {
  return s ? std::string(s) : std::string("(null)");
}
